// marshal_buffer: allocation and growth.
#include "marshal/buffer.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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
  // A mapping of its own starts one page-aligned header before the block,
  // 16 bytes (glibc's layout); a block inside the heap rarely does.
  if ((begin & (page - 1)) != 2 * sizeof(size_t)) return;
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
  advise_grown(buffer->data, buffer->length, capacity, n);
}

void buffer_grow(lua_State *L, marshal_buffer *buffer, size_t n) {
  if (n > max_write) luaL_error(L, "buffer too long");
  buffer_reserve(L, buffer, n);
}

void buffer_free(marshal_buffer *buffer) {
  block_free(buffer->data);
  buffer->data = nullptr;
}

// glibc copies blocks of 2 KiB to about 512 KiB with `rep movsb`, which
// on the AMD processors that have fast short rep movsb (FSRM) runs at a
// twentieth of its speed when the destination is 1 to 31 bytes past the
// source modulo 4 KiB, as 4 KiB aliasing makes every store look like it
// overlaps the loads that follow (measured: 1.7 GB/s against 37). A piece
// and its parent meet that case often: a large block starts 16 bytes into
// a page, and the parent appends it a few bytes past the start of its own.
// Copying from the end down never reads what it has just written there.
void copy_slow_case(char *to, const char *from, size_t n) {
  constexpr size_t step = 64;
  while (n >= step) {
    n -= step;
    char chunk[step];
    std::memcpy(chunk, from + n, step);
    std::memcpy(to + n, chunk, step);
  }
  std::memcpy(to, from, n);
}

void *buffer_scratch_alloc(size_t n) {
  void *p = block_malloc(n);
  if (p) advise_grown(static_cast<char *>(p), 0, n, n);  // a large hash table is cleared at once
  return p;
}

void buffer_scratch_free(void *p) { block_free(p); }
