// Lua allocators without per-block headers, as embedded hosts use them:
// lua_Alloc passes the old size of every block, so an allocator need not
// store it. Objects then lie back to back, and the first byte past one
// block is the first byte of the next: a pool of 8-byte size classes, and a
// bump allocator that never reuses memory.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace header_free {

constexpr size_t grain = 8;  // the alignment Lua needs (a double, a pointer)

inline size_t round_up(size_t n) { return (n + grain - 1) / grain * grain; }

// Blocks up to `largest` bytes come from per-class free lists; a class with
// an empty list takes a run of fresh blocks from the current slab, in
// address order, so that blocks made one after the other are neighbours.
// Larger blocks go to malloc. The slabs are chained through their first
// word and released with the pool.
class Pool {
 public:
  static constexpr size_t largest = 1024;
  static constexpr size_t slab_size = 1u << 20;
  static constexpr size_t run_size = 4096;

  Pool() = default;
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;
  ~Pool() {
    while (slabs) {
      void *next = *static_cast<void **>(slabs);
      std::free(slabs);
      slabs = next;
    }
  }

  static void *alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    Pool *pool = static_cast<Pool *>(ud);
    if (ptr == nullptr) osize = 0;  // no block, no old size
    if (nsize == 0) {
      pool->release(ptr, osize);
      return nullptr;
    }
    if (ptr && osize > largest && nsize > largest) return std::realloc(ptr, nsize);
    if (ptr && osize <= largest && nsize <= largest && round_up(osize) == round_up(nsize)) return ptr;
    void *block = pool->take(nsize);
    if (!block) return nullptr;
    if (ptr) {
      std::memcpy(block, ptr, osize < nsize ? osize : nsize);
      pool->release(ptr, osize);
    }
    return block;
  }

 private:
  void *take(size_t n) {
    if (n > largest) return std::malloc(n);
    size_t c = round_up(n) / grain;
    if (!free_list[c] && !refill(c)) return nullptr;
    void *block = free_list[c];
    free_list[c] = *static_cast<void **>(block);
    return block;
  }

  void release(void *block, size_t n) {
    if (!block) return;
    if (n > largest) {
      std::free(block);
      return;
    }
    size_t c = round_up(n) / grain;
    *static_cast<void **>(block) = free_list[c];
    free_list[c] = block;
  }

  // Carves one run for class c, linked lowest address first.
  bool refill(size_t c) {
    if (static_cast<size_t>(limit - cursor) < run_size) {
      char *slab = static_cast<char *>(std::malloc(slab_size));
      if (!slab) return false;
      *reinterpret_cast<void **>(slab) = slabs;
      slabs = slab;
      cursor = slab + grain;
      limit = slab + slab_size;
    }
    size_t size = c * grain;
    size_t count = run_size / size;
    char *first = cursor;
    cursor += count * size;
    for (size_t i = count; i-- > 0;) {
      void *block = first + i * size;
      *static_cast<void **>(block) = free_list[c];
      free_list[c] = block;
    }
    return true;
  }

  void *free_list[largest / grain + 1] = {};
  void *slabs = nullptr;
  char *cursor = nullptr;
  char *limit = nullptr;
};

// Every block follows the one before it in one reserved region; freeing or
// shrinking the last block gives its bytes back, any other free is a no-op.
// Growing the last block grows it in place; any other block moves.
class Bump {
 public:
  explicit Bump(size_t reserve = size_t(4) << 30) : size(reserve) {
#if defined(_WIN32)
    // Committed as a whole: Windows takes the pages only when touched.
    void *region = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!region) std::abort();
#else
    void *region = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) std::abort();
#endif
    base = static_cast<char *>(region);
    top = base;
    last = nullptr;
  }
  Bump(const Bump &) = delete;
  Bump &operator=(const Bump &) = delete;
#if defined(_WIN32)
  ~Bump() { VirtualFree(base, 0, MEM_RELEASE); }
#else
  ~Bump() { munmap(base, size); }
#endif

  // The bytes handed out so far and not given back.
  size_t used() const { return static_cast<size_t>(top - base); }

  static void *alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    Bump *bump = static_cast<Bump *>(ud);
    char *block = static_cast<char *>(ptr);
    if (!block) osize = 0;
    if (block && block == bump->last) {  // the last block: resize in place
      if (nsize > bump->room() + round_up(osize)) return nullptr;
      bump->top = block + round_up(nsize);
      if (nsize == 0) bump->last = nullptr;
      return nsize == 0 ? nullptr : block;
    }
    if (nsize == 0) return nullptr;
    if (block && nsize <= osize) return block;
    if (round_up(nsize) > bump->room()) return nullptr;
    char *fresh = bump->top;
    bump->top += round_up(nsize);
    bump->last = fresh;
    if (block) std::memcpy(fresh, block, osize);
    return fresh;
  }

 private:
  size_t room() const { return size - used(); }

  size_t size;
  char *base;
  char *top;
  char *last;
};

}  // namespace header_free
