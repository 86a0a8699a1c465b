-- LuaRocks build of vorlix over its CMake build, from the checkout as it is:
-- `luarocks make vorlix-scm-1.rockspec` (or with --local, without root) builds
-- and installs vorlix.so and vorlix-inspect.
rockspec_format = "3.0"
package = "vorlix"
version = "scm-1"

source = {
  -- luarocks make builds the checkout it runs in and fetches nothing.
  url = "git+file://.",
}

description = {
  summary = "String trimming, table utilities, lfs and a binary serializer for Lua 5.1",
  detailed = [[
require "vorlix" adds string.trim, trim_l, trim_r and trim_w, table.keys,
values, size and random, opens LuaFileSystem as lfs, and installs marshal:
a binary serializer for nil, booleans, numbers, strings, tables with
shared and cyclic references, Lua functions with their upvalues, and values
with a __persist hook. For PUC Lua 5.1 and LuaJIT 2.1.
]],
  license = "MIT",
}

-- LuaFileSystem is linked where its C library exists (Debian's
-- liblua5.1-filesystem); otherwise vorlix.so opens the lfs module that this
-- dependency puts on package.cpath. On Debian, tell LuaRocks once that the
-- system provides it, and it neither fetches a second copy nor reports it
-- missing after an install:
--   mkdir -p ~/.luarocks
--   luarocks config --scope user rocks_provided.luafilesystem 1.8.0-1
dependencies = {
  "lua >= 5.1, < 5.2",
  "luafilesystem >= 1.6",
}

build = {
  type = "cmake",
  variables = {
    CMAKE_BUILD_TYPE = "Release",
    CMAKE_INSTALL_PREFIX = "$(PREFIX)",
    -- The Lua headers LuaRocks was set up with; the host provides the runtime.
    LUA_INCDIR = "$(LUA_INCDIR)",
    -- On Windows the module links the host's Lua DLL (docs/windows.md):
    -- where LuaRocks found it. Not read elsewhere.
    LUA_LIBDIR = "$(LUA_LIBDIR)",
    LUALIB = "$(LUALIB)",
    -- vorlix.so goes into the rock's library directory, which LuaRocks then
    -- deploys to the tree's lib/lua/5.1.
    VORLIX_INSTALL_CMOD = "$(LIBDIR)",
    -- A user's build: no tests, and a newer compiler's warnings stay warnings.
    VORLIX_TESTS = "OFF",
    VORLIX_WERROR = "OFF",
  },
  -- The stream's byte layout and vorlix-inspect's manual page, in the rock's
  -- directory (luarocks doc vorlix).
  copy_directories = { "docs" },
}

-- luarocks test, in a checkout: builds the module as above (in
-- build-rock-test/) and runs the Lua test files that need only the hosts,
-- under lua5.1 and luajit (see the script); make test runs the whole suite.
test = {
  type = "command",
  command = "sh test/rock_test.sh",
}
