// Serializer: the Lua functions registered as marshal.encode, decode and clone.
#pragma once

#include <lua.hpp>

int marshal_encode(lua_State *L);
int marshal_decode(lua_State *L);
int marshal_clone(lua_State *L);
