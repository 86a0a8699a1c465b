// Module opener: the registration arrays and luaopen_vorlix, the one exported symbol.
#include <lua.hpp>

#include <cstring>

#include "marshal/call.h"
#include "marshal/marshal.h"
#include "strings/trim.h"
#include "tables/tables.h"

#if !defined(VORLIX_LFS_SEARCH)
extern "C" {
#include <lfs.h>
}
#endif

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

#if defined(VORLIX_LFS_SEARCH)
// Built without LuaFileSystem's C library: lfs is found as require "lfs"
// finds it, by calling require itself: package.loaded.lfs when it is there,
// else the searchers of package.loaders in order (package.preload, then
// package.path, package.cpath and whatever the program added). require is
// the one the base and package libraries recorded in _LOADED._G, else the
// global one. Runs before the opener changes anything, under lua_pcall, so
// that a failure leaves the state as it was and is reported as the module's
// own. Leaves the lfs table on the stack.
void find_lfs(lua_State *L) {
  luaL_checkstack(L, 4, "vorlix: no stack to find LuaFileSystem");
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "_G");
    lua_remove(L, -2);
  }
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "require");
    lua_remove(L, -2);
  }
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    lua_getfield(L, LUA_GLOBALSINDEX, "require");
  }
  if (!lua_isfunction(L, -1)) {
    luaL_error(L, "vorlix: cannot find LuaFileSystem (module 'lfs'): no function require to load it with");
  }
  lua_pushliteral(L, "lfs");  /* require "lfs" */
  if (lua_pcall(L, 1, 1, 0) != 0) {
    const char *message = lua_tostring(L, -1);
    if (message == nullptr) message = luaL_typename(L, -1);
    // require's own "module 'lfs' not found:" and its list of places tried
    // follow the module's message, which says the same.
    const char not_found[] = "module 'lfs' not found:";
    if (std::strncmp(message, not_found, sizeof not_found - 1) == 0) {
      luaL_error(L, "vorlix: cannot find LuaFileSystem (module 'lfs'):%s", message + sizeof not_found - 1);
    }
    luaL_error(L, "vorlix: cannot load LuaFileSystem (module 'lfs'): %s", message);
  }
  if (!lua_istable(L, -1)) {
    luaL_error(L, "vorlix: cannot load LuaFileSystem (module 'lfs'): require \"lfs\" gave a %s, not a table",
               luaL_typename(L, -1));
  }
}

// The lfs table that find_lfs left at `index` becomes the global lfs; it is
// package.loaded.lfs already, as require left it (LuaFileSystem's own opener
// sets the global too, when require ran it).
void open_lfs(lua_State *L, int index) {
  lua_pushvalue(L, index);
  lua_setfield(L, LUA_GLOBALSINDEX, "lfs");
}
#else
// LuaFileSystem 1.8 makes a new table for the global lfs on every open and
// leaves package.loaded.lfs unset. Keep one lfs table per state, as the module
// does for string, table and marshal: the first open records its table in
// package.loaded.lfs; a later open stores the fresh functions into that table
// and points the global lfs back at it. package.loaded is the registry's
// _LOADED, the table luaL_register uses, whatever the global package holds.
void record_lfs(lua_State *L) {
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, LUA_GLOBALSINDEX, "lfs");
  if (lua_istable(L, -2) && lua_istable(L, -1)) {
    lua_getfield(L, -2, "lfs");  /* loaded fresh recorded */
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      lua_setfield(L, -2, "lfs");  // package.loaded.lfs = fresh
    } else if (!lua_rawequal(L, -1, -2)) {
      lua_pushnil(L);
      while (lua_next(L, -3)) {  /* loaded fresh recorded k v */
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
#endif

}  // namespace

// The one export: on Windows the DLL's export table holds what is marked so
// (and nothing else, once one symbol is); elsewhere the version script and
// hidden visibility keep it alone.
#if defined(_WIN32)
#define VORLIX_EXPORT __declspec(dllexport)
#else
#define VORLIX_EXPORT __attribute__((visibility("default")))
#endif

extern "C" VORLIX_EXPORT int luaopen_vorlix(lua_State *L) {
#if defined(VORLIX_LFS_SEARCH)
  // Found first: when lfs cannot be had, nothing is installed.
  find_lfs(L);
  const int lfs_found = lua_gettop(L);
  open_library(L, "string", string_funcs);
  open_library(L, "table", table_funcs);
  open_lfs(L, lfs_found);
#else
  open_library(L, "string", string_funcs);
  open_library(L, "table", table_funcs);
  luaopen_lfs(L);
  record_lfs(L);
#endif
  // The marshal functions share their cache of idle calls as their first
  // upvalue.
  luaL_register(L, "marshal", marshal_funcs);
  push_call_cache(L);
  for (const luaL_Reg *f = marshal_funcs; f->name; f++) {
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, f->func, 1);
    lua_setfield(L, -3, f->name);
  }
  lua_pop(L, 1);  /* the marshal table on top, as luaL_register leaves it */
  return 0;
}
