// The module's own errors: messages that begin with the position of the Lua
// code that called the marshal function, as luaL_error's do from that
// function's own frame, and from the frames in which a deep walk goes on.
#pragma once

#include <lua.hpp>

// Raises the formatted message (lua_pushfstring's formats) behind the
// position of the calling Lua code. Never returns.
int marshal_error(lua_State *L, const char *fmt, ...);
