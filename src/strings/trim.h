// String trimming: the functions that the opener adds to the string library.
#pragma once

#include <lua.hpp>

int string_trim(lua_State *L);
int string_trim_l(lua_State *L);
int string_trim_r(lua_State *L);
int string_trim_w(lua_State *L);
