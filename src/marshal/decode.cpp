// Decoder and clone: rebuilds a value from a stream, read in place.
//
// Every read is checked against its window (the stream after its marker, or
// the sub-stream that holds the read) before it is made: by take(), which
// raises "bad code" when the window is too short, or, for the common small
// entries of a table body, by decode_scalar's one check of the whole entry.
// The decoder allocates no C memory, so its errors may leave the call
// directly.
#include <climits>
#include <cmath>
#include <cstdint>

#include "marshal/buffer.h"
#include "marshal/bytes.h"
#include "marshal/codec.h"
#include "marshal/frame.h"
#include "marshal/marshal.h"
#include "marshal/nesting.h"
#include "marshal/stream.h"

namespace {

using namespace decode_frame;

// Lua stack that reading one sub-stream reserves: above the table it fills,
// a key, a value being rebuilt, entering that value (a copy, and the table
// of rebuilt values when it is made), or an error's position and message
// above the key and value.
constexpr int pairs_slots = 4;

struct decoder {
  std::uint32_t next;       // next reference index
  std::uint32_t constants;  // indices 1..constants name the constants
  bool has_rebuilt;         // the table of rebuilt values exists
  int depth;                // sub-streams being read
  const char *stack_floor;  // see nesting.h
};

// A span of the stream: [cursor, end).
struct window {
  const char *cursor;
  const char *end;
};

const char *take(lua_State *L, window &w, size_t n) {
  if (n > static_cast<size_t>(w.end - w.cursor)) luaL_error(L, "bad code");
  const char *bytes = w.cursor;
  w.cursor += n;
  return bytes;
}

std::uint8_t take_byte(lua_State *L, window &w) {
  return static_cast<std::uint8_t>(*take(L, w, 1));
}

std::uint32_t take_u32(lua_State *L, window &w) { return load_u32(take(L, w, u32_size)); }

// A length-prefixed sub-stream, checked against the window that holds it.
window take_window(lua_State *L, window &w) {
  std::uint32_t n = take_u32(L, w);
  const char *start = take(L, w, n);
  return {start, start + n};
}

// The constants hold indices 1..n; the values rebuilt from the stream
// follow in the anchor slots and then in the table of rebuilt values from
// its position 1 on.
void push_reference(lua_State *L, const decoder &d, std::uint32_t index) {
  if (index == 0) {
    lua_pushnil(L);
  } else if (index <= d.constants) {
    lua_rawgeti(L, constants, static_cast<int>(index));
  } else if (index - d.constants <= anchor_slots) {
    lua_pushvalue(L, first_anchor + static_cast<int>(index - d.constants - 1));
  } else if (d.has_rebuilt) {
    lua_rawgeti(L, rebuilt, static_cast<int>(index - d.constants - anchor_slots));
  } else {
    lua_pushnil(L);  // nothing was entered that far
  }
}

// Stores the value on top under index, popping it.
void store_reference(lua_State *L, decoder &d, std::uint32_t index) {
  std::uint32_t position = index - d.constants;
  if (position <= anchor_slots) {
    lua_replace(L, first_anchor + static_cast<int>(position - 1));
    return;
  }
  if (!d.has_rebuilt) {
    lua_createtable(L, 0, 0);
    lua_replace(L, rebuilt);
    d.has_rebuilt = true;
  }
  lua_rawseti(L, rebuilt, static_cast<int>(position - anchor_slots));
}

// Enters the value on top under the next reference index.
void enter(lua_State *L, decoder &d) {
  lua_pushvalue(L, -1);
  store_reference(L, d, d.next++);
}

void decode_value(lua_State *L, decoder &d, window &w);

// The common entries, read with one bounds check: pushes a number, a
// boolean or a string that the window holds whole and returns true; leaves
// anything else, a short window included, to decode_value.
inline bool decode_scalar(lua_State *L, window &w) {
  const char *p = w.cursor;
  const auto left = static_cast<size_t>(w.end - p);
  if (left >= number_entry && static_cast<std::uint8_t>(*p) == TAG_NUMBER) {
    lua_pushnumber(L, load_double(p + tag_size));
    w.cursor = p + number_entry;
    return true;
  }
  if (left >= string_head && static_cast<std::uint8_t>(*p) == TAG_STRING) {
    std::uint32_t n = load_u32(p + tag_size);
    if (n > left - string_head) return false;
    lua_pushlstring(L, p + string_head, n);
    w.cursor = p + string_head + n;
    return true;
  }
  if (left >= boolean_entry && static_cast<std::uint8_t>(*p) == TAG_BOOLEAN) {
    lua_pushboolean(L, p[tag_size] != 0);
    w.cursor = p + boolean_entry;
    return true;
  }
  return false;
}

// Reads the pairs of a sub-stream into the table on top.
void decode_pairs(lua_State *L, decoder &d, window w) {
  if (d.depth >= max_depth) luaL_error(L, "nesting too deep (more than %d levels)", max_depth);
  if (below_c_stack_floor(d.stack_floor)) luaL_error(L, "nesting too deep (C stack exhausted)");
  if (!lua_checkstack(L, pairs_slots)) luaL_error(L, "nesting too deep (Lua stack exhausted)");
  d.depth++;
  while (w.cursor < w.end) {
    // The table is new and has no metatable, so raw stores are assignments.
    // A key that is a whole number in int range (the usual array index) is
    // stored with lua_rawseti, without pushing the key; -0.0 is left to the
    // general path, which keeps the key as it was written.
    if (static_cast<size_t>(w.end - w.cursor) >= number_entry &&
        static_cast<std::uint8_t>(*w.cursor) == TAG_NUMBER) {
      double key = load_double(w.cursor + tag_size);
      if (key >= INT_MIN && key <= INT_MAX && key == static_cast<int>(key) &&
          !(key == 0 && std::signbit(key))) {
        w.cursor += number_entry;
        if (!decode_scalar(L, w)) decode_value(L, d, w);  /* t v */
        lua_rawseti(L, -2, static_cast<int>(key));
        continue;
      }
    }
    if (!decode_scalar(L, w)) decode_value(L, d, w);
    if (!decode_scalar(L, w)) decode_value(L, d, w);  /* t k v */
    lua_rawset(L, -3);
  }
  d.depth--;
}

// Hands the whole function body to lua_load in one piece.
const char *chunk_reader(lua_State *, void *ud, size_t *size) {
  marshal_buffer *source = static_cast<marshal_buffer *>(ud);
  if (source->read_pos >= source->length) {
    *size = 0;
    return nullptr;
  }
  source->read_pos = source->length;
  *size = source->length;
  return source->data;
}

// The upvalue count of the function on top. Kept out of decode_function so
// that the lua_Debug record does not stay on the C stack while the upvalue
// table is read.
__attribute__((noinline)) int upvalue_count(lua_State *L) {
  lua_Debug ar;
  lua_pushvalue(L, -1);
  lua_getinfo(L, ">u", &ar);
  return ar.nups;
}

void decode_function(lua_State *L, decoder &d, window &w) {
  window body = take_window(L, w);
  auto n = static_cast<size_t>(body.end - body.cursor);
  marshal_buffer source = {n, 0, n, const_cast<char *>(body.cursor)};
  int status = lua_load(L, chunk_reader, &source, "=marshal");
  if (status == LUA_ERRSYNTAX) luaL_error(L, "%s", lua_tostring(L, -1));
  if (status != 0) lua_error(L);
  enter(L, d);
  const int nups = upvalue_count(L);

  lua_createtable(L, 0, 0);  /* f upvalues */
  decode_pairs(L, d, take_window(L, w));
  for (int i = 1; i <= nups; i++) {
    lua_rawgeti(L, -1, i);  /* f upvalues v */
    // PUC Lua sets no upvalue of a function whose debug information was
    // stripped; one that the stream holds must not be dropped silently.
    if (!lua_setupvalue(L, -3, i)) {
      if (!lua_isnil(L, -1)) {
        luaL_error(L, "cannot set upvalue %d of a function without debug information (stripped bytecode)", i);
      }
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
}

// A hooked table or userdata. Its index is reserved before the record is
// read, as the encoder numbered it before running the hook; the restored
// value is stored there once the restore function has returned.
void decode_hooked(lua_State *L, decoder &d, window &w) {
  window record = take_window(L, w);
  std::uint32_t index = d.next++;
  lua_createtable(L, 0, 0);
  decode_pairs(L, d, record);
  lua_rawgeti(L, -1, 1);
  lua_remove(L, -2);
  lua_call(L, 0, 1);
  lua_pushvalue(L, -1);
  store_reference(L, d, index);
}

// A table, function or userdata entry: its kind, then what the kind says.
void decode_object(lua_State *L, decoder &d, window &w, std::uint8_t tag) {
  std::uint8_t kind = take_byte(L, w);
  if (kind == MARSHAL_REF) {  // any type tag: whatever the index names
    push_reference(L, d, take_u32(L, w));
    return;
  }
  switch (tag) {
    case TAG_TABLE:
      if (kind == MARSHAL_VAL) {
        window body = take_window(L, w);
        lua_createtable(L, 0, 0);
        enter(L, d);  // before the body, so that cycles close
        decode_pairs(L, d, body);
      } else if (kind == MARSHAL_HOOK) {
        decode_hooked(L, d, w);
      } else {
        luaL_error(L, "bad encoded data");
      }
      break;
    case TAG_FUNCTION:
      decode_function(L, d, w);  // every kind but a reference is a body
      break;
    default:  // TAG_USERDATA
      if (kind == MARSHAL_HOOK) {
        decode_hooked(L, d, w);
      } else {
        lua_pushnil(L);  // nothing of the entry follows its kind byte
      }
  }
}

void decode_value(lua_State *L, decoder &d, window &w) {
  std::uint8_t tag = take_byte(L, w);
  switch (tag) {
    case TAG_NIL:
    case TAG_THREAD:
      lua_pushnil(L);
      break;
    case TAG_BOOLEAN:
      lua_pushboolean(L, take_byte(L, w) != 0);
      break;
    case TAG_NUMBER:
      lua_pushnumber(L, load_double(take(L, w, number_size)));
      break;
    case TAG_STRING: {
      std::uint32_t n = take_u32(L, w);
      lua_pushlstring(L, take(L, w, n), n);
      break;
    }
    case TAG_TABLE:
    case TAG_FUNCTION:
    case TAG_USERDATA:
      decode_object(L, d, w, tag);
      break;
    default:
      luaL_error(L, "bad code");
  }
}

}  // namespace

void decode_stream(lua_State *L) {
  size_t length;
  const char *bytes = lua_tolstring(L, stream, &length);
  // Arguments past the constants go; the slots above them start empty.
  lua_settop(L, constants);
  lua_settop(L, top);
  decoder d;
  d.constants = static_cast<std::uint32_t>(lua_objlen(L, constants));
  d.next = d.constants + 1;
  d.has_rebuilt = false;
  d.depth = 0;
  d.stack_floor = c_stack_floor();
  if (d.constants > 0) {
    // What the constants table holds at positions 1..n as the call starts:
    // a restore function that changes it changes nothing of this call. The
    // copy is made by a traversal and not presized, so that its memory and
    // time follow the values present, not #constants (a border far above
    // them: 121 values and a length of 37 million took 576 MiB presized).
    if (!lua_checkstack(L, 5)) luaL_error(L, "stack overflow");
    lua_createtable(L, 0, 0);
    lua_pushnil(L);  /* copy nil */
    while (lua_next(L, constants)) {  /* copy k v */
      if (lua_type(L, -2) == LUA_TNUMBER) {
        const lua_Number k = lua_tonumber(L, -2);
        if (k >= 1 && k <= d.constants && k == static_cast<lua_Number>(static_cast<std::uint32_t>(k))) {
          lua_pushvalue(L, -2);
          lua_insert(L, -2);  /* copy k k v */
          lua_rawset(L, -4);  /* copy k */
          continue;
        }
      }
      lua_pop(L, 1);  /* copy k */
    }
    lua_replace(L, constants);
  }
  window w = {bytes + 1, bytes + length};
  decode_value(L, d, w);  // bytes after the first entry are not read
}

int marshal_decode(lua_State *L) {
  size_t length;
  const char *bytes = luaL_checklstring(L, stream, &length);
  if (length == 0) luaL_error(L, "bad header");
  if (static_cast<std::uint8_t>(bytes[0]) != MARSHAL_MAGIC) luaL_error(L, "bad magic");
  int type = lua_type(L, constants);
  if (type != LUA_TNONE && type != LUA_TNIL && type != LUA_TTABLE) {
    luaL_error(L, "bad argument #2 to decode (expected table)");
  }
  decode_stream(L);
  return 1;
}

int marshal_clone(lua_State *L) {
  encode_stream(L);  /* value constants stream */
  lua_replace(L, stream);
  decode_stream(L);
  return 1;
}
