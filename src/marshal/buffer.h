// marshal_buffer: the growable heap byte buffer in which a stream is built,
// and the borrowed form that hands a function body to lua_load.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstring>

struct marshal_buffer {
  size_t capacity;  // bytes allocated in data
  size_t read_pos;  // bytes a reader has taken (chunk_reader only)
  size_t length;    // bytes in use
  char *data;       // malloc'd block, or borrowed bytes for a reader
  // data is a first block inside a larger allocation of the buffer's owner
  // (see buffer_init_in): growing copies it out, and buffer_free leaves it.
  bool in_place = false;
  bool mapping = false;  // data is a mapping of the buffer's own, not from malloc
};

// Starts the buffer on a first block of capacity bytes that its owner
// allocated with something else (the encoder: with its state), so that a
// small stream takes no allocation of its own.
void buffer_init_in(marshal_buffer *buffer, char *block, size_t capacity);

// The capacity after growing a buffer of `capacity` bytes, `length` in use, so
// that `n` more bytes fit: doubled until more than n bytes are free. Returns 0
// when that size cannot be represented.
size_t buffer_grown_capacity(size_t capacity, size_t length, size_t n);

// The capacity of the block that a write of n bytes, larger than the whole
// first block of `capacity` bytes (`length` in use), takes: the write and as
// much room again as the first block had. 0 when that cannot be represented.
size_t buffer_sized_capacity(size_t capacity, size_t length, size_t n);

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

// Frees the block (a block in place stays with its owner); data is left null.
void buffer_free(marshal_buffer *buffer);

// Raises "buffer too long" for n bytes that a 32-bit length field cannot
// describe: a string's length, or a piece's.
void buffer_check_length(lua_State *L, size_t n);

// Other scratch memory of the encoder (its state, its chunks of deep
// levels, its hash table of numbered values), taken as buffer blocks are.
// Returns null on failure; a block is freed with the size it was taken with.
void *buffer_scratch_alloc(size_t n);
// The same, its bytes zero.
void *buffer_scratch_zeroed(size_t n);
void buffer_scratch_free(void *p, size_t n);

// The bytes of the blocks that the module's buffers and scratch memory
// hold on this thread: the running calls', and those that failed calls
// left to their finalisers.
size_t buffer_held_bytes();

#ifdef VORLIX_FAULT_INJECTION
// Test builds only: make the (count+1)-th following allocation of a buffer
// block or scratch block fail (count < 0: never), and count the blocks still
// allocated (blocks in place are not counted: their owner's block is).
void buffer_fail_after(long count);
long buffer_live_blocks();
#endif
