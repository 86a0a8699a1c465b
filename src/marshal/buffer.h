// marshal_buffer: the growable byte buffer in which a stream is built, and
// the borrowed form that hands a function body to lua_load.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "marshal/call.h"
#include "marshal/stream.h"

struct marshal_buffer {
  size_t capacity;  // bytes allocated in data
  size_t read_pos;  // bytes a reader has taken (chunk_reader only)
  size_t length;    // bytes in use
  char *data;       // a block of the owner's, or borrowed bytes for a reader
  // The call object whose blocks the buffer grows into, at the encode
  // frame's state slot (see frame.h); null for borrowed bytes.
  call_object *owner = nullptr;
};
static_assert(std::is_trivially_destructible_v<marshal_buffer>, "an error may leave it at any point");

// The owner's block number for a stream's blocks.
constexpr int stream_block = 1;

// Starts the buffer on a block of capacity bytes that its owner holds: a
// first block inside the owner's own payload, or the block that the
// owner's last call grew into.
void buffer_init_in(marshal_buffer *buffer, call_object *owner, char *block, size_t capacity);

// The capacity after growing a buffer of `capacity` bytes, `length` in use, so
// that `n` more bytes fit: doubled until more than n bytes are free. Returns 0
// when that size cannot be represented.
size_t buffer_grown_capacity(size_t capacity, size_t length, size_t n);

// The capacity of the block that a write of n bytes, larger than the whole
// current block of `capacity` bytes (`length` in use), takes: the write and
// as much room again as that block had. 0 when that cannot be represented.
size_t buffer_sized_capacity(size_t capacity, size_t length, size_t n);

// Grows the buffer into a new block of its owner's so that n more bytes fit,
// for a write that does not fit as it is; raises "Out of memory!" for a size
// that cannot be represented, and Lua's memory error when there is no memory
// (the buffer is then as it was).
void buffer_reserve(lua_State *L, marshal_buffer *buffer, size_t n);

// The slow path of buffer_write: raises "buffer too long" for a write that
// a 32-bit length cannot describe, else grows as buffer_reserve.
void buffer_grow(lua_State *L, marshal_buffer *buffer, size_t n);

// Appends n bytes. Has the shape of a lua_Writer so that lua_dump can write a
// function body straight into a buffer; failures raise, so it returns 0.
// The buffer raises with luaL_error, so it is used only in the frame of the
// marshal function itself (never under a protected call of its own), where
// the message takes the position of the calling Lua code.
inline int buffer_write(lua_State *L, const void *bytes, size_t n, void *ud) {
  marshal_buffer *buffer = static_cast<marshal_buffer *>(ud);
  if (buffer->capacity - buffer->length < n) buffer_grow(L, buffer, n);
  if (n > 0) std::memcpy(buffer->data + buffer->length, bytes, n);
  buffer->length += n;
  return 0;
}

// Raises "buffer too long".
void buffer_too_long(lua_State *L);

// Raises "buffer too long" for n bytes that a 32-bit length field cannot
// describe: a string's length, or a piece's.
inline void buffer_check_length(lua_State *L, size_t n) {
  if (n > max_field) buffer_too_long(L);
}
