// A Lua 5.1 state as the C++ tests embed it: standard libraries, the module,
// and the test directory on package.path. Every call into Lua that may raise
// goes through lua_pcall, so no Lua error leaves a frame of the tests.
#pragma once

#include <lua.hpp>

#include <cstdlib>
#include <string>

// The builds whose JIT compiler stays on through every test, checked before
// and after each one: OpenResty's LuaJIT and LuaJIT's v2.1 branch.
#if defined(VORLIX_LUAJIT_OPENRESTY) || defined(VORLIX_LUAJIT_UPSTREAM)
#define VORLIX_LUAJIT_COMPILING 1
#endif

extern "C" int luaopen_vorlix(lua_State *L);

#if defined(_WIN32)
// Windows' C runtime names it so.
inline int setenv(const char *name, const char *value, int) { return _putenv_s(name, value); }
#endif

namespace lua_host {

// Runs `code` (chunk name "=name") under lua_pcall with nresults results.
// Returns the empty string on success, else the error message (the error
// value is popped).
inline std::string run(lua_State *L, const char *code, const char *name, int nresults = 0) {
  std::string chunk = std::string("=") + name;
  int status = luaL_loadbuffer(L, code, std::char_traits<char>::length(code), chunk.c_str());
  if (status == 0) status = lua_pcall(L, 0, nresults, 0);
  if (status == 0) return "";
  const char *message = lua_tostring(L, -1);
  std::string error = message ? message : "(error object is not a string)";
  lua_pop(L, 1);
  return error;
}

// Opens the standard libraries and the module (as require would) and puts
// the test directory, VORLIX_TEST_DIR, on package.path. Returns an error
// message, empty on success.
inline std::string open(lua_State *L) {
  // The LuaJIT build the program links, for compare.lua (as the Lua test
  // files learn it from their environment).
#if defined(VORLIX_LUAJIT_BETA3)
  setenv("VORLIX_LUAJIT_BUILD", "debian-beta3", 1);
#elif defined(VORLIX_LUAJIT_OPENRESTY)
  setenv("VORLIX_LUAJIT_BUILD", "openresty", 1);
#elif defined(VORLIX_LUAJIT_UPSTREAM)
  setenv("VORLIX_LUAJIT_BUILD", "upstream", 1);
#endif
  luaL_openlibs(L);
  lua_pushcfunction(L, luaopen_vorlix);
  if (lua_pcall(L, 0, 0, 0) != 0) {
    std::string error = lua_tostring(L, -1);
    lua_pop(L, 1);
    return error;
  }
  return run(L, "package.path = '" VORLIX_TEST_DIR "/?.lua;' .. package.path", "setup");
}

// Empty when the state's JIT compiler is on, else why not: the programs
// linked with a build of VORLIX_LUAJIT_COMPILING check it before and after
// their work.
inline std::string jit_on(lua_State *L) {
  return run(L, "assert(jit and jit.status(), 'the JIT compiler is off')", "jit");
}

}  // namespace lua_host
