// The encoding and decoding steps that marshal.encode, decode and clone share.
#pragma once

#include <lua.hpp>

// Checks the arguments as marshal.encode does and leaves
// value, constants (table or nil), stream.
void encode_stream(lua_State *L);

// With the stream string at position 1 and the constants (table or nil) at
// position 2, pushes the decoded value.
void decode_stream(lua_State *L);
