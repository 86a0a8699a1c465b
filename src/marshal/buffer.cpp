// marshal_buffer: allocation and growth.
#include "marshal/buffer.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "marshal/bytes.h"
#include "marshal/stream.h"

namespace {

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
  if (!p) return;
  live_blocks--;
  std::free(p);
}
#else
void *block_malloc(size_t n) { return std::malloc(n); }
void *block_realloc(void *p, size_t n) { return std::realloc(p, n); }
void block_free(void *p) {
  if (p) std::free(p);
}
#endif

// glibc maps every block of this size or more on its own (its mmap
// threshold moves up to 32 MiB, no further).
constexpr size_t always_mapped = 32u << 20;

// Whether a block is a mapping of its own: such a mapping starts one
// page-aligned header before the block, 16 bytes (glibc's layout); a block
// inside the heap rarely does (and is then merely advised for nothing).
bool own_mapping(const char *data) {
  return (reinterpret_cast<std::uintptr_t>(data) & 4095) == 2 * sizeof(size_t);
}

// From this size on, a block of a mapping of its own is prefaulted when it
// grows (see advise_grown).
constexpr size_t prefault_min = 256 * 1024;
// From this size on, the pages of such a block are also asked to be huge
// pages: a fault then fills 2 MiB instead of 4 KiB.
constexpr size_t huge_min = 4u << 20;

// Called once a block has grown to capacity, length bytes in use, for a
// write of pending bytes that follows at once. glibc
// maps a large block on its own (above its mmap threshold, which moves
// between 128 KiB and 32 MiB as such blocks are freed): its pages come
// fresh from the kernel on every call, and faulting them in one at a time
// costs more than the bytes written there. A block inside the heap mostly
// reuses pages that are present already, and making them present again
// only costs a system call, so it gets no advice. The advice covers the
// block's own pages and takes no process-wide setting; where the kernel
// does not know it, it is a no-op.
void advise_grown(char *data, size_t length, size_t capacity, size_t pending) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (capacity < prefault_min) return;
  constexpr std::uintptr_t page = 4096;
  auto begin = reinterpret_cast<std::uintptr_t>(data);
  auto end = begin + capacity;
  if (!own_mapping(data)) return;
  if (capacity >= huge_min) {
    // The whole page-aligned span of the block, so that the mapping stays
    // one piece that a later realloc can still move with mremap (advice on
    // part of it would split it in two).
    std::uintptr_t from = begin & ~(page - 1);
    std::uintptr_t to = (end + page - 1) & ~(page - 1);
    madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
  }
  // The pages that the pending write fills, in whole pages of the block:
  // made present and writable in one call instead of a fault per page.
  // Only those: the rest of the doubled capacity may never be written (a
  // 64 MiB string grows its buffer to 128 MiB), and prefaulting it made the
  // whole capacity resident (192 MiB for that string and its result, where
  // its bytes need 128).
  std::uintptr_t from = (begin + length + page - 1) & ~(page - 1);
  std::uintptr_t to = (begin + length + pending + page - 1) & ~(page - 1);
  const std::uintptr_t last = end & ~(page - 1);
  if (to > last) to = last;
  if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)length;
  (void)capacity;
  (void)pending;
#endif
}

}  // namespace

#ifdef VORLIX_FAULT_INJECTION
void buffer_fail_after(long count) { fail_countdown = count; }
long buffer_live_blocks() { return live_blocks; }
#endif

void buffer_init(lua_State *L, marshal_buffer *buffer) {
  buffer->capacity = buffer_first_capacity;
  buffer->read_pos = 0;
  buffer->length = 0;
  buffer->in_place = false;
  buffer->data = static_cast<char *>(block_malloc(buffer->capacity));
  if (!buffer->data) {
    buffer->capacity = 0;
    luaL_error(L, "Out of memory!");
  }
}

void buffer_init_in(marshal_buffer *buffer, char *block) {
  buffer->capacity = buffer_first_capacity;
  buffer->read_pos = 0;
  buffer->length = 0;
  buffer->in_place = true;
  buffer->data = block;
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
  if (!capacity) luaL_error(L, "Out of memory!");
  // Out of its owner's block, or out of the heap into a block that glibc
  // always maps on its own: there realloc would copy the bytes into fresh
  // pages, a fault each, before advise_grown could ask for them at once.
  // So a new block, advised first, then the bytes.
  if (buffer->in_place || (capacity >= always_mapped && !own_mapping(buffer->data))) {
    auto *grown = static_cast<char *>(block_malloc(capacity));
    if (!grown) luaL_error(L, "Out of memory!");
    advise_grown(grown, 0, capacity, buffer->length + n);
    std::memcpy(grown, buffer->data, buffer->length);
    buffer_free(buffer);
    buffer->data = grown;
    buffer->capacity = capacity;
    return;
  }
  void *grown = block_realloc(buffer->data, capacity);
  if (!grown) luaL_error(L, "Out of memory!");
  buffer->data = static_cast<char *>(grown);
  buffer->capacity = capacity;
  advise_grown(buffer->data, buffer->length, capacity, n);
}

