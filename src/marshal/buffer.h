// marshal_buffer: the growable heap byte buffer in which each piece of a
// stream is built, and the borrowed form that hands a function body to lua_load.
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
};

// The capacity of every buffer's first block.
constexpr size_t buffer_first_capacity = 128;

// Allocates the first block: capacity 128, nothing in use. On failure data is
// left null and "Out of memory!" is raised.
void buffer_init(lua_State *L, marshal_buffer *buffer);

// Starts the buffer on a first block of buffer_first_capacity bytes that its
// owner allocated with something else (the encoder: with its state), so
// that a small piece takes no allocation of its own.
void buffer_init_in(marshal_buffer *buffer, char *block);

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

// Frees the block (a block in place stays with its owner); data is left null.
void buffer_free(marshal_buffer *buffer);

// Raises "buffer too long" for n bytes that a 32-bit length field cannot
// describe: a string's length, or a piece's.
void buffer_check_length(lua_State *L, size_t n);

// Pieces: a stream is built as nested pieces, each in a buffer of its own
// and appended to its parent's buffer behind its 32-bit length. Between two
// pieces of one buffer (two tables at one depth), the buffer may keep its
// block: the pieces of a call share one budget for what they keep.
struct buffer_keep {
  size_t kept_bytes;  // capacity of the heap blocks kept between pieces
};

// Largest block that a buffer keeps between two of its pieces.
constexpr size_t buffer_kept_block = 16 * 1024;
// Largest sum of the heap blocks kept between pieces.
constexpr size_t buffer_kept_budget = 64 * 1024;

// Starts a piece in buffer: on the block it kept, if any (taken back from
// the budget), else on a new first block (block: one in place, or null for
// a malloc'd one). Raises "Out of memory!".
void buffer_open_piece(lua_State *L, buffer_keep &keep, marshal_buffer *buffer, char *block);

// Done with the piece in buffer: keeps its block for the buffer's next piece
// when it is small and the budget allows, else frees it.
void buffer_close_piece(buffer_keep &keep, marshal_buffer *buffer);

// Whether buffer holds a block kept between pieces (then its data is not null).
inline bool buffer_kept(const marshal_buffer *buffer) { return buffer->data != nullptr; }

// Appends the piece to parent behind its length (raising "buffer too long"
// past a 32-bit length) and closes it. When the parent would have to grow
// to exactly the piece's capacity, it takes over the piece's block instead
// (see buffer.cpp); the bytes and the parent's capacity are the same either way.
void buffer_append_piece(lua_State *L, buffer_keep &keep, marshal_buffer *parent, marshal_buffer *piece);

// Frees the block that buffer kept between pieces, if any: done before the
// call's result is made, so that the call's peak is its stream and the result.
void buffer_free_kept(buffer_keep &keep, marshal_buffer *buffer);

// Other scratch memory of the encoder (its state, its chunks of deep
// levels, its hash table of numbered values), taken as buffer blocks are.
// Returns null on failure; a block is freed with the size it was taken with.
void *buffer_scratch_alloc(size_t n);
void buffer_scratch_free(void *p, size_t n);

#ifdef VORLIX_FAULT_INJECTION
// Test builds only: make the (count+1)-th following allocation of a buffer
// block or scratch block fail (count < 0: never), and count the blocks still
// allocated (blocks in place are not counted: their owner's block is).
void buffer_fail_after(long count);
long buffer_live_blocks();
#endif
