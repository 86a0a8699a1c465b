// The opener called from C, as a host that embeds Lua would call it.
#include <gtest/gtest.h>

#include <lua.hpp>

extern "C" int luaopen_vorlix(lua_State *L);

namespace {

struct LuaState {
  lua_State *L = luaL_newstate();
  LuaState() { luaL_openlibs(L); }
  ~LuaState() { lua_close(L); }
};

// Reads package.loaded[name] and leaves it on the stack.
void push_loaded(lua_State *L, const char *name) {
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  lua_getfield(L, -1, name);
  lua_replace(L, -3);
  lua_pop(L, 1);
}

TEST(Opener, EmptyStackReturnsZeroAndLeavesTheInstalledTables) {
  LuaState s;
  lua_State *L = s.L;
  ASSERT_EQ(lua_gettop(L), 0);
  EXPECT_EQ(luaopen_vorlix(L), 0);

  // string, table, what luaopen_lfs leaves (the lfs table on top), marshal
  const int top = lua_gettop(L);
  ASSERT_GE(top, 4);
  push_loaded(L, "string");
  EXPECT_TRUE(lua_rawequal(L, 1, -1));
  push_loaded(L, "table");
  EXPECT_TRUE(lua_rawequal(L, 2, -1));
  lua_getglobal(L, "lfs");
  EXPECT_TRUE(lua_rawequal(L, top - 1, -1));
  push_loaded(L, "marshal");
  EXPECT_TRUE(lua_rawequal(L, top, -1));
  lua_settop(L, top);

  lua_getfield(L, 1, "trim");
  EXPECT_EQ(lua_type(L, -1), LUA_TFUNCTION);
  lua_pop(L, 1);
}

TEST(Opener, WorksWithoutTheStandardStringLibrary) {
  lua_State *L = luaL_newstate();
  lua_pushcfunction(L, luaopen_package);
  lua_call(L, 0, 0);
  lua_pushcfunction(L, luaopen_base);
  lua_call(L, 0, 0);
  lua_pushcfunction(L, luaopen_vorlix);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0) << lua_tostring(L, -1);

  // A new global string holding only the four trimming functions.
  lua_getglobal(L, "string");
  ASSERT_EQ(lua_type(L, -1), LUA_TTABLE);
  int count = 0;
  lua_pushnil(L);
  while (lua_next(L, -2)) {
    lua_pop(L, 1);
    count++;
  }
  EXPECT_EQ(count, 4);
  push_loaded(L, "string");
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  lua_close(L);
}

TEST(Opener, SecondCallFindsTheSameTables) {
  LuaState s;
  lua_State *L = s.L;
  luaopen_vorlix(L);
  const int top = lua_gettop(L);
  lua_getglobal(L, "lfs");
  lua_settop(L, top + 1);
  luaopen_vorlix(L);
  ASSERT_EQ(lua_gettop(L), 2 * top + 1);
  EXPECT_TRUE(lua_rawequal(L, 1, top + 2));  // string
  EXPECT_TRUE(lua_rawequal(L, 2, top + 3));  // table
  EXPECT_TRUE(lua_rawequal(L, top, 2 * top + 1));  // marshal
  lua_getglobal(L, "lfs");
  EXPECT_TRUE(lua_rawequal(L, top + 1, -1));
  push_loaded(L, "lfs");
  EXPECT_TRUE(lua_rawequal(L, top + 1, -1));
}

}  // namespace