void buffer_grow(lua_State *L, marshal_buffer *buffer, size_t n) {
  buffer_check_length(L, n);
  buffer_reserve(L, buffer, n);
}

void buffer_free(marshal_buffer *buffer) {
  if (!buffer->in_place) block_free(buffer->data);
  buffer->data = nullptr;
  buffer->in_place = false;
}

// Every piece that goes into a stream is prefixed with a 32-bit length.
void buffer_check_length(lua_State *L, size_t n) {
  if (n > max_field) luaL_error(L, "buffer too long");
}

void buffer_open_piece(lua_State *L, buffer_keep &keep, marshal_buffer *buffer, char *block) {
  if (buffer->data) {
    if (!buffer->in_place) keep.kept_bytes -= buffer->capacity;
    buffer->length = 0;
  } else if (block) {
    buffer_init_in(buffer, block);
  } else {
    buffer_init(L, buffer);
  }
}

// A small block stays with its buffer for the next piece there, which
// spares a malloc, a realloc and a free per table of a typical value; a
// large one is freed at once, so peak memory stays what it was. The blocks
// kept add up to buffer_kept_budget at most: a deep value would otherwise
// keep a block at every level, and these blocks, freed together at the
// end, make a free top of the heap large enough for malloc to give back to
// the system, which the next call faults in again. A block in place costs
// the heap nothing and is always kept.
void buffer_close_piece(buffer_keep &keep, marshal_buffer *buffer) {
  if (buffer->in_place) return;
  if (buffer->capacity > buffer_kept_block || keep.kept_bytes + buffer->capacity > buffer_kept_budget) {
    buffer_free(buffer);
  } else {
    keep.kept_bytes += buffer->capacity;
  }
}

void buffer_free_kept(buffer_keep &keep, marshal_buffer *buffer) {
  if (!buffer->data) return;
  if (!buffer->in_place) keep.kept_bytes -= buffer->capacity;
  buffer_free(buffer);
}

namespace {

// The capacity that the parent's buffer has after buffer_write appends the
// piece's length and then its bytes: what the growth rule gives.
size_t appended_capacity(const marshal_buffer *parent, size_t n) {
  size_t capacity = parent->capacity;
  size_t length = parent->length;
  if (capacity - length < u32_size) capacity = buffer_grown_capacity(capacity, length, u32_size);
  length += u32_size;
  if (capacity && capacity - length < n) capacity = buffer_grown_capacity(capacity, length, n);
  return capacity;
}

}  // namespace

// When the parent would have to grow to exactly the capacity of the
// piece's block (the usual case for a parent that holds only a few bytes
// before a large piece: the stream before the top-level table, each level
// of a deep list), the parent takes over that block instead: the piece's
// bytes move up in place, the parent's few bytes and the length go in front
// of them, and the parent's old block is freed. The bytes, and the
// parent's capacity, are what the two writes give; what is spared is a new
// block of the piece's size (for a large one, fresh pages from the system)
// and freeing the old one.
void buffer_append_piece(lua_State *L, buffer_keep &keep, marshal_buffer *parent, marshal_buffer *piece) {
  const size_t n = piece->length;
  buffer_check_length(L, n);
  char length[u32_size];
  store_u32(length, static_cast<std::uint32_t>(n));
  if (parent->capacity - parent->length < u32_size + n && !piece->in_place &&
      appended_capacity(parent, n) == piece->capacity) {
    char *block = piece->data;
    const size_t head = parent->length;
    std::memmove(block + head + u32_size, block, n);
    std::memcpy(block, parent->data, head);
    std::memcpy(block + head, length, u32_size);
    buffer_free(parent);
    parent->data = block;
    parent->capacity = piece->capacity;
    parent->length = head + u32_size + n;
    piece->data = nullptr;  // the buffer starts a block of its own next time
    piece->capacity = 0;
    return;
  }
  buffer_write(L, length, u32_size, parent);
  buffer_write(L, piece->data, n, parent);
  buffer_close_piece(keep, piece);
}

void *buffer_scratch_alloc(size_t n) {
  void *p = block_malloc(n);
  if (p) advise_grown(static_cast<char *>(p), 0, n, n);  // a large hash table is cleared at once
  return p;
}

void buffer_scratch_free(void *p) { block_free(p); }
