// marshal_buffer: the growable heap byte buffer in which each piece of a
// stream is built, and the borrowed form that hands a function body to lua_load.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>

struct marshal_buffer {
  size_t capacity;  // bytes allocated in data
  size_t read_pos;  // bytes a reader has taken (chunk_reader only)
  size_t length;    // bytes in use
  char *data;       // malloc'd block, or borrowed bytes for a reader
};

// Allocates the first block: capacity 128, nothing in use. On failure data is
// left null and "Out of memory!" is raised.
void buffer_init(lua_State *L, marshal_buffer *buffer);

// The capacity after growing a buffer of `capacity` bytes, `length` in use, so
// that `n` more bytes fit: doubled until more than n bytes are free. Returns 0
// when that size cannot be represented.
size_t buffer_grown_capacity(size_t capacity, size_t length, size_t n);

// Grows the block so that n more bytes fit, for a write that does not fit
// as it is; raises "Out of memory!" (the old block stays owned).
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

void buffer_free(marshal_buffer *buffer);

// memcpy for the bytes of a piece or a long string: the same bytes, but
// without memcpy's slow case on some machines (see buffer.cpp).
void copy_slow_case(char *to, const char *from, size_t n);
inline void copy_bytes(char *to, const char *from, size_t n) {
  constexpr size_t rep_min = 2048, rep_max = 512 * 1024;
  auto ahead = (reinterpret_cast<std::uintptr_t>(to) - reinterpret_cast<std::uintptr_t>(from)) & 4095;
  if (n > rep_min && n < rep_max && ahead - 1 < 31) {
    copy_slow_case(to, from, n);
  } else {
    std::memcpy(to, from, n);
  }
}

// Other scratch memory of the encoder (its state, its chunks of deep
// levels, its hash table of numbered values), taken from the same
// allocator as buffer blocks. Returns null on failure.
void *buffer_scratch_alloc(size_t n);
void buffer_scratch_free(void *p);

#ifdef VORLIX_FAULT_INJECTION
// Test builds only: make the (count+1)-th following allocation of a buffer
// block or scratch block fail (count < 0: never), and count the blocks still
// allocated.
void buffer_fail_after(long count);
long buffer_live_blocks();
#endif
