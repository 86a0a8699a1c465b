-- What require "vorlix" installs, and how it behaves in unusual states.
local t = require "harness"

local std_string, std_table = {}, {}
for k, v in pairs(string) do std_string[k] = v end
for k, v in pairs(table) do std_table[k] = v end

t.case("require returns true and installs the libraries", function()
  t.eq(require "vorlix", true)
  t.eq(package.loaded.vorlix, true)
  t.eq(type(marshal), "table")
  t.eq(package.loaded.marshal, marshal)
  t.eq(type(lfs), "table")
  t.eq(package.loaded.lfs, lfs)
  t.eq(require "lfs", lfs)
  t.eq(require "marshal", marshal)
  t.eq(type(lfs.currentdir), "function")
  for _, name in ipairs({"trim", "trim_l", "trim_r", "trim_w"}) do
    t.eq(type(string[name]), "function", "string." .. name)
  end
  t.eq(("  x  "):trim(), "x")
end)

t.case("standard functions are untouched", function()
  for k, v in pairs(std_string) do t.eq(string[k], v, "string." .. k) end
  for k, v in pairs(std_table) do t.eq(table[k], v, "table." .. k) end
end)

t.case("marshal holds exactly the serializer functions", function()
  local names = {}
  for k, v in pairs(marshal) do
    t.eq(type(v), "function", "marshal." .. k)
    names[#names + 1] = k
  end
  table.sort(names)
  t.eq(table.concat(names, " "), "clone decode encode")
end)

t.case("requiring again after clearing package.loaded.vorlix", function()
  local s, tb, m, l = string, table, marshal, lfs
  string.trim = nil
  package.loaded.vorlix = nil
  t.eq(require "vorlix", true)
  t.eq(string, s); t.eq(table, tb); t.eq(marshal, m); t.eq(lfs, l)
  t.eq(type(string.trim), "function", "a cleared field is installed again")
  t.eq(("  y "):trim(), "y")
  t.eq(package.loaded.marshal, m)
end)

-- The remaining cases need a state in which vorlix was never required.
local function fresh(code)
  return t.run("package.cpath = " .. string.format("%q", package.cpath) .. "\n" .. code)
end

t.case("a global marshal table is reused", function()
  t.eq(fresh [[
    marshal = {keep = 1}
    local mine = marshal
    require "vorlix"
    io.write(tostring(marshal == mine), " ", marshal.keep, " ",
             type(marshal.encode), " ", tostring(package.loaded.marshal == mine))
  ]], "true 1 function true")
end)

t.case("a number in global marshal fails the require after the other steps", function()
  t.eq(fresh [[
    marshal = 5
    local ok, err = pcall(require, "vorlix")
    io.write(tostring(ok), "|", err:match("name conflict for module 'marshal'") or err, "|",
             type(string.trim), " ", type(table.keys), " ", type(lfs), " ", tostring(marshal), " ",
             tostring(package.loaded.marshal))
  ]], "false|name conflict for module 'marshal'|function function table 5 nil")
end)

t.case("a replaced global string leaves the new table alone", function()
  t.eq(fresh [[
    local std = string
    string = {}
    require "vorlix"
    io.write(tostring(string.trim), " ", type(std.trim), " ",
             tostring(package.loaded.string == std), " ", ("  a "):trim())
  ]], "nil function true a")
end)

t.done()
