// marshal_buffer: allocation and growth.
#include "marshal/buffer.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "marshal/stream.h"
#include "marshal/errors.h"

namespace {

#ifdef VORLIX_FAULT_INJECTION
long fail_countdown = -1;
long live_blocks = 0;

bool injected_failure() {
  if (fail_countdown < 0) return false;
  return fail_countdown-- == 0;
}
void count_block(long n) { live_blocks += n; }
#else
bool injected_failure() { return false; }
void count_block(long) {}
#endif

#if defined(__linux__)
// A stream's blocks of stream_mapped_min bytes or more, and scratch blocks
// of scratch_mapped_min or more, are mappings of the buffer's own, of whole
// huge pages (huge_min bytes: the size of one on x86-64 and on arm64 with 4
// KiB pages), placed at a multiple of huge_min and asked for huge pages.
//
// A large block from malloc costs its pages on every call: glibc maps it on
// its own (above its mmap threshold), or it lies at the top of the heap,
// where freeing it with the result string beside it leaves a free top that
// glibc gives back to the system (above its trim threshold), so the next
// call faults the same pages in again, 4 KiB at a time (a package index's
// stream of 978 KB: 450 faults and 4 brk calls an encode under PUC Lua,
// whose objects share glibc's heap). A mapping of its own is fresh on every
// call too, but it takes each 2 MiB in one fault (measured here: 60 us for
// 2 MiB, against 1,050 us for its 512 small pages), and it leaves glibc's
// heap with only the result string and the small blocks, which stay below
// the trim threshold, so their pages are reused more often. A stream's
// block takes a huge page of its own from 256 KiB (a stream past 128 KiB):
// 1k records, a stream of 192 KB, faulted 63 pages an encode in under PUC
// Lua and 114 under LuaJIT (the floor: 0 and 47), and 32 and 48 as a
// mapping (LuaJIT: 522 us against the floor's 409, then 452). Below that,
// glibc's heap keeps the pages (a mapping would cost the fault of a 2 MiB
// page a call, more than a small stream's encode saves). A hash table, whose
// blocks are taken and freed whole as it doubles, takes one from 1 MiB:
// from 256 KiB, 10k records under PUC Lua took 0.03 to 0.04 more of the
// floor's time (its 512 KiB table stays in a heap whose trim threshold its
// 1.9 MB result strings raised), under LuaJIT 0.06 less. Where the system
// gives no huge pages, the block is faulted in as a block that glibc maps.
//
// A block that one write sizes is the exception (see buffer_reserve), up to
// the largest mmap threshold that glibc sets itself (32 MiB on 64-bit
// systems, 512 KiB on 32-bit ones; past it, it maps every block afresh, in
// small pages): taken once at about the size of the stream and freed as its
// string is made, it lives in glibc's heap as Lua's own long strings do,
// whose frees raise glibc's mmap and trim thresholds past their size; its
// pages then stay from call to call (a 4 MiB string's encode: 493 us and 3
// huge-page faults as a mapping, 253 us and none from the heap; 16 MiB:
// 2,153 and 1,733 us; 40 MiB: 19.3 and 33.3 ms).
constexpr size_t stream_mapped_min = 256u << 10;
constexpr size_t scratch_mapped_min = 1u << 20;
constexpr size_t huge_min = 2u << 20;
constexpr size_t sized_heap_max = sizeof(long) == 8 ? 32u << 20 : 512u << 10;

// Whether a stream's block of capacity bytes is a mapping: one grown by
// doubling, or one that a write sized.
bool mapped(size_t capacity) { return capacity >= stream_mapped_min; }
bool sized_mapped(size_t capacity) { return capacity > sized_heap_max; }
bool scratch_mapped(size_t n) { return n >= scratch_mapped_min; }

// The bytes of the mapping of a block of capacity bytes: whole huge pages
// (a mapping's end inside one would take small pages there). SIZE_MAX when
// that cannot be represented.
size_t mapping_size(size_t capacity) {
  if (capacity > SIZE_MAX - (huge_min - 1)) return SIZE_MAX;
  return capacity < huge_min ? huge_min : (capacity + huge_min - 1) & ~(huge_min - 1);
}

// A new mapping for a block of capacity bytes at a multiple of huge_min,
// or null.
char *map_block(size_t capacity) {
  capacity = mapping_size(capacity);
  if (capacity > SIZE_MAX - huge_min) return nullptr;
  const size_t span = capacity + huge_min;
  void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t at = (begin + huge_min - 1) & ~std::uintptr_t{huge_min - 1};
  const std::uintptr_t end = at + capacity;
  if (at > begin) munmap(p, at - begin);
  if (begin + span > end) munmap(reinterpret_cast<void *>(end), begin + span - end);
#ifdef MADV_HUGEPAGE
  madvise(reinterpret_cast<void *>(at), capacity, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<char *>(at);
}

// Grows a mapping: where the addresses above it are free, in place; else
// its pages move to a new mapping (no bytes are copied). Null on failure,
// the old mapping unchanged.
char *remap_block(char *data, size_t capacity, size_t length, size_t grown) {
  capacity = mapping_size(capacity);
  const size_t size = mapping_size(grown);
  if (size == capacity) return data;
  if (size != SIZE_MAX && mremap(data, capacity, size, 0) != MAP_FAILED) return data;
  char *target = map_block(grown);
  if (!target) return nullptr;
  if (mremap(data, capacity, capacity, MREMAP_MAYMOVE | MREMAP_FIXED, target) == MAP_FAILED) {
    std::memcpy(target, data, length);
    munmap(data, capacity);
  }
  return target;
}

// Makes the pages of a mapping that a write of pending bytes after length
// fills present at once, instead of a fault per page where the system gave
// no huge pages. Only those: the rest of a doubled capacity may never be
// written (a 64 MiB string grows its buffer to 128 MiB).
void prefault(char *data, size_t length, size_t capacity, size_t pending) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t page = 4096;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  std::uintptr_t from = (begin + length + page - 1) & ~(page - 1);
  std::uintptr_t to = (begin + length + pending + page - 1) & ~(page - 1);
  if (to > begin + capacity) to = begin + capacity;
  if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)length;
  (void)capacity;
  (void)pending;
#endif
}
#else
bool mapped(size_t) { return false; }
bool sized_mapped(size_t) { return false; }
bool scratch_mapped(size_t) { return false; }
char *map_block(size_t) { return nullptr; }
char *remap_block(char *, size_t, size_t, size_t) { return nullptr; }
void prefault(char *, size_t, size_t, size_t) {}
#endif

