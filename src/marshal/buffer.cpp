// marshal_buffer: its growth. The blocks are the owner's (see call.h).
#include "marshal/buffer.h"

#include <cstdint>

#include "marshal/errors.h"
#include "marshal/frame.h"
#include "marshal/stream.h"

void buffer_init_in(marshal_buffer *buffer, call_object *owner, char *block, size_t capacity) {
  buffer->capacity = capacity;
  buffer->read_pos = 0;
  buffer->length = 0;
  buffer->data = block;
  buffer->owner = owner;
}

size_t buffer_grown_capacity(size_t capacity, size_t length, size_t n) {
  do {
    if (capacity > SIZE_MAX / 2) return 0;
    capacity *= 2;
  } while (capacity - length <= n);
  return capacity;
}

size_t buffer_sized_capacity(size_t capacity, size_t length, size_t n) {
  if (n > SIZE_MAX - length - capacity) return 0;
  return length + n + capacity;
}

void buffer_reserve(lua_State *L, marshal_buffer *buffer, size_t n) {
  // A write larger than the whole block (a long string) sizes the block
  // after it, with as much room again as the block had for what follows;
  // the rest grows by doubling.
  const size_t capacity = n > buffer->capacity ? buffer_sized_capacity(buffer->capacity, buffer->length, n)
                                               : buffer_grown_capacity(buffer->capacity, buffer->length, n);
  if (!capacity) marshal_error(L, "Out of memory!");
  char *grown = call_block(L, buffer->owner, encode_frame::state, stream_block, capacity);
  std::memcpy(grown, buffer->data, buffer->length);
  buffer->data = grown;
  buffer->capacity = capacity;
}

void buffer_grow(lua_State *L, marshal_buffer *buffer, size_t n) {
  buffer_check_length(L, n);
  buffer_reserve(L, buffer, n);
}

// Every string and piece of a stream is behind a 32-bit length.
void buffer_too_long(lua_State *L) {
  marshal_error(L, "buffer too long");
}
