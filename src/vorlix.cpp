// Module opener: the registration arrays and luaopen_vorlix, the one exported symbol.
#include <lua.hpp>

#include <cstring>

#include "marshal/marshal.h"
#include "strings/trim.h"
#include "tables/tables.h"

#if defined(VORLIX_LFS_SEARCH)
#include <dlfcn.h>

#include <cstdio>
#else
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
// Built without LuaFileSystem's C library: find the lfs C module as require
// does (each template of package.cpath, "?" replaced by "lfs", the first file
// that opens for reading), load it with the dynamic loader and call its
// luaopen_lfs. package.cpath is read from the package table that Lua's own
// searcher reads, the one in _LOADED.package, else from the global package.
// The handle is never closed: the functions lfs registers may outlive any
// one state.
void open_lfs(lua_State *L) {
  const int base = lua_gettop(L);
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "package");
  } else {
    lua_pushnil(L);
  }
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_getfield(L, LUA_GLOBALSINDEX, "package");
  }
  if (!lua_istable(L, -1)) {
    luaL_error(L, "vorlix: cannot find LuaFileSystem (module 'lfs'): no package table to read package.cpath from");
  }
  lua_getfield(L, -1, "cpath");  /* _LOADED package cpath */
  const char *path = lua_tostring(L, -1);
  if (path == nullptr) luaL_error(L, "vorlix: cannot find LuaFileSystem (module 'lfs'): package.cpath must be a string");
  lua_pushliteral(L, "");  /* _LOADED package cpath tried */
  const char *file = nullptr;
  while (file == nullptr) {
    while (*path == ';') path++;
    if (*path == '\0') {
      luaL_error(L, "vorlix: cannot find LuaFileSystem (module 'lfs') on package.cpath:%s", lua_tostring(L, -1));
    }
    const char *end = std::strchr(path, ';');
    if (end == nullptr) end = path + std::strlen(path);
    lua_pushlstring(L, path, static_cast<size_t>(end - path));
    path = end;
    const char *name = luaL_gsub(L, lua_tostring(L, -1), "?", "lfs");
    lua_remove(L, -2);  /* ... tried name */
    if (std::FILE *f = std::fopen(name, "r")) {
      std::fclose(f);
      file = name;
    } else {
      lua_pushfstring(L, "\n\tno file '%s'", name);
      lua_remove(L, -2);
      lua_concat(L, 2);
    }
  }
  void *lib = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) luaL_error(L, "vorlix: cannot load LuaFileSystem from '%s': %s", file, dlerror());
  void *sym = dlsym(lib, "luaopen_lfs");
  if (sym == nullptr) {
    lua_pushstring(L, dlerror());
    dlclose(lib);
    luaL_error(L, "vorlix: cannot load LuaFileSystem from '%s': %s", file, lua_tostring(L, -1));
  }
  auto lfs_open = reinterpret_cast<lua_CFunction>(sym);
  lua_settop(L, base);
  lfs_open(L);
}
#else
void open_lfs(lua_State *L) { luaopen_lfs(L); }
#endif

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

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_vorlix(lua_State *L) {
  open_library(L, "string", string_funcs);
  open_library(L, "table", table_funcs);
  open_lfs(L);
  record_lfs(L);
  luaL_register(L, "marshal", marshal_funcs);
  return 0;
}
