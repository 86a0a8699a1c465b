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

t.case("package.loaded.lfs is Lua's own loaded table whatever the global package holds", function()
  -- luaL_register records marshal in the registry's _LOADED; lfs must land
  -- in the same table, not in whatever the global package is at the time.
  for _, setup in ipairs({"package = nil", "package = {loaded = {}}"}) do
    t.eq(fresh(([[
      local loaded, original = debug.getregistry()._LOADED, package
      %s
      require "vorlix"
      io.write(tostring(loaded.lfs == lfs), " ", tostring(original.loaded.lfs == lfs), " ",
               tostring(loaded.marshal == marshal), " ", tostring(package and package.loaded.lfs))
    ]]):format(setup)), "true true true nil", setup)
  end
end)

-- Opening with package.cpath set to `cpath` (the opener taken straight from
-- the library, so require needs no path): "true" or "false|message".
-- (Its libraries end in .dll on Windows.)
local module_dir, so = package.cpath:match("^([^;]*)/%?%.(%a+)")
assert(module_dir, "the module's directory comes first on package.cpath")
local function open_with_cpath(cpath, setup)
  return fresh(([[
    local open = assert(package.loadlib(%q, "luaopen_vorlix"))
    package.cpath = %s
    %s
    local ok, err = pcall(open)
    io.write(tostring(ok), ok and "" or "|" .. tostring(err), ok and " " .. type(lfs.currentdir) or "")
  ]]):format(module_dir .. "/vorlix." .. so, cpath, setup or ""))
end

-- VORLIX_LFS_SEARCH is set for the build that loads lfs with require "lfs"
-- when required; the other build links LuaFileSystem and never reads
-- package.cpath. For the searching build: the start of the message, and a
-- line it holds.
local searching = os.getenv("VORLIX_LFS_SEARCH") == "1"
t.case("where LuaFileSystem comes from", function()
  local here = string.format("%q", package.cpath)
  local none = string.format("%q", module_dir .. "/?." .. so)
  local this_file = arg[0]  -- a template without "?": this script, which is no library
  local not_a_library = string.format("%q", "/nonexistent/?.so;" .. this_file)
  local not_found = "false|vorlix: cannot find LuaFileSystem (module 'lfs'):\n\tno field package.preload['lfs']\n"
  local no_file = "\n\tno file '" .. module_dir .. "/lfs." .. so .. "'"
  local cases = {
    -- cpath, setup, start of the output and a part of it when searching
    {"'/nonexistent/?.so;' .. " .. here, nil, "true function"},
    {here, "package = nil", "true function"},
    -- require reads the package table it was made with.
    {here, "debug.getregistry()._LOADED.package = nil package = nil", "true function"},
    {none, nil, not_found, no_file},
    {"';;" .. module_dir .. "/?." .. so .. ";'", nil, not_found, no_file},
    {"{}", nil, "false|vorlix: cannot load LuaFileSystem (module 'lfs'): ", "package.cpath' must be a string"},
    {not_a_library, nil, "false|vorlix: cannot load LuaFileSystem (module 'lfs'): ",
     "error loading module 'lfs' from file '" .. this_file .. "'"},
  }
  for _, c in ipairs(cases) do
    local out = open_with_cpath(c[1], c[2])
    if searching then
      t.eq(out:sub(1, #c[3]), c[3], c[1])
      t.truthy(out:find(c[4] or "", 1, true), c[1] .. ": " .. out)
    else
      t.eq(out, "true function", c[1])
    end
  end
end)

t.done()