// The bytes of the blocks allocated on this thread and not freed yet.
thread_local size_t held_bytes = 0;

// A new block of capacity bytes, a mapping of its own or from malloc (its
// bytes zero with zeroed, as a fresh mapping's are), or null. A mapping's
// pages for the first pending bytes are made present.
char *block_new(size_t capacity, bool mapping, size_t pending, bool zeroed = false) {
  if (injected_failure()) return nullptr;
  void *block = mapping ? map_block(capacity) : zeroed ? std::calloc(1, capacity) : std::malloc(capacity);
  char *p = static_cast<char *>(block);
  if (p && mapping) prefault(p, 0, capacity, pending);
  if (p) {
    count_block(1);
    held_bytes += capacity;
  }
  return p;
}

void block_free(char *data, size_t capacity, bool mapping) {
  if (!data) return;
  count_block(-1);
  held_bytes -= held_bytes < capacity ? held_bytes : capacity;
#if defined(__linux__)
  if (mapping) {
    munmap(data, mapping_size(capacity));
    return;
  }
#else
  (void)mapping;
#endif
  std::free(data);
}

// The block grown from capacity to grown bytes, length of them in use, for
// a write of pending bytes that follows at once: both from malloc, or both
// mappings. Null on failure, the old block unchanged.
char *block_grow(char *data, size_t capacity, size_t length, size_t grown, size_t pending, bool mapping) {
  if (injected_failure()) return nullptr;
  char *p;
  if (!mapping) {
    p = static_cast<char *>(std::realloc(data, grown));
  } else {
    p = remap_block(data, capacity, length, grown);
    if (p) prefault(p, length, grown, pending);
  }
  if (p) held_bytes += grown - capacity;
  return p;
}

}  // namespace

#ifdef VORLIX_FAULT_INJECTION
void buffer_fail_after(long count) { fail_countdown = count; }
long buffer_live_blocks() { return live_blocks; }
#endif

void buffer_init_in(marshal_buffer *buffer, char *block, size_t capacity) {
  buffer->capacity = capacity;
  buffer->read_pos = 0;
  buffer->length = 0;
  buffer->in_place = true;
  buffer->mapping = false;
  buffer->data = block;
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
  // A write larger than the whole first block (a long string) sizes the
  // block after it, with as much room again as the first block had for
  // what follows; the rest grows by doubling.
  const bool sized = buffer->in_place && n > buffer->capacity;
  size_t capacity = sized ? buffer_sized_capacity(buffer->capacity, buffer->length, n)
                          : buffer_grown_capacity(buffer->capacity, buffer->length, n);
  if (!capacity) marshal_error(L, "Out of memory!");
  const bool mapping = sized ? sized_mapped(capacity) : mapped(capacity);
  // Out of its owner's block, or from one kind of block into the other: a
  // new block, its pages for the write made present first, then the bytes.
  if (buffer->in_place || mapping != buffer->mapping) {
    char *grown = block_new(capacity, mapping, buffer->length + n);
    if (!grown) marshal_error(L, "Out of memory!");
    std::memcpy(grown, buffer->data, buffer->length);
    buffer_free(buffer);
    buffer->data = grown;
    buffer->capacity = capacity;
    buffer->mapping = mapping;
    return;
  }
  char *grown = block_grow(buffer->data, buffer->capacity, buffer->length, capacity, n, mapping);
  if (!grown) marshal_error(L, "Out of memory!");
  buffer->data = grown;
  buffer->capacity = capacity;
}

void buffer_grow(lua_State *L, marshal_buffer *buffer, size_t n) {
  buffer_check_length(L, n);
  buffer_reserve(L, buffer, n);
}

void buffer_free(marshal_buffer *buffer) {
  if (!buffer->in_place) block_free(buffer->data, buffer->capacity, buffer->mapping);
  buffer->data = nullptr;
  buffer->in_place = false;
  buffer->mapping = false;
}

// Every string and piece of a stream is behind a 32-bit length.
void buffer_check_length(lua_State *L, size_t n) {
  if (n > max_field) marshal_error(L, "buffer too long");
}

void *buffer_scratch_alloc(size_t n) { return block_new(n, scratch_mapped(n), n); }

// A fresh mapping is zero already (its pages made present at once: a hash
// table is written all over), and calloc knows where the heap's memory is.
void *buffer_scratch_zeroed(size_t n) { return block_new(n, scratch_mapped(n), n, true); }

void buffer_scratch_free(void *p, size_t n) { block_free(static_cast<char *>(p), n, scratch_mapped(n)); }

size_t buffer_held_bytes() { return held_bytes; }
