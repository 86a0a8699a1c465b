// Raising the encoder's errors from inside its protected walk.
#pragma once

#include <lua.hpp>

// The encoder walks the value inside a function that marshal.encode (or
// marshal.clone) runs with lua_pcall, so that it can free its buffers before
// an error leaves the call. At the point of raising, level 0 is that walk,
// level 1 the marshal function and level 2 its caller: the message takes the
// caller's position, as luaL_error from the marshal function itself would.
[[noreturn]] void encode_error(lua_State *L, const char *fmt, ...);
