/* Heap meter for bench/memory.lua: counts the C heap that the process holds
 * and its peak, and lets Lua read both around one call.
 *
 * Loaded twice over: with LD_PRELOAD, so that its malloc, calloc, realloc
 * and free stand in for the C library's throughout the process (they count,
 * then call glibc's own __libc_ functions), and by require "heapmeter",
 * which finds the same loaded object and opens its Lua functions. Bytes are
 * counted as malloc_usable_size reports them, so allocator rounding is
 * included. PUC Lua 5.1 takes all its memory through realloc and free;
 * LuaJIT has an allocator of its own, which this meter does not see.
 * Anonymous mappings that the process makes itself (vorlix's large buffer
 * blocks) count too, by their length, from mmap to munmap, through mremap;
 * glibc maps its own large blocks inside malloc, which counts them. A
 * mapping's bytes join the peak at the next allocation, after the munmap
 * calls that follow it at once: vorlix maps 2 MiB more than a block needs,
 * to place the block at a 2 MiB boundary, and unmaps the rest before any
 * of it is touched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>

#include <lauxlib.h>
#include <lua.h>

extern void *__libc_malloc(size_t n);
extern void *__libc_calloc(size_t count, size_t n);
extern void *__libc_realloc(void *p, size_t n);
extern void __libc_free(void *p);
extern void *__libc_memalign(size_t alignment, size_t n);

static size_t held; /* bytes in live blocks */
static size_t peak; /* most bytes held since the last start() */
static size_t base; /* bytes held at the last start() */
static int mapped; /* a mapping was made since the last allocation */

/* Called as anything is allocated: a mapping made since has been cut to
 * what it keeps by now. */
static void settle(void) {
  if (mapped && held > peak) peak = held;
  mapped = 0;
}

static void *counted(void *p) {
  settle();
  if (p) {
    held += malloc_usable_size(p);
    if (held > peak) peak = held;
  }
  return p;
}

void *malloc(size_t n) { return counted(__libc_malloc(n)); }

void *calloc(size_t count, size_t n) { return counted(__libc_calloc(count, n)); }

void *realloc(void *p, size_t n) {
  settle();
  size_t before = p ? malloc_usable_size(p) : 0;
  void *q = __libc_realloc(p, n);
  if (q) {
    held -= before;
    return counted(q);
  }
  if (p && n == 0) held -= before; /* glibc frees the block */
  return NULL;
}

void free(void *p) {
  if (p) held -= malloc_usable_size(p);
  __libc_free(p);
}

void *memalign(size_t alignment, size_t n) { return counted(__libc_memalign(alignment, n)); }

void *aligned_alloc(size_t alignment, size_t n) { return counted(__libc_memalign(alignment, n)); }

int posix_memalign(void **out, size_t alignment, size_t n) {
  void *p = counted(__libc_memalign(alignment, n));
  if (!p) return 12; /* ENOMEM */
  *out = p;
  return 0;
}

/* The anonymous mappings made through mmap, as [begin, end) spans. */
#define MAX_SPANS 256
static struct span {
  uintptr_t begin, end;
} spans[MAX_SPANS];

static void add_span(void *p, size_t n) {
  for (int i = 0; i < MAX_SPANS; i++) {
    if (spans[i].begin == spans[i].end) {
      spans[i].begin = (uintptr_t)p;
      spans[i].end = (uintptr_t)p + n;
      held += n;
      mapped = 1;
      return;
    }
  }
}

/* Takes [begin, end) out of the counted spans: a span is cut at its head
 * or tail, or dropped (a hole inside one is not expected). */
static void remove_range(uintptr_t begin, uintptr_t end) {
  for (int i = 0; i < MAX_SPANS; i++) {
    struct span *s = &spans[i];
    if (s->begin == s->end || end <= s->begin || begin >= s->end) continue;
    uintptr_t from = begin > s->begin ? begin : s->begin, to = end < s->end ? end : s->end;
    held -= to - from;
    if (from == s->begin) {
      s->begin = to;
    } else {
      s->end = from;
    }
  }
}

static size_t pages(size_t n) { return (n + 4095) & ~(size_t)4095; }

void *mmap(void *addr, size_t n, int prot, int flags, int fd, off_t off) {
  static void *(*real)(void *, size_t, int, int, int, off_t);
  settle();
  if (!real) real = (void *(*)(void *, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
  void *p = real(addr, n, prot, flags, fd, off);
  if (p != MAP_FAILED && (flags & MAP_ANONYMOUS)) add_span(p, pages(n));
  return p;
}

int munmap(void *addr, size_t n) {
  static int (*real)(void *, size_t);
  if (!real) real = (int (*)(void *, size_t))dlsym(RTLD_NEXT, "munmap");
  int status = real(addr, n);
  if (status == 0) remove_range((uintptr_t)addr, (uintptr_t)addr + pages(n));
  return status;
}

void *mremap(void *old, size_t old_n, size_t n, int flags, ...) {
  static void *(*real)(void *, size_t, size_t, int, ...);
  settle();
  if (!real) real = (void *(*)(void *, size_t, size_t, int, ...))dlsym(RTLD_NEXT, "mremap");
  void *target = NULL;
  if (flags & MREMAP_FIXED) {
    va_list ap;
    va_start(ap, flags);
    target = va_arg(ap, void *);
    va_end(ap);
  }
  void *p = (flags & MREMAP_FIXED) ? real(old, old_n, n, flags, target) : real(old, old_n, n, flags);
  if (p == MAP_FAILED) return p;
  int counted_old = 0;
  for (int i = 0; i < MAX_SPANS; i++) {
    if (spans[i].begin != spans[i].end && (uintptr_t)old >= spans[i].begin && (uintptr_t)old < spans[i].end) counted_old = 1;
  }
  if (!counted_old) return p;
  remove_range((uintptr_t)old, (uintptr_t)old + pages(old_n));
  /* Moved onto a counted mapping (MREMAP_FIXED onto a block that the caller
     mapped for it): those pages were counted already. */
  remove_range((uintptr_t)p, (uintptr_t)p + pages(n));
  add_span(p, pages(n));
  return p;
}

/* heapmeter.start(): the bytes held now become the base, and the peak. */
static int meter_start(lua_State *L) {
  (void)L;
  base = held;
  peak = held;
  return 0;
}

/* heapmeter.read() -> peak above the base, bytes held above the base. */
static int meter_read(lua_State *L) {
  settle();
  lua_pushnumber(L, (lua_Number)peak - (lua_Number)base);
  lua_pushnumber(L, (lua_Number)held - (lua_Number)base);
  return 2;
}

/* heapmeter.active() -> whether this object's malloc is the process's. */
static int meter_active(lua_State *L) {
  lua_pushboolean(L, held > 0);
  return 1;
}

static const luaL_Reg meter_funcs[] = {
    {"start", meter_start}, {"read", meter_read}, {"active", meter_active}, {NULL, NULL}};

int luaopen_heapmeter(lua_State *L) {
  luaL_register(L, "heapmeter", meter_funcs);
  return 1;
}
