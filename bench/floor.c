/* vorlix_floor: the benchmark's baseline, the least work that any encoder or
 * decoder on the Lua 5.1 C API does for reference-free data (tables,
 * strings, numbers, booleans). A measuring stick, never installed.
 *
 *   walk(v) -> string   a depth-first lua_next walk into one byte buffer that
 *       lives as long as the module (after the first large call it takes no
 *       fresh pages), then one lua_pushlstring of it. Per value: a type
 *       byte, then a boolean byte, a native 8-byte double, or a 4-byte
 *       length and the bytes of a string. A table is its type byte, a 4-byte
 *       byte count filled in once its pairs are written (no copy per level),
 *       then key, value, key, value...
 *   read(s) -> value    reads walk's bytes back: each table made with
 *       lua_createtable(L, 0, 0), as a decoder without size hints must, and
 *       filled by lua_rawseti where the key is a whole number from 1 up,
 *       by lua_rawset otherwise. It trusts its input: only walk's output.
 *
 * No reference table, no cycles, no functions: what is left is the cost of
 * the Lua API calls, the bytes and the result string. */
#include <lauxlib.h>
#include <lua.h>

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* The one buffer, kept between calls. */
static struct {
  char *bytes;
  size_t capacity, used;
} out;

/* Makes room for n more bytes, doubling from 4 KiB. */
static void reserve(lua_State *L, size_t n) {
  size_t capacity = out.capacity ? out.capacity : 4096;
  char *grown;
  if (out.capacity - out.used >= n) return;
  while (capacity - out.used < n) capacity *= 2;
  grown = realloc(out.bytes, capacity);
  if (!grown) luaL_error(L, "vorlix_floor: out of memory");
  out.bytes = grown;
  out.capacity = capacity;
}

/* Room for n more stack slots, or an error. Not luaL_checkstack: its
 * message is pushed onto the stack that has no room left (an API-checked
 * Lua aborts there); the walk's values are dropped first instead. */
static void reserve_slots(lua_State *L, int n) {
  if (!lua_checkstack(L, n)) {
    lua_settop(L, 0);
    luaL_error(L, "vorlix_floor: nested too deep");
  }
}

static void emit_byte(lua_State *L, int byte) {
  reserve(L, 1);
  out.bytes[out.used++] = (char)byte;
}

static void emit(lua_State *L, const void *bytes, size_t n) {
  reserve(L, n);
  memcpy(out.bytes + out.used, bytes, n);
  out.used += n;
}

static void walk_value(lua_State *L, int index) {
  int type = lua_type(L, index);
  switch (type) {
    case LUA_TNIL:
      emit_byte(L, type);
      return;
    case LUA_TBOOLEAN:
      emit_byte(L, type);
      emit_byte(L, lua_toboolean(L, index));
      return;
    case LUA_TNUMBER: {
      double d = (double)lua_tonumber(L, index);
      emit_byte(L, type);
      emit(L, &d, sizeof d);
      return;
    }
    case LUA_TSTRING: {
      size_t n;
      const char *s = lua_tolstring(L, index, &n);
      uint32_t n32 = (uint32_t)n;
      emit_byte(L, type);
      emit(L, &n32, sizeof n32);
      emit(L, s, n);
      return;
    }
    case LUA_TTABLE: {
      size_t count_at;
      uint32_t count;
      emit_byte(L, type);
      reserve(L, sizeof count);
      count_at = out.used;
      out.used += sizeof count;
      reserve_slots(L, 2);
      lua_pushnil(L); /* t nil */
      while (lua_next(L, index)) { /* t k v */
        int top = lua_gettop(L);
        walk_value(L, top - 1);
        walk_value(L, top);
        lua_pop(L, 1); /* t k */
      }
      count = (uint32_t)(out.used - count_at - sizeof count);
      memcpy(out.bytes + count_at, &count, sizeof count);
      return;
    }
    default:
      luaL_error(L, "vorlix_floor: cannot walk a %s", lua_typename(L, type));
  }
}

static int walk_call(lua_State *L) {
  luaL_checkany(L, 1);
  lua_settop(L, 1);
  out.used = 0;
  walk_value(L, 1);
  lua_pushlstring(L, out.bytes, out.used);
  return 1;
}

/* A whole-number key from 1 up, as an int; 0 for any other key. */
static int array_key(const char *p) {
  double k;
  memcpy(&k, p, sizeof k);
  if (k >= 1 && k <= INT_MAX && (double)(int)k == k) return (int)k;
  return 0;
}

/* Pushes the value at p; returns the byte after it. */
static const char *read_value(lua_State *L, const char *p) {
  int type = (unsigned char)*p++;
  switch (type) {
    case LUA_TNIL:
      lua_pushnil(L);
      return p;
    case LUA_TBOOLEAN:
      lua_pushboolean(L, *p);
      return p + 1;
    case LUA_TNUMBER: {
      double d;
      memcpy(&d, p, sizeof d);
      lua_pushnumber(L, (lua_Number)d);
      return p + sizeof d;
    }
    case LUA_TSTRING: {
      uint32_t n;
      memcpy(&n, p, sizeof n);
      p += sizeof n;
      lua_pushlstring(L, p, n);
      return p + n;
    }
    case LUA_TTABLE: {
      uint32_t count;
      const char *end;
      memcpy(&count, p, sizeof count);
      p += sizeof count;
      end = p + count;
      reserve_slots(L, 3);
      lua_createtable(L, 0, 0); /* t */
      while (p < end) {
        int i = (unsigned char)*p == LUA_TNUMBER ? array_key(p + 1) : 0;
        if (i) {
          p = read_value(L, p + 1 + sizeof(double)); /* t v */
          lua_rawseti(L, -2, i);
        } else {
          p = read_value(L, p);
          p = read_value(L, p); /* t k v */
          lua_rawset(L, -3);
        }
      }
      return p;
    }
    default:
      luaL_error(L, "vorlix_floor: not walk's bytes");
      return p;
  }
}

static int read_call(lua_State *L) {
  size_t n;
  const char *s = luaL_checklstring(L, 1, &n);
  luaL_argcheck(L, n > 0, 1, "empty");
  read_value(L, s);
  return 1;
}

/* Frees the buffer when the state closes: Lua unloads the library then,
 * and with it the only pointer to the buffer. */
static int release_buffer(lua_State *L) {
  (void)L;
  free(out.bytes);
  out.bytes = NULL;
  out.capacity = out.used = 0;
  return 0;
}

int luaopen_vorlix_floor(lua_State *L) {
  static const luaL_Reg functions[] = {{"walk", walk_call}, {"read", read_call}, {NULL, NULL}};
  lua_newtable(L);
  luaL_register(L, NULL, functions);
  /* A userdata whose finaliser frees the buffer, held by the registry for
   * the state's life. */
  lua_newuserdata(L, 1);
  lua_newtable(L);
  lua_pushcfunction(L, release_buffer);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  luaL_ref(L, LUA_REGISTRYINDEX);
  return 1;
}
