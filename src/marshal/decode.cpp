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
#include "marshal/marshal.h"
#include "marshal/stream.h"

namespace {

// Stack of a decoding call: 1 the stream, 2 the constants, 3 the reference
// table (nil until needed), 4.. the anchor slots. The stream stays at 1, so
// pointers into its bytes stay valid.
constexpr int constants_slot = 2;
constexpr int ref_table = 3;
constexpr int first_anchor = 4;

// The first values rebuilt from the stream are kept in stack slots, so a
// small value needs no reference table; the later ones go into the table.
constexpr std::uint32_t anchors = 8;

struct decoder {
  std::uint32_t next;       // next reference index
  std::uint32_t constants;  // indices 1..constants name the constants
  bool has_ref_table;
  int depth;                // sub-streams being read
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

std::uint32_t take_u32(lua_State *L, window &w) { return load_u32(take(L, w, 4)); }

// A length-prefixed sub-stream, checked against the window that holds it.
window take_window(lua_State *L, window &w) {
  std::uint32_t n = take_u32(L, w);
  const char *start = take(L, w, n);
  return {start, start + n};
}

// The constants hold indices 1..n; the values rebuilt from the stream
// follow in the anchor slots and then in the reference table from its
// position 1 on.
void push_reference(lua_State *L, const decoder &d, std::uint32_t index) {
  if (index == 0) {
    lua_pushnil(L);
  } else if (index <= d.constants) {
    lua_rawgeti(L, constants_slot, static_cast<int>(index));
  } else if (index - d.constants <= anchors) {
    lua_pushvalue(L, first_anchor + static_cast<int>(index - d.constants - 1));
  } else if (d.has_ref_table) {
    lua_rawgeti(L, ref_table, static_cast<int>(index - d.constants - anchors));
  } else {
    lua_pushnil(L);  // nothing was entered that far
  }
}

// Stores the value on top under index, popping it.
void store_reference(lua_State *L, decoder &d, std::uint32_t index) {
  std::uint32_t position = index - d.constants;
  if (position <= anchors) {
    lua_replace(L, first_anchor + static_cast<int>(position - 1));
    return;
  }
  if (!d.has_ref_table) {
    lua_createtable(L, 0, 0);
    lua_replace(L, ref_table);
    d.has_ref_table = true;
  }
  lua_rawseti(L, ref_table, static_cast<int>(position - anchors));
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
  if (left >= 9 && static_cast<std::uint8_t>(*p) == TAG_NUMBER) {
    lua_pushnumber(L, load_double(p + 1));
    w.cursor = p + 9;
    return true;
  }
  if (left >= 5 && static_cast<std::uint8_t>(*p) == TAG_STRING) {
    std::uint32_t n = load_u32(p + 1);
    if (n > left - 5) return false;
    lua_pushlstring(L, p + 5, n);
    w.cursor = p + 5 + n;
    return true;
  }
  if (left >= 2 && static_cast<std::uint8_t>(*p) == TAG_BOOLEAN) {
    lua_pushboolean(L, p[1] != 0);
    w.cursor = p + 2;
    return true;
  }
  return false;
}

// Reads the pairs of a sub-stream into the table on top.
void decode_pairs(lua_State *L, decoder &d, window w) {
  if (d.depth >= max_depth || !lua_checkstack(L, 4)) {
    luaL_error(L, "nesting too deep (more than %d levels)", max_depth);
  }
  d.depth++;
  while (w.cursor < w.end) {
    // The table is new and has no metatable, so raw stores are assignments.
    // A key that is a whole number in int range (the usual array index) is
    // stored with lua_rawseti, without pushing the key; -0.0 is left to the
    // general path, which keeps the key as it was written.
    if (w.end - w.cursor >= 9 && static_cast<std::uint8_t>(*w.cursor) == TAG_NUMBER) {
      double key = load_double(w.cursor + 1);
      if (key >= INT_MIN && key <= INT_MAX && key == static_cast<int>(key) &&
          !(key == 0 && std::signbit(key))) {
        w.cursor += 9;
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

void decode_function(lua_State *L, decoder &d, window &w) {
  window body = take_window(L, w);
  auto n = static_cast<size_t>(body.end - body.cursor);
  marshal_buffer source = {n, 0, n, const_cast<char *>(body.cursor)};
  int status = lua_load(L, chunk_reader, &source, "=marshal");
  if (status == LUA_ERRSYNTAX) luaL_error(L, "%s", lua_tostring(L, -1));
  if (status != 0) lua_error(L);
  enter(L, d);

  lua_createtable(L, 0, 0);  /* f upvalues */
  decode_pairs(L, d, take_window(L, w));
  for (int i = 1;; i++) {
    lua_rawgeti(L, -1, i);
    if (!lua_setupvalue(L, -3, i)) {
      lua_pop(L, 1);
      break;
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

void decode_value(lua_State *L, decoder &d, window &w) {
  switch (take_byte(L, w)) {
    case TAG_NIL:
    case TAG_THREAD:
      lua_pushnil(L);
      break;
    case TAG_BOOLEAN:
      lua_pushboolean(L, take_byte(L, w) != 0);
      break;
    case TAG_NUMBER:
      lua_pushnumber(L, load_double(take(L, w, 8)));
      break;
    case TAG_STRING: {
      std::uint32_t n = take_u32(L, w);
      lua_pushlstring(L, take(L, w, n), n);
      break;
    }
    case TAG_TABLE:
      switch (take_byte(L, w)) {
        case MARSHAL_REF:
          push_reference(L, d, take_u32(L, w));
          break;
        case MARSHAL_VAL: {
          window body = take_window(L, w);
          lua_createtable(L, 0, 0);
          enter(L, d);  // before the body, so that cycles close
          decode_pairs(L, d, body);
          break;
        }
        case MARSHAL_HOOK:
          decode_hooked(L, d, w);
          break;
        default:
          luaL_error(L, "bad encoded data");
      }
      break;
    case TAG_FUNCTION:
      if (take_byte(L, w) == MARSHAL_REF) {
        push_reference(L, d, take_u32(L, w));
      } else {
        decode_function(L, d, w);
      }
      break;
    case TAG_USERDATA:
      switch (take_byte(L, w)) {
        case MARSHAL_REF:
          push_reference(L, d, take_u32(L, w));
          break;
        case MARSHAL_HOOK:
          decode_hooked(L, d, w);
          break;
        default:
          lua_pushnil(L);  // nothing of the entry follows its kind byte
      }
      break;
    default:
      luaL_error(L, "bad code");
  }
}

}  // namespace

void decode_stream(lua_State *L) {
  size_t length;
  const char *stream = lua_tolstring(L, 1, &length);
  lua_settop(L, first_anchor + anchors - 1);  // no reference table yet, empty anchors
  decoder d;
  d.constants = static_cast<std::uint32_t>(lua_objlen(L, constants_slot));
  d.next = d.constants + 1;
  d.has_ref_table = false;
  d.depth = 0;
  window w = {stream + 1, stream + length};
  decode_value(L, d, w);  // bytes after the first entry are not read
}

int marshal_decode(lua_State *L) {
  size_t length;
  const char *stream = luaL_checklstring(L, 1, &length);
  if (length == 0) luaL_error(L, "bad header");
  if (static_cast<std::uint8_t>(stream[0]) != MARSHAL_MAGIC) luaL_error(L, "bad magic");
  int type = lua_type(L, 2);
  if (type != LUA_TNONE && type != LUA_TNIL && type != LUA_TTABLE) {
    luaL_error(L, "bad argument #2 to decode (expected table)");
  }
  decode_stream(L);
  return 1;
}

int marshal_clone(lua_State *L) {
  encode_stream(L);  /* value constants stream */
  lua_replace(L, 1);
  decode_stream(L);
  return 1;
}
