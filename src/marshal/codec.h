// The encoding and decoding steps that marshal.encode, decode and clone share.
#pragma once

#include <lua.hpp>

#include <cstdint>

// Checks the arguments as marshal.encode does and leaves
// value, constants (table or nil), stream.
void encode_stream(lua_State *L);

// The position, 1 to n, that the key at index names in a constants table
// of length n; 0 for any other key. Both sides read the constants by a
// traversal (the length can be a border far above the values present).
inline std::uint32_t constant_position(lua_State *L, int index, std::uint32_t n) {
  if (lua_type(L, index) != LUA_TNUMBER) return 0;
  const lua_Number k = lua_tonumber(L, index);
  if (k >= 1 && k <= n && k == static_cast<lua_Number>(static_cast<std::uint32_t>(k))) {
    return static_cast<std::uint32_t>(k);
  }
  return 0;
}

// With the stream string at position 1 and the constants (table or nil) at
// position 2, pushes the decoded value.
void decode_stream(lua_State *L);

// A walk deeper than one frame's Lua stack takes (Lua gives a C function
// LUAI_MAXCSTACK slots) goes on in a segment: a C function that the walk
// calls with its state, which reads or writes the next entry, however deep,
// in a frame of its own, and returns to the walk. Its stack then starts
// afresh; the module's errors name the calling Lua code past them.
int encode_segment(lua_State *L);
int decode_segment(lua_State *L);

// The arguments of encode_segment: the encoder, the numbered list, the
// value, the call object (at the state slot there too).
constexpr int segment_args = 4;

// The stack height past which a walk hands the next table, function or
// hooked value to a segment: what is left of the frame's slots is more
// than any one level takes while it begins.
constexpr int segment_top = LUAI_MAXCSTACK - 1000;
