// marshal_buffer: allocation and growth.
#include "marshal/buffer.h"

#include <cstdint>
#include <cstdlib>

#include "marshal/stream.h"

namespace {

// Every piece that goes into a stream is prefixed with a 32-bit length.
constexpr size_t max_write = max_field;

// The first block of every buffer.
constexpr size_t first_capacity = 128;

#ifdef VORLIX_FAULT_INJECTION
long fail_countdown = -1;
long live_blocks = 0;

bool injected_failure() {
  if (fail_countdown < 0) return false;
  return fail_countdown-- == 0;
}

void *block_malloc(size_t n) {
  if (injected_failure()) return nullptr;
  void *p = std::malloc(n);
  if (p) live_blocks++;
  return p;
}

void *block_realloc(void *p, size_t n) {
  if (injected_failure()) return nullptr;
  return std::realloc(p, n);
}

void block_free(void *p) {
  if (p) live_blocks--;
  std::free(p);
}
#else
void *block_malloc(size_t n) { return std::malloc(n); }
void *block_realloc(void *p, size_t n) { return std::realloc(p, n); }
void block_free(void *p) { std::free(p); }
#endif

}  // namespace

#ifdef VORLIX_FAULT_INJECTION
void buffer_fail_after(long count) { fail_countdown = count; }
long buffer_live_blocks() { return live_blocks; }
#endif

void buffer_init(lua_State *L, marshal_buffer *buffer) {
  buffer->capacity = first_capacity;
  buffer->read_pos = 0;
  buffer->length = 0;
  buffer->data = static_cast<char *>(block_malloc(buffer->capacity));
  if (!buffer->data) {
    buffer->capacity = 0;
    luaL_error(L, "Out of memory!");
  }
}

size_t buffer_grown_capacity(size_t capacity, size_t length, size_t n) {
  do {
    if (capacity > SIZE_MAX / 2) return 0;
    capacity *= 2;
  } while (capacity - length <= n);
  return capacity;
}

void buffer_reserve(lua_State *L, marshal_buffer *buffer, size_t n) {
  size_t capacity = buffer_grown_capacity(buffer->capacity, buffer->length, n);
  void *grown = capacity ? block_realloc(buffer->data, capacity) : nullptr;
  if (!grown) luaL_error(L, "Out of memory!");
  buffer->data = static_cast<char *>(grown);
  buffer->capacity = capacity;
}

void buffer_grow(lua_State *L, marshal_buffer *buffer, size_t n) {
  if (n > max_write) luaL_error(L, "buffer too long");
  buffer_reserve(L, buffer, n);
}

void buffer_free(marshal_buffer *buffer) {
  block_free(buffer->data);
  buffer->data = nullptr;
}

void *buffer_scratch_alloc(size_t n) { return block_malloc(n); }

void buffer_scratch_free(void *p) { block_free(p); }
