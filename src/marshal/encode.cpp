// Encoder: walks a Lua value depth first and writes the stream.
//
// Each table body, function body, upvalue table and hook record is built in
// a marshal_buffer of its own and then appended to its parent behind its
// 32-bit length. The walk runs under lua_pcall; the buffers live in the
// encoder record of the calling frame, which frees whatever is still
// allocated once the walk has ended, by return or by error.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "marshal/buffer.h"
#include "marshal/bytes.h"
#include "marshal/codec.h"
#include "marshal/errors.h"
#include "marshal/marshal.h"
#include "marshal/stream.h"

namespace {

// Stack of the walk (see encode_walk).
constexpr int ref_table = 3;     // the numbered values past the anchors, in order
constexpr int first_anchor = 5;  // slots that hold the first few numbered values

// The encoder knows a numbered value by its address (lua_topointer) and
// keeps the value itself on the Lua stack, so that it stays alive and its
// address cannot pass to another object during the walk: the first few in
// stack slots, with their addresses in the encoder, the rest in the
// reference table (a sequence), with their addresses in a hash table on the
// C heap. A small value then needs no Lua table and no C block for it.
constexpr int anchors = 8;

struct numbered {
  const void *at;       // null: a free slot of the hash table
  std::uint32_t index;  // reference index
};

// Buffers for the first levels live in the record itself; deeper levels in
// one block allocated when the walk first gets that deep.
constexpr int inline_levels = 16;

// Largest block that a level keeps between two of its pieces.
constexpr size_t kept_block = 4096;

// One buffer per nesting level is live at a time: level 0 holds the stream,
// level d the sub-stream being built at depth d. Trivially destructible, so
// that a Lua error may leave the frames that use it.
struct encoder {
  std::uint32_t counter;  // next reference index
  int anchored;           // numbered values kept in the anchor slots
  numbered anchored_at[anchors];
  numbered *known;        // hash table of all numbered values, once past the anchors
  size_t known_mask;      // its size - 1, a power of two minus one
  size_t known_count;
  int in_ref_table;       // values kept in the reference table
  int depth;              // sub-streams being built
  int used;               // levels whose buffer has been initialised
  marshal_buffer levels[inline_levels];
  marshal_buffer *deep_levels;  // levels inline_levels .. max_depth
};

// index is an absolute stack position.
void encode_value(lua_State *L, encoder &e, marshal_buffer *buffer, int index);

// Starts the buffer of nesting level d (free since its last piece was appended).
marshal_buffer *open_level(lua_State *L, encoder &e, int d) {
  marshal_buffer *buffer;
  if (d < inline_levels) {
    buffer = &e.levels[d];
  } else {
    if (!e.deep_levels) {
      void *block = buffer_scratch_alloc(sizeof(marshal_buffer) * (max_depth + 1 - inline_levels));
      if (!block) encode_error(L, "Out of memory!");
      e.deep_levels = static_cast<marshal_buffer *>(block);
    }
    buffer = &e.deep_levels[d - inline_levels];
  }
  if (d >= e.used) {
    e.used = d + 1;
    buffer->data = nullptr;
  }
  if (buffer->data) {
    buffer->length = 0;  // the block of this level's previous piece, kept by close_piece
  } else {
    buffer_init(L, buffer);
  }
  return buffer;
}

// Done with a piece: a small block stays with its level for the next piece
// there, which spares a malloc, a realloc and a free per table of a typical
// value; a large one is freed at once, so peak memory stays what it was.
void close_piece(marshal_buffer *piece) {
  if (piece->capacity > kept_block) buffer_free(piece);
}

// Frees every buffer still allocated and the block of deep levels.
void release(encoder &e) {
  for (int d = 0; d < e.used; d++) {
    buffer_free(d < inline_levels ? &e.levels[d] : &e.deep_levels[d - inline_levels]);
  }
  buffer_scratch_free(e.deep_levels);
  e.deep_levels = nullptr;
  buffer_scratch_free(e.known);
  e.known = nullptr;
  e.used = 0;
}

void put_byte(lua_State *L, marshal_buffer *buffer, std::uint8_t byte) {
  buffer_write(L, &byte, 1, buffer);
}

void check_length(lua_State *L, size_t n) {
  if (n > UINT32_MAX) encode_error(L, "buffer too long");
}

// An entry kind with a 32-bit field: a reference index or a length.
void put_kind(lua_State *L, marshal_buffer *buffer, std::uint8_t kind, std::uint32_t field) {
  char bytes[5];
  bytes[0] = static_cast<char>(kind);
  store_u32(bytes + 1, field);
  buffer_write(L, bytes, 5, buffer);
}

// Appends a finished sub-stream behind its length and frees its buffer.
void append_piece(lua_State *L, marshal_buffer *parent, marshal_buffer *piece) {
  check_length(L, piece->length);
  char length[4];
  store_u32(length, static_cast<std::uint32_t>(piece->length));
  buffer_write(L, length, 4, parent);
  buffer_write(L, piece->data, piece->length, parent);
  close_piece(piece);
}

void append_piece(lua_State *L, marshal_buffer *parent, std::uint8_t kind, marshal_buffer *piece) {
  put_byte(L, parent, kind);
  append_piece(L, parent, piece);
}

// The slot of address at in the hash table: its own, or the free one where
// it belongs.
numbered *known_slot(const encoder &e, const void *at) {
  auto h = reinterpret_cast<std::uintptr_t>(at);
  size_t i = static_cast<size_t>((h >> 3) * UINT64_C(0x9E3779B97F4A7C15) >> 32) & e.known_mask;
  while (e.known[i].at && e.known[i].at != at) i = (i + 1) & e.known_mask;
  return &e.known[i];
}

// Doubles the hash table (or makes its first one), keeping it at most half full.
void grow_known(lua_State *L, encoder &e) {
  size_t size = e.known ? (e.known_mask + 1) * 2 : 64;
  auto *grown = static_cast<numbered *>(buffer_scratch_alloc(size * sizeof(numbered)));
  if (!grown) encode_error(L, "Out of memory!");
  std::memset(grown, 0, size * sizeof(numbered));
  numbered *old = e.known;
  size_t old_size = old ? e.known_mask + 1 : 0;
  e.known = grown;
  e.known_mask = size - 1;
  for (size_t i = 0; i < old_size; i++) {
    if (old[i].at) *known_slot(e, old[i].at) = old[i];
  }
  buffer_scratch_free(old);
}

// Enters address at under ref, replacing an earlier index of the same value.
// Returns whether the address is new to the table.
bool know(lua_State *L, encoder &e, const void *at, std::uint32_t ref) {
  if (!e.known || (e.known_count + 1) * 2 > e.known_mask + 1) grow_known(L, e);
  numbered *slot = known_slot(e, at);
  bool is_new = slot->at == nullptr;
  if (is_new) e.known_count++;
  *slot = {at, ref};
  return is_new;
}

// The anchored entry of address at, or null.
numbered *anchored_slot(encoder &e, const void *at) {
  for (int i = 0; i < e.anchored; i++) {
    if (e.anchored_at[i].at == at) return &e.anchored_at[i];
  }
  return nullptr;
}

// The reference index of the value at index, or 0 when it has none.
std::uint32_t find_reference(lua_State *L, encoder &e, int index) {
  const void *at = lua_topointer(L, index);
  if (e.known) return known_slot(e, at)->index;  // 0 in a free slot
  numbered *anchored = anchored_slot(e, at);
  return anchored ? anchored->index : 0;
}

// Writes a reference entry when the value at index is already numbered.
bool put_reference(lua_State *L, encoder &e, marshal_buffer *buffer, int index) {
  std::uint32_t ref = find_reference(L, e, index);
  if (ref == 0) return false;
  put_kind(L, buffer, MARSHAL_REF, ref);
  return true;
}

// Records the value at index (an absolute position) under ref, and keeps it
// on the stack for the rest of the walk.
void record_reference(lua_State *L, encoder &e, int index, std::uint32_t ref) {
  const void *at = lua_topointer(L, index);
  if (!e.known) {
    if (numbered *anchored = anchored_slot(e, at)) {  // a constant at a later position
      anchored->index = ref;
      return;
    }
    if (e.anchored < anchors) {
      e.anchored_at[e.anchored] = {at, ref};
      lua_pushvalue(L, index);
      lua_replace(L, first_anchor + e.anchored);
      e.anchored++;
      return;
    }
    // Past the anchors: the hash table takes over, with the anchored values in it.
    for (int i = 0; i < e.anchored; i++) know(L, e, e.anchored_at[i].at, e.anchored_at[i].index);
    lua_createtable(L, 0, 0);
    lua_replace(L, ref_table);
  }
  if (know(L, e, at, ref)) {
    lua_pushvalue(L, index);
    lua_rawseti(L, ref_table, ++e.in_ref_table);
  }
}

// Gives the value at index the next reference index. Done before anything
// of the value's contents is written, so that a cycle back to it is written
// as a reference.
void number_value(lua_State *L, encoder &e, int index) {
  record_reference(L, e, index, e.counter++);
}

// Enters one more level of nesting and secures the stack it needs.
int descend(lua_State *L, encoder &e) {
  if (e.depth >= max_depth || !lua_checkstack(L, 4)) {
    encode_error(L, "nesting too deep (more than %d levels)", max_depth);
  }
  return ++e.depth;
}

// The pairs of the table at index, key entry before value entry, in
// traversal order.
void encode_pairs(lua_State *L, encoder &e, marshal_buffer *buffer, int index) {
  lua_pushnil(L);
  const int key = lua_gettop(L);
  while (lua_next(L, index)) {  /* ... k v */
    encode_value(L, e, buffer, key);
    encode_value(L, e, buffer, key + 1);
    lua_pop(L, 1);
  }
}

void encode_table_body(lua_State *L, encoder &e, marshal_buffer *buffer, int index) {
  number_value(L, e, index);
  int d = descend(L, e);
  marshal_buffer *body = open_level(L, e, d);
  encode_pairs(L, e, body, index);
  append_piece(L, buffer, MARSHAL_VAL, body);
  e.depth--;
}

// The hook path: the value at index has a __persist field, which is on top.
// The value is numbered before its hook runs, so the hook runs once however
// often the value is met, and a meeting inside its own record is a reference.
void encode_hooked(lua_State *L, encoder &e, marshal_buffer *buffer, int index) {
  number_value(L, e, index);
  int d = descend(L, e);
  lua_pushvalue(L, index);
  lua_call(L, 1, 1);  /* ... restore */
  if (lua_type(L, -1) != LUA_TFUNCTION) encode_error(L, "__persist must return a function");
  lua_createtable(L, 0, 0);
  lua_insert(L, -2);
  lua_rawseti(L, -2, 1);  /* ... record */
  marshal_buffer *record = open_level(L, e, d);
  encode_pairs(L, e, record, lua_gettop(L));
  append_piece(L, buffer, MARSHAL_HOOK, record);
  lua_pop(L, 1);
  e.depth--;
}

// The upvalue count of the Lua function at index; refuses a C function. Kept
// out of encode_function so that the lua_Debug record does not stay on the
// C stack while the upvalues are written.
__attribute__((noinline)) int lua_function_upvalues(lua_State *L, int index) {
  lua_Debug ar;
  lua_pushvalue(L, index);
  lua_getinfo(L, ">nuS", &ar);
  if (ar.what[0] == 'C') encode_error(L, "attempt to persist a C function '%s'", ar.name);
  return ar.nups;
}

void encode_function(lua_State *L, encoder &e, marshal_buffer *buffer, int index) {
  const int nups = lua_function_upvalues(L, index);
  number_value(L, e, index);

  int d = descend(L, e);
  marshal_buffer *body = open_level(L, e, d);
  lua_pushvalue(L, index);
  // buffer_write raises instead of returning a failure. PUC Lua lets that
  // error leave lua_dump; LuaJIT catches it inside lua_dump, returns non-zero
  // and leaves the error on top, so raise it again from here.
  if (lua_dump(L, buffer_write, body) != 0) lua_error(L);
  lua_pop(L, 1);
  append_piece(L, buffer, MARSHAL_VAL, body);

  // Upvalue i at position i; nil upvalues leave no pair.
  lua_createtable(L, 0, 0);
  for (int i = 1; i <= nups; i++) {
    lua_getupvalue(L, index, i);
    lua_rawseti(L, -2, i);
  }
  marshal_buffer *upvalues = open_level(L, e, d);
  encode_pairs(L, e, upvalues, lua_gettop(L));
  append_piece(L, buffer, upvalues);
  lua_pop(L, 1);
  e.depth--;
}

// Tables, functions, userdata and the types that cannot be written: the
// rare and heavy cases, kept out of encode_value so that its common path
// stays short.
__attribute__((noinline)) void encode_object(lua_State *L, encoder &e, marshal_buffer *buffer,
                                             int index, int type) {
  switch (type) {
    case LUA_TTABLE:
      put_byte(L, buffer, TAG_TABLE);
      if (put_reference(L, e, buffer, index)) break;
      if (luaL_getmetafield(L, index, "__persist")) {
        encode_hooked(L, e, buffer, index);
      } else {
        encode_table_body(L, e, buffer, index);
      }
      break;
    case LUA_TFUNCTION:
      put_byte(L, buffer, TAG_FUNCTION);
      if (!put_reference(L, e, buffer, index)) encode_function(L, e, buffer, index);
      break;
    case LUA_TUSERDATA:
      put_byte(L, buffer, TAG_USERDATA);
      if (put_reference(L, e, buffer, index)) break;
      if (!luaL_getmetafield(L, index, "__persist")) {
        encode_error(L, "attempt to encode userdata (no __persist hook)");
      }
      encode_hooked(L, e, buffer, index);
      break;
    default:
      encode_error(L, "invalid value type (%s)", lua_typename(L, type));
  }
}

void encode_value(lua_State *L, encoder &e, marshal_buffer *buffer, int index) {
  int type = lua_type(L, index);
  switch (type) {
    case LUA_TNIL:
      put_byte(L, buffer, TAG_NIL);
      break;
    case LUA_TBOOLEAN: {
      char bytes[2] = {TAG_BOOLEAN, static_cast<char>(lua_toboolean(L, index) ? 1 : 0)};
      buffer_write(L, bytes, 2, buffer);
      break;
    }
    case LUA_TNUMBER: {
      char bytes[9];
      bytes[0] = TAG_NUMBER;
      store_double(bytes + 1, lua_tonumber(L, index));
      buffer_write(L, bytes, 9, buffer);
      break;
    }
    case LUA_TSTRING: {
      // A string value (key or not) is read as it is: no conversion happens.
      size_t n;
      const char *s = lua_tolstring(L, index, &n);
      check_length(L, n);
      if (buffer->capacity - buffer->length < n + 5) buffer_grow(L, buffer, n + 5);
      char *out = buffer->data + buffer->length;
      out[0] = static_cast<char>(TAG_STRING);
      store_u32(out + 1, static_cast<std::uint32_t>(n));
      std::memcpy(out + 5, s, n);
      buffer->length += n + 5;
      break;
    }
    default:
      encode_object(L, e, buffer, index, type);
  }
}

// Run under lua_pcall with (value, constants, encoder). Returns the stream.
// Stack: 1 value, 2 constants, 3 reference table (nil until made), 4 the
// value again, 5.. the anchor slots, then the walk.
int encode_walk(lua_State *L) {
  encoder &e = *static_cast<encoder *>(lua_touserdata(L, 3));
  lua_pushnil(L);
  lua_replace(L, ref_table);
  lua_pushvalue(L, 1);
  if (!lua_checkstack(L, anchors + 8)) encode_error(L, "stack overflow");
  lua_settop(L, first_anchor + anchors - 1);

  // Constants take the indices 1..n by position; a value at several
  // positions is known by the highest. Only what can be written as a
  // reference needs an entry.
  auto n = static_cast<std::uint32_t>(lua_objlen(L, 2));
  for (std::uint32_t i = 1; i <= n; i++) {
    lua_rawgeti(L, 2, static_cast<int>(i));
    int type = lua_type(L, -1);
    if (type == LUA_TTABLE || type == LUA_TFUNCTION || type == LUA_TUSERDATA) {
      record_reference(L, e, lua_gettop(L), i);
    }
    lua_pop(L, 1);
  }
  e.counter = n + 1;

  marshal_buffer *stream = open_level(L, e, 0);
  put_byte(L, stream, MARSHAL_MAGIC);
  encode_value(L, e, stream, 4);
  lua_pushlstring(L, stream->data, stream->length);
  return 1;
}

}  // namespace

