// Table utilities: table.keys, values, size and random.
//
// All four read the argument table in slot 1 raw, through lua_next, and never
// change it. The stack stays a few slots above the arguments, well inside the
// LUA_MINSTACK that Lua guarantees to a C function.
#include "tables/tables.h"

#include <cstdint>

#include "tables/random.h"

int table_keys(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_newtable(L);
  int i = 0;
  lua_pushnil(L);
  while (lua_next(L, 1)) {  /* ... result k v */
    // Copy the key for the assignment: the one lua_next left must stay as it
    // is to start the next step.
    lua_pop(L, 1);
    lua_pushvalue(L, -1);
    lua_rawseti(L, -3, ++i);  /* ... result k */
  }
  return 1;
}

int table_values(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_newtable(L);
  int i = 0;
  lua_pushnil(L);
  while (lua_next(L, 1)) {  /* ... result k v */
    lua_rawseti(L, -3, ++i);  /* ... result k */
  }
  return 1;
}

int table_size(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 2);  /* t k: a missing start key is nil */
  int n = 0;
  while (lua_next(L, 1)) {  /* t k v */
    lua_pop(L, 1);
    n++;
  }
  lua_pushinteger(L, n);
  return 1;
}

// Counts, draws, then walks to the drawn position: two traversals and no copy
// of the table. An empty table still draws (one output, see draw_index) and
// then finds no pair at the drawn position, so it returns nothing.
int table_random(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  std::uint32_t n = 0;
  lua_pushnil(L);
  while (lua_next(L, 1)) {
    lua_pop(L, 1);
    n++;
  }
  const std::uint32_t idx = draw_index(n);
  std::uint32_t i = 0;
  lua_pushnil(L);
  while (lua_next(L, 1)) {  /* ... k v */
    if (i == idx) return 2;
    lua_pop(L, 1);
    i++;
  }
  return 0;
}
