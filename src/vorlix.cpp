// Module opener: the registration arrays and luaopen_vorlix, the one exported symbol.
#include <lua.hpp>

#include "marshal/marshal.h"
#include "strings/trim.h"
#include "tables/tables.h"

extern "C" {
#include <lfs.h>
}

namespace {

const luaL_Reg string_funcs[] = {
    {"trim", string_trim},
    {"trim_l", string_trim_l},
    {"trim_r", string_trim_r},
    {"trim_w", string_trim_w},
    {nullptr, nullptr},
};

const luaL_Reg table_funcs[] = {
    {"keys", table_keys},
    {"values", table_values},
    {"size", table_size},
    {"random", table_random},
    {nullptr, nullptr},
};

const luaL_Reg marshal_funcs[] = {
    {"encode", marshal_encode},
    {"decode", marshal_decode},
    {"clone", marshal_clone},
    {nullptr, nullptr},
};

// Lua 5.1 declares luaL_openlib when built with its compatibility names;
// with nup == 0 it is the same as luaL_register.
void open_library(lua_State *L, const char *name, const luaL_Reg *funcs) {
#if defined(LUA_COMPAT_OPENLIB)
  luaL_openlib(L, name, funcs, 0);
#else
  luaL_register(L, name, funcs);
#endif
}

// LuaFileSystem 1.8 makes a new table for the global lfs on every open and
// leaves package.loaded.lfs unset. Keep one lfs table per state, as the module
// does for string, table and marshal: the first open records its table in
// package.loaded.lfs; a later open stores the fresh functions into that table
// and points the global lfs back at it.
void record_lfs(lua_State *L) {
  lua_getfield(L, LUA_GLOBALSINDEX, "package");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "loaded");
    lua_getfield(L, LUA_GLOBALSINDEX, "lfs");
    if (lua_istable(L, -2) && lua_istable(L, -1)) {
      lua_getfield(L, -2, "lfs");  /* package loaded fresh recorded */
      if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_setfield(L, -2, "lfs");  // package.loaded.lfs = fresh
      } else if (!lua_rawequal(L, -1, -2)) {
        lua_pushnil(L);
        while (lua_next(L, -3)) {  /* ... fresh recorded k v */
          lua_pushvalue(L, -2);
          lua_insert(L, -2);
          lua_rawset(L, -4);
        }
        lua_setfield(L, LUA_GLOBALSINDEX, "lfs");  // lfs = recorded
        lua_pop(L, 1);
      } else {
        lua_pop(L, 2);
      }
    } else {
      lua_pop(L, 1);
    }
    lua_pop(L, 1);  // package.loaded
  }
  lua_pop(L, 1);  // package
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_vorlix(lua_State *L) {
  open_library(L, "string", string_funcs);
  open_library(L, "table", table_funcs);
  luaopen_lfs(L);
  record_lfs(L);
  luaL_register(L, "marshal", marshal_funcs);
  return 0;
}