void encode_error(lua_State *L, const char *fmt, ...) {
  luaL_where(L, 2);
  va_list args;
  va_start(args, fmt);
  lua_pushvfstring(L, fmt, args);
  va_end(args);
  lua_concat(L, 2);
  lua_error(L);
  std::abort();  // lua_error does not return
}

void encode_stream(lua_State *L) {
  if (lua_gettop(L) == 0) lua_pushnil(L);
  switch (lua_type(L, 2)) {
    case LUA_TNONE:  // no constants, as with nil
    case LUA_TNIL:
    case LUA_TTABLE:
      break;
    default:
      luaL_error(L, "bad argument #2 to encode (expected table)");
  }
  lua_settop(L, 2);

  encoder e;
  e.anchored = 0;
  e.known = nullptr;
  e.known_mask = 0;
  e.known_count = 0;
  e.in_ref_table = 0;
  e.depth = 0;
  e.used = 0;
  e.deep_levels = nullptr;
  lua_pushcfunction(L, encode_walk);
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_pushlightuserdata(L, &e);
  int status = lua_pcall(L, 3, 1, 0);
  release(e);
  if (status != 0) lua_error(L);  // the walk's error, unchanged
}

int marshal_encode(lua_State *L) {
  encode_stream(L);
  return 1;
}
