// Table utilities: the functions that the opener adds to the table library.
#pragma once

#include <lua.hpp>

int table_keys(lua_State *L);
int table_values(lua_State *L);
int table_size(lua_State *L);
int table_random(lua_State *L);
