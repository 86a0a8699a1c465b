-- The module built without LuaFileSystem's library (lfs-search/vorlix.so)
-- takes lfs as require "lfs" gives it: from package.loaded, package.preload
-- or any searcher of package.loaders, in their order; and when there is no
-- lfs to be had, the require fails and installs nothing.
local t = require "harness"

assert(os.getenv("VORLIX_LFS_SEARCH") == "1", "run against the module that finds lfs when required")

-- The directory of vorlix.so (first on package.cpath), which holds no lfs.so,
-- and the whole cpath, on which Debian's lfs.so is found.
-- (Its libraries end in .dll on Windows.)
local module_dir, so = package.cpath:match("^([^;]*)/%?%.(%a+)")
assert(module_dir, "the module's directory comes first on package.cpath")
local only_vorlix = string.format("%q", module_dir .. "/?." .. so)
local with_lfs = string.format("%q", package.cpath)

-- Runs `code` in a fresh state after `setup`, with package.cpath set to
-- `cpath`, and package.path to a directory without lfs.lua. FAKE is a
-- stand-in lfs table.
local function fresh(cpath, setup, code)
  return t.run(([[
    package.cpath = %s
    package.path = "/nonexistent/?.lua"
    local FAKE = {currentdir = function() return "fake" end}
    %s
    %s
  ]]):format(cpath, setup, code))
end

-- What a require "vorlix" that found lfs leaves: lfs is the table found, and
-- package.loaded.lfs the same.
local found = [[
  local ok, err = pcall(require, "vorlix")
  io.write(tostring(ok), ok and "" or "|" .. tostring(err), " ",
           tostring(lfs == FAKE), " ", tostring(package.loaded.lfs == lfs), " ",
           tostring(lfs.currentdir ~= nil and lfs.currentdir() == "fake"), " ", type(marshal), " ",
           type(string.trim), " ", type(table.keys))
]]

t.case("lfs from package.preload, package.loaded or a searcher of package.loaders", function()
  local cases = {
    -- what, cpath, setup
    {"a package.preload loader", only_vorlix, [[
      package.preload.lfs = function(name) assert(name == "lfs") return FAKE end
    ]]},
    {"a preload loader before the lfs.so on package.cpath", with_lfs, [[
      package.preload.lfs = function() return FAKE end
    ]]},
    {"lfs already in package.loaded", with_lfs, [[
      package.loaded.lfs = FAKE
    ]]},
    {"a searcher appended to package.loaders", only_vorlix, [[
      package.loaders[#package.loaders + 1] = function(name)
        if name == "lfs" then return function() return FAKE end end
        return "\n\tno lfs from the test's searcher"
      end
    ]]},
    {"a searcher put first, before the lfs.so on package.cpath", with_lfs, [[
      table.insert(package.loaders, 1, function(name)
        if name == "lfs" then return function() return FAKE end end
      end)
    ]]},
    {"a loader that sets package.loaded.lfs and the global itself", only_vorlix, [[
      package.preload.lfs = function() lfs = FAKE package.loaded.lfs = FAKE end
    ]]},
  }
  for _, c in ipairs(cases) do
    t.eq(fresh(c[2], c[3], found), "true true true true table function function", c[1])
  end
end)

t.case("Debian's lfs.so from package.cpath is the global lfs and package.loaded.lfs", function()
  t.eq(fresh(with_lfs, "", [[
    require "vorlix"
    io.write(type(lfs.currentdir), " ", tostring(package.loaded.lfs == lfs), " ",
             tostring(require "lfs" == lfs))
  ]]), "function true true")
end)

-- What the state holds after a require "vorlix" that failed: the error, then
-- every name the opener would have set.
local after_failure = [[
  local marshal_before = marshal
  local ok, err = pcall(require, "vorlix")
  io.write(tostring(ok), "|", tostring(err), "|",
           tostring(string.trim), " ", tostring(string.trim_l), " ", tostring(table.keys), " ",
           tostring(table.random), " ", tostring(marshal == marshal_before), " ",
           tostring(package.loaded.marshal), " ", tostring(lfs), " ", tostring(package.loaded.lfs))
]]
local untouched = "nil nil nil nil true nil nil nil"

t.case("no lfs anywhere: the require fails, names where it looked, and installs nothing", function()
  local out = fresh(only_vorlix, "", after_failure)
  local ok, err, state = out:match("^(%a+)|(.*)|([^|]*)$")
  t.eq(ok, "false", out)
  t.eq(state, untouched, out)
  local start = "vorlix: cannot find LuaFileSystem (module 'lfs'):\n\tno field package.preload['lfs']\n"
  t.eq(err:sub(1, #start), start, err)
  t.truthy(err:find("\n\tno file '/nonexistent/lfs.lua'", 1, true), err)
  t.truthy(err:find("\n\tno file '" .. module_dir .. "/lfs." .. so .. "'", 1, true), err)
  t.truthy(not err:find("not found", 1, true), "require's own heading is not repeated: " .. err)

  -- A global marshal of the program's is left as it was too.
  out = fresh(only_vorlix, "marshal = {mine = true}", after_failure .. [[
    io.write("|", tostring(marshal.mine), " ", tostring(marshal.encode))
  ]])
  t.truthy(out:find("^false|vorlix: cannot find LuaFileSystem %(module 'lfs'%):.*|true nil$"), out)
end)

t.case("a searcher that raises, or a loader that gives no table: nothing of vorlix is installed", function()
  local cases = {
    -- setup, start of the message
    {[[table.insert(package.loaders, 1, function(name) if name == "lfs" then error("searcher broke", 0) end end)]],
     "vorlix: cannot load LuaFileSystem (module 'lfs'): searcher broke"},
    {[[table.insert(package.loaders, 1, function(name) if name == "lfs" then error({}) end end)]],
     "vorlix: cannot load LuaFileSystem (module 'lfs'): table"},
    {[[package.preload.lfs = function() return 42 end]],
     "vorlix: cannot load LuaFileSystem (module 'lfs'): require \"lfs\" gave a number, not a table"},
  }
  for _, c in ipairs(cases) do
    local out = fresh(only_vorlix, c[1], after_failure)
    local ok, err, state = out:match("^(%a+)|(.*)|([^|]*)$")
    t.eq(ok, "false", out)
    t.eq(err:sub(1, #c[2]), c[2], c[1])
    -- The loader's 42 is what require itself stored in package.loaded.lfs.
    t.eq(state, c[1]:find("42") and "nil nil nil nil true nil nil 42" or untouched, c[1])
  end
end)

t.case("after a failed require, one that finds lfs installs everything", function()
  t.eq(fresh(only_vorlix, "", [[
    assert(not pcall(require, "vorlix"))
    package.loaded.vorlix = nil  -- Lua keeps its mark of the failed load here
    package.preload.lfs = function() return FAKE end
  ]] .. found), "true true true true table function function")
end)

t.done()
