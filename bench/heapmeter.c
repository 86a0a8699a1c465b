/* Heap meter for bench/memory.lua: counts the C heap that the process holds
 * and its peak, and lets Lua read both around one call.
 *
 * Loaded twice over: with LD_PRELOAD, so that its malloc, calloc, realloc
 * and free stand in for the C library's throughout the process (they count,
 * then call glibc's own __libc_ functions), and by require "heapmeter",
 * which finds the same loaded object and opens its Lua functions. Bytes are
 * counted as malloc_usable_size reports them, so allocator rounding is
 * included. PUC Lua 5.1 takes all its memory through realloc and free;
 * LuaJIT has an allocator of its own, which this meter does not see. */
#include <malloc.h>
#include <stddef.h>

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

static void *counted(void *p) {
  if (p) {
    held += malloc_usable_size(p);
    if (held > peak) peak = held;
  }
  return p;
}

void *malloc(size_t n) { return counted(__libc_malloc(n)); }

void *calloc(size_t count, size_t n) { return counted(__libc_calloc(count, n)); }

void *realloc(void *p, size_t n) {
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

/* heapmeter.start(): the bytes held now become the base, and the peak. */
static int meter_start(lua_State *L) {
  (void)L;
  base = held;
  peak = held;
  return 0;
}

/* heapmeter.read() -> peak above the base, bytes held above the base. */
static int meter_read(lua_State *L) {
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
