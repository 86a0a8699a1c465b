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
#include <type_traits>

#include "marshal/errors.h"
#include "marshal/buffer.h"
#include "marshal/call.h"
#include "marshal/bytes.h"
#include "marshal/codec.h"
#include "marshal/frame.h"
#include "marshal/marshal.h"
#include "marshal/nesting.h"
#include "marshal/stream.h"

namespace {

using namespace decode_frame;

// Lua stack that reading one sub-stream reserves: above the table it fills,
// a key, a value being rebuilt, entering that value (a copy, and a group of
// rebuilt values while it is selected), or an error's position and message
// above the key and value.
constexpr int pairs_slots = 4;

struct level;

// Whether the values past always_kept are kept (see keeps_value).
enum class rebuilt_use : std::uint8_t { undecided, kept, unnamed };

struct decoder {
  const char *bytes;        // the stream's, at the stream slot
  std::uint32_t next;       // next reference index
  std::uint32_t constants;  // indices 1..constants name the constants
  bool has_rebuilt;         // the table of rebuilt values exists
  rebuilt_use rebuilt_values;  // whether the values past always_kept are kept
  std::uint32_t group_number;  // the group in the group slot, or 0
  int depth;                // sub-streams being read
  const char *stack_floor;  // see nesting.h
  // The walk state of the levels being read (see decode_value).
  level *levels;            // levels 1..depth at [0, depth)
  int capacity;             // levels that the store holds
  int store;                // stack position of the call object that holds them, or 0
  call_object *head;        // that object, when there is one
  std::uint64_t serial;     // the call it runs, as numbered when it was taken
  std::uint64_t call_serial;  // this call's number (see nested_call)
  int root;                 // stack position of the value being rebuilt
};

// A span of the stream: [cursor, end).
struct window {
  const char *cursor;
  const char *end;
};

// What a level's sub-stream fills, and so what is done when it is read.
enum class piece : std::uint8_t { table, function_upvalues, hook_record };

// What the entry being read in a level below the current one is.
enum class pending : std::uint8_t { key, value, indexed_value };

// One level of the walk: a sub-stream being read into the table on top of
// the stack when the level is current.
struct level {
  window w;
  std::uint32_t index;  // function: its upvalue count; hook record: the reserved reference index
  int array_key;        // indexed_value: the whole-number key the value goes under
  piece kind;
  pending below;
};

// Every record that a Lua error can unwind over: nothing runs as it goes.
static_assert(std::is_trivially_destructible_v<decoder> && std::is_trivially_destructible_v<level> &&
                  std::is_trivially_destructible_v<window>,
              "an error may leave the walk at any point");

// Levels kept in the frame of decode_value; deeper walks move them all to
// a store of levels that the collector frees, so that an error still leaves
// the call with nothing to release.
constexpr int frame_levels = 8;
constexpr int kept_levels = 2000;  // the first store, which the Lua state keeps; then max_depth

const char *take(lua_State *L, window &w, size_t n) {
  if (n > static_cast<size_t>(w.end - w.cursor)) marshal_error(L, "bad code");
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
// follow in the anchor slots and then, from position 1 past them, in groups
// of group_values: the table of rebuilt values holds the groups, and the
// group slot the last one entered. A group's array is below 1 KiB, so
// entering a value never asks the allocator for a large block, whatever
// the count of values (see docs/performance.md).
constexpr std::uint32_t group_values = 32;

void push_reference(lua_State *L, const decoder &d, std::uint32_t index) {
  if (index == 0) {
    lua_pushnil(L);
  } else if (index <= d.constants) {
    lua_rawgeti(L, constants, static_cast<int>(index));
  } else if (index - d.constants <= anchor_slots) {
    lua_pushvalue(L, first_anchor + static_cast<int>(index - d.constants - 1));
  } else {
    const std::uint32_t position = index - d.constants - anchor_slots;
    const std::uint32_t number = (position - 1) / group_values + 1;
    const int slot = static_cast<int>((position - 1) % group_values + 1);
    if (number == d.group_number) {
      lua_rawgeti(L, group, slot);
    } else if (d.has_rebuilt) {
      lua_rawgeti(L, rebuilt, static_cast<int>(number));
      if (lua_istable(L, -1)) {
        lua_rawgeti(L, -1, slot);
        lua_remove(L, -2);
      }  // else nil: nothing was entered that far
    } else {
      lua_pushnil(L);  // nothing was entered that far
    }
  }
}

// The group that holds position, made (presized: it is the decoder's own)
// if it does not exist yet, becomes the group slot's. Out of line: once
// every group_values values.
__attribute__((noinline)) void select_group(lua_State *L, decoder &d, std::uint32_t position) {
  const std::uint32_t number = (position - 1) / group_values + 1;
  if (!d.has_rebuilt) {
    lua_createtable(L, 0, 0);
    lua_replace(L, rebuilt);
    d.has_rebuilt = true;
  }
  lua_rawgeti(L, rebuilt, static_cast<int>(number));
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_createtable(L, static_cast<int>(group_values), 0);
    lua_replace(L, group);
    lua_pushvalue(L, group);
    lua_rawseti(L, rebuilt, static_cast<int>(number));
  } else {
    lua_replace(L, group);
  }
  d.group_number = number;
}

// Stores the value on top under index, popping it; one slot above the
// value while it selects a group.
void store_reference(lua_State *L, decoder &d, std::uint32_t index) {
  std::uint32_t position = index - d.constants;
  if (position <= anchor_slots) {
    lua_replace(L, first_anchor + static_cast<int>(position - 1));
    return;
  }
  position -= anchor_slots;
  if ((position - 1) / group_values + 1 != d.group_number) select_group(L, d, position);
  lua_rawseti(L, group, static_cast<int>((position - 1) % group_values + 1));
}

// The entry at p, a table, function or userdata (its tag read) that ends
// by limit: moves p past its head, and for a function past its body to its
// upvalue entries, so that what its level reads follows. Returns the end of
// its entries, p itself for an entry that has none (a userdata without a
// hook record), or null where the entry is a reference to an index above
// last or is not one that the decoder reads.
inline const char *enter_head(const char *&p, const char *limit, std::uint8_t tag, std::uint32_t last) {
  const auto left = static_cast<size_t>(limit - p);
  if (left < tag_size + kind_size) return nullptr;
  const auto kind = static_cast<std::uint8_t>(p[tag_size]);
  if (tag == TAG_USERDATA && kind != MARSHAL_REF && kind != MARSHAL_HOOK) {
    p += tag_size + kind_size;
    return p;
  }
  if (left < tag_size + kind_head) return nullptr;
  std::uint32_t n = load_u32(p + tag_size + kind_size);
  if (kind == MARSHAL_REF) {
    if (n > last) return nullptr;
    p += tag_size + kind_head;
    return p;
  }
  if (tag == TAG_TABLE && kind != MARSHAL_VAL && kind != MARSHAL_HOOK) return nullptr;
  if (n > left - tag_size - kind_head) return nullptr;
  p += tag_size + kind_head;
  if (tag == TAG_FUNCTION) {  // the body, then the length of the upvalue entries
    p += n;
    if (static_cast<size_t>(limit - p) < u32_size) return nullptr;
    n = load_u32(p);
    p += u32_size;
    if (n > static_cast<size_t>(limit - p)) return nullptr;
  }
  return p + n;
}

// Whether an entry of the value at p (the stream's first entry; the stream
// ends at end) is a reference to an index above last; also true where an
// entry is not one that the decoder reads, so that its own checks decide
// what it is. The entries are read in stream order, each head once, from
// the value's head to its end: a table's or hook record's entries follow
// its head, and a function's upvalue entries its body, so that the entries
// of every level follow one another as the decoder meets them. A decode
// that succeeds reads no entry that straddles the end of its level's
// sub-stream (its checks raise "bad code" there): every entry it reads is
// one that is read here, and it meets no reference above last that this
// did not see.
__attribute__((noinline)) bool names_above(const char *p, const char *end, std::uint32_t last) {
  if (p >= end) return true;
  const auto root = static_cast<std::uint8_t>(*p);
  if (root != TAG_TABLE && root != TAG_FUNCTION && root != TAG_USERDATA) return false;  // a plain value
  const char *limit = enter_head(p, end, root, last);
  if (!limit) return true;
  while (p < limit) {
    const auto tag = static_cast<std::uint8_t>(*p);
    const auto left = static_cast<size_t>(limit - p);
    switch (tag) {
      case TAG_NUMBER:
        if (left < number_entry) return true;
        p += number_entry;
        // Runs of numbers (an array's keys and values) in a loop of their own.
        while (static_cast<size_t>(limit - p) >= number_entry && static_cast<std::uint8_t>(*p) == TAG_NUMBER) {
          p += number_entry;
        }
        break;
      case TAG_STRING: {
        if (left < string_head) return true;
        const std::uint32_t n = load_u32(p + tag_size);
        if (n > left - string_head) return true;
        p += string_head + n;
        break;
      }
      case TAG_TABLE:
      case TAG_FUNCTION:
      case TAG_USERDATA:
        if (!enter_head(p, limit, tag, last)) return true;
        break;
      case TAG_BOOLEAN:
        if (left < boolean_entry) return true;
        p += boolean_entry;
        break;
      case TAG_NIL:
      case TAG_THREAD:
        p += tag_size;
        break;
      default:
        return true;
    }
  }
  return false;
}

// Values that are always kept: the anchors' and the first groups' past
// them. A value with more is where the stream may be read for references
// (see keeps_value): a small value pays no scan, and a large one has paid
// for these groups alone.
constexpr std::uint32_t always_kept = anchor_slots + 8 * group_values;

// The scan runs once the values entered are at least one in scan_span
// bytes of the stream read: a stream of fewer values for its bytes (long
// strings between them, say) keeps them, as its scan would cost more than
// storing them.
constexpr std::uint64_t scan_span = 256;

// Whether the value of index, entered with the stream read up to `read`, is
// kept for the references that may name it. Past always_kept, once the
// values entered reach one in scan_span bytes read, only where an entry of
// the stream names an index past always_kept: a scan of the stream decides
// that when the first such value is entered (or restored: a hook record's
// index is reserved first). Without such an entry no value past always_kept
// is read back, and none is kept from then on, which saves its store and
// the groups that would hold it (and the collector's work on them).
inline bool keeps_value(lua_State *L, decoder &d, std::uint32_t index, const char *read) {
  const std::uint32_t position = index - d.constants;
  if (position <= always_kept) return true;
  if (d.rebuilt_values == rebuilt_use::undecided) {
    if (static_cast<std::uint64_t>(read - d.bytes) >= position * scan_span) return true;
    size_t length = 0;
    const char *bytes = lua_type(L, stream) == LUA_TSTRING ? lua_tolstring(L, stream, &length) : nullptr;
    if (bytes != d.bytes) marshal_error(L, "marshal call state lost");  // its first entry holds the value
    d.rebuilt_values = names_above(bytes + 1, bytes + length, d.constants + always_kept)
                           ? rebuilt_use::kept : rebuilt_use::unnamed;
  }
  return d.rebuilt_values == rebuilt_use::kept;
}

// Enters the value on top under the next reference index; the stream is
// read up to `read`.
__attribute__((always_inline)) inline void enter(lua_State *L, decoder &d, const char *read) {
  const std::uint32_t index = d.next++;
  if (!keeps_value(L, d, index, read)) return;
  lua_pushvalue(L, -1);
  store_reference(L, d, index);
}

// The common entries, read with one bounds check: pushes a number, a
// boolean or a string that the window holds whole and returns true; leaves
// anything else, a short window included, to decode_entry.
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

// A store of levels: a call object of the decoder's kind (see call.h), its
// levels after its head. The Lua state keeps one of kept_levels levels from
// call to call, which a walk past its frame's levels takes, and gives back
// as it ends or moves to a store of max_depth levels, which is its own: a
// deep walk then takes no allocation (see docs/performance.md).
struct alignas(level) store_head {
  call_object object;
};

constexpr size_t store_bytes(int capacity) {
  return sizeof(store_head) + sizeof(level) * static_cast<size_t>(capacity);
}

level *store_levels_of(call_object *head) {
  return reinterpret_cast<level *>(reinterpret_cast<store_head *>(head) + 1);
}

// A larger store for the walk's levels, put where the old one stood (or,
// the first time, below the value being rebuilt: the walk reaches its tables
// only from the top, so moving them up one slot changes nothing), of the
// capacity given or the next size: kept_levels, max_depth. The kept store,
// once its levels have moved to a larger one, is idle again.
__attribute__((noinline)) void grow_store(lua_State *L, decoder &d, int capacity = 0) {
  if (!capacity) capacity = d.capacity < kept_levels ? kept_levels : max_depth;
  call_object *head;
  if (!d.store) {
    lua_pushnil(L);
    lua_insert(L, d.store = d.root);
  }
  if (capacity == kept_levels) {
    bool reset;
    head = call_take(L, call_kind::decoder, store_bytes(kept_levels), d.store, d.call_serial, &reset, call_cache);
    lua_pop(L, 1);  /* its table of blocks: it has none */
  } else {
    if (d.head && d.capacity == kept_levels) call_done(L, d.head, call_kind::decoder, d.store, call_cache);
    head = call_new(L, store_bytes(capacity), d.call_serial);
    lua_replace(L, d.store);
  }
  level *levels = store_levels_of(head);
  for (int i = 0; i < d.depth; i++) levels[i] = d.levels[i];
  d.head = head;
  d.serial = head->serial;
  d.levels = levels;
  d.capacity = capacity;
}

// After a restore function ran: the walk goes on only with its own stream
// and store, whatever the function did to this frame.
void check_frame(lua_State *L, const decoder &d) {
  if (lua_type(L, stream) != LUA_TSTRING || lua_tostring(L, stream) != d.bytes) {
    marshal_error(L, "marshal call state lost");
  }
  if (d.store) call_check(L, d.head, d.store, d.serial);
}

// Enters one more level of nesting, reading the sub-stream w into the table
// on top, and secures the stack it needs.
inline void descend(lua_State *L, decoder &d, window w, piece kind, std::uint32_t index) {
  if (d.depth >= max_depth) marshal_error(L, "nesting too deep (more than %d levels)", max_depth);
  if (below_c_stack_floor(d.stack_floor)) marshal_error(L, "nesting too deep (C stack exhausted)");
  // One slot more: a new store is pushed before it takes its place.
  reserve_level_slots(L, pairs_slots + 1);
  if (d.depth == d.capacity) grow_store(L, d);
  level &l = d.levels[d.depth++];
  l.w = w;
  l.index = index;
  l.kind = kind;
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

// A function: its body, loaded here, and its upvalue table, which the level
// it starts reads.
void decode_function(lua_State *L, decoder &d, window &w) {
  window body = take_window(L, w);
  auto n = static_cast<size_t>(body.end - body.cursor);
  marshal_buffer source = {n, 0, n, const_cast<char *>(body.cursor)};
  // The parser of a source body recurses in C: where the thread's bounds
  // are known, it starts above the floor, with the reserve below it.
  if (below_c_stack_floor(d.stack_floor)) marshal_error(L, "nesting too deep (C stack exhausted)");
  int status = lua_load(L, chunk_reader, &source, "=marshal");
  if (status == LUA_ERRSYNTAX) marshal_error(L, "%s", lua_tostring(L, -1));
  if (status != 0) lua_error(L);
  enter(L, d, w.cursor);
  const int nups = upvalue_count(L);

  lua_createtable(L, 0, 0);  /* f upvalues */
  descend(L, d, take_window(L, w), piece::function_upvalues, static_cast<std::uint32_t>(nups));
}

// The function on top with its upvalue table on top of it: sets the upvalues.
void set_upvalues(lua_State *L, int nups) {
  for (int i = 1; i <= nups; i++) {
    lua_rawgeti(L, -1, i);  /* f upvalues v */
    // PUC Lua sets no upvalue of a function whose debug information was
    // stripped; one that the stream holds must not be dropped silently.
    if (!lua_setupvalue(L, -3, i)) {
      if (!lua_isnil(L, -1)) {
        marshal_error(L, "cannot set upvalue %d of a function without debug information (stripped bytecode)", i);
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
  descend(L, d, record, piece::hook_record, index);
}

// The record on top, read: runs its restore function and enters the value
// it returns, which takes the record's place. Out of line, as it is rare:
// the walk's loop, which the doubles' decode runs through, keeps its size.
__attribute__((noinline)) void restore_hooked(lua_State *L, decoder &d, std::uint32_t index, const char *read) {
  lua_rawgeti(L, -1, 1);
  lua_remove(L, -2);
  lua_call(L, 0, 1);
  check_frame(L, d);
  if (!keeps_value(L, d, index, read)) return;
  lua_pushvalue(L, -1);
  store_reference(L, d, index);
}

// A table, function or userdata entry: its kind, then what the kind says.
// Returns whether it started a level, which leaves the value to the walk.
bool decode_object(lua_State *L, decoder &d, window &w, std::uint8_t tag) {
  std::uint8_t kind = take_byte(L, w);
  if (kind == MARSHAL_REF) {  // any type tag: whatever the index names
    push_reference(L, d, take_u32(L, w));
    return false;
  }
  switch (tag) {
    case TAG_TABLE:
      if (kind == MARSHAL_VAL) {
        window body = take_window(L, w);
        // Made empty and filled pair by pair in stream order, as ordinary
        // assignment fills a table: a table's traversal order then follows
        // from its pairs alone, and its size from what the body holds.
        lua_createtable(L, 0, 0);
        enter(L, d, body.cursor);  // before the body, so that cycles close
        descend(L, d, body, piece::table, 0);
      } else if (kind == MARSHAL_HOOK) {
        decode_hooked(L, d, w);
      } else {
        marshal_error(L, "bad encoded data");
      }
      return true;
    case TAG_FUNCTION:
      decode_function(L, d, w);  // every kind but a reference is a body
      return true;
    default:  // TAG_USERDATA
      if (kind == MARSHAL_HOOK) {
        decode_hooked(L, d, w);
        return true;
      }
      lua_pushnil(L);  // nothing of the entry follows its kind byte
      return false;
  }
}

// Pushes the value of the next entry of w, read in a segment (see codec.h):
// this frame's stack is nearly used up. The segment gets the frame's slots
// as its own (the stream, the constants, the rebuilt values: the anchors
// are full this deep, and the table of rebuilt values is made first if it
// is not there), and the walk's levels in a store that holds max_depth, so
// that it grows none, in the slot above them; it leaves another group
// selected. Returns false: the value is on top, no level started here.
__attribute__((noinline)) bool decode_in_segment(lua_State *L, decoder &d, window &w) {
  reserve_level_slots(L, top + 5);
  if (d.capacity < max_depth) grow_store(L, d, max_depth);
  if (!d.has_rebuilt) {
    lua_createtable(L, 0, 0);
    lua_replace(L, rebuilt);
    d.has_rebuilt = true;
  }
  // The segment's frame takes the cache of idle calls too, as the marshal
  // function's first upvalue: a store taken there is the state's.
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushcclosure(L, decode_segment, 1);
  for (int slot = 1; slot <= top; slot++) lua_pushvalue(L, slot);
  lua_pushvalue(L, d.store);
  lua_pushlightuserdata(L, &d);
  lua_pushlightuserdata(L, &w);
  const int store_slot = d.store;
  lua_call(L, top + 3, 1);
  d.store = store_slot;
  // The segment selected groups of its own: none is selected here now.
  d.group_number = 0;
  return false;
}

// Pushes the nil, boolean, number or string whose entry tag begins (its
// tag taken); false, with nothing taken or pushed, for any other tag.
inline bool push_plain(lua_State *L, std::uint8_t tag, window &w) {
  switch (tag) {
    case TAG_NIL:
    case TAG_THREAD:
      lua_pushnil(L);
      return true;
    case TAG_BOOLEAN:
      lua_pushboolean(L, take_byte(L, w) != 0);
      return true;
    case TAG_NUMBER:
      lua_pushnumber(L, load_double(take(L, w, number_size)));
      return true;
    case TAG_STRING: {
      std::uint32_t n = take_u32(L, w);
      lua_pushlstring(L, take(L, w, n), n);
      return true;
    }
    default:
      return false;
  }
}

// Pushes the value of the next entry of w, or starts the level that reads
// it and returns true.
bool decode_entry(lua_State *L, decoder &d, window &w) {
  if (lua_gettop(L) >= segment_top) return decode_in_segment(L, d, w);
  std::uint8_t tag = take_byte(L, w);
  // Most entries that decode_scalar leaves are tables: tested first, before
  // a switch's jump through a table.
  if (tag == TAG_TABLE) return decode_object(L, d, w, tag);
  if (push_plain(L, tag, w)) return false;
  if (tag == TAG_FUNCTION || tag == TAG_USERDATA) return decode_object(L, d, w, tag);
  marshal_error(L, "bad code");
  return false;
}

// Reads the entries of the current level's sub-stream into the table on
// top. Returns true when an entry started a level below, whose walk goes
// on first; false when the sub-stream is read.
__attribute__((always_inline)) inline bool decode_pairs(lua_State *L, decoder &d) {
  const int at = d.depth - 1;
  window w = d.levels[at].w;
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
        if (!decode_scalar(L, w) && decode_entry(L, d, w)) {
          // decode_entry may have moved the store: the record is taken again.
          level &l = d.levels[at];
          l.w = w;
          l.below = pending::indexed_value;
          l.array_key = static_cast<int>(key);
          return true;
        }
        lua_rawseti(L, -2, static_cast<int>(key));
        continue;
      }
    }
    if (!decode_scalar(L, w) && decode_entry(L, d, w)) {
      level &l = d.levels[at];
      l.w = w;
      l.below = pending::key;
      return true;
    }
    if (!decode_scalar(L, w) && decode_entry(L, d, w)) {  /* t k v */
      level &l = d.levels[at];
      l.w = w;
      l.below = pending::value;
      return true;
    }
    lua_rawset(L, -3);
  }
  return false;
}

// Pushes the value of the entry at the start of w. The walk is a loop over
// the levels that decode_entry starts, each reading its sub-stream into the
// table on top of the stack, until it is back at the depth it began at;
// their records are in the frame of decode_value and then in the store, so
// the C stack it takes is that of one frame at any depth.
void decode_walk(lua_State *L, decoder &d, window &w) {
  const int base = d.depth;
  if (!decode_entry(L, d, w)) return;
  bool back = false;  // the current level was left for one below, whose value is on top
  for (;;) {
    if (back) {
      level &l = d.levels[d.depth - 1];
      switch (l.below) {
        case pending::key:  /* t k */
          if (!decode_scalar(L, l.w) && decode_entry(L, d, l.w)) {
            d.levels[d.depth - 2].below = pending::value;
            back = false;
            continue;
          }
          lua_rawset(L, -3);
          break;
        case pending::value:  /* t k v */
          lua_rawset(L, -3);
          break;
        case pending::indexed_value:  /* t v */
          lua_rawseti(L, -2, l.array_key);
          break;
      }
    }
    if (decode_pairs(L, d)) {
      back = false;
      continue;
    }
    const level &l = d.levels[d.depth - 1];
    switch (l.kind) {
      case piece::table:
        break;
      case piece::function_upvalues:
        set_upvalues(L, static_cast<int>(l.index));
        break;
      case piece::hook_record:
        restore_hooked(L, d, l.index, l.w.cursor);
        break;
    }
    if (--d.depth == base) break;
    back = true;
  }
}

void decode_value(lua_State *L, decoder &d, window &w) {
  level frame[frame_levels];
  d.levels = frame;
  d.capacity = frame_levels;
  d.store = 0;
  d.head = nullptr;
  d.root = lua_gettop(L) + 1;
  decode_walk(L, d, w);
  if (d.store) {
    // Within the slots that descend reserved.
    if (d.capacity == kept_levels) call_done(L, d.head, call_kind::decoder, d.store, call_cache);
    lua_remove(L, d.store);
  }
}

// Decodes the stream bytes[0, length) (the string at the stream slot);
// constants_type is the type at the constants slot.
void decode_bytes(lua_State *L, const char *bytes, size_t length, int constants_type) {
  // A stream of a nil, boolean, number or string refers to nothing: its
  // value is pushed with no frame or walk state.
  window plain = {bytes + 1, bytes + length};
  if (length > 1 && push_plain(L, take_byte(L, plain), plain)) return;
  // Arguments past the constants go; the slots above them start empty.
  if (lua_gettop(L) > constants) lua_settop(L, constants);
  lua_settop(L, top);
  decoder d;
  d.bytes = bytes;
  d.constants = constants_type == LUA_TTABLE ? static_cast<std::uint32_t>(lua_objlen(L, constants)) : 0;
  d.next = d.constants + 1;
  d.has_rebuilt = false;
  d.rebuilt_values = rebuilt_use::undecided;
  d.group_number = 0;
  d.depth = 0;
  nested_call call;
  enter_call(L, &call);
  d.stack_floor = call.stack_floor;
  d.call_serial = call.serial;
  if (d.constants > 0) {
    // What the constants table holds at positions 1..n as the call starts:
    // a restore function that changes it changes nothing of this call. The
    // copy is made by a traversal and not presized, so that its memory and
    // time follow the values present, not #constants (a border far above
    // them: 121 values and a length of 37 million took 576 MiB presized).
    if (!lua_checkstack(L, 5)) marshal_error(L, "stack overflow");
    lua_createtable(L, 0, 0);
    lua_pushnil(L);  /* copy nil */
    while (lua_next(L, constants)) {  /* copy k v */
      if (constant_position(L, -2, d.constants)) {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);  /* copy k k v */
        lua_rawset(L, -4);  /* copy k */
      } else {
        lua_pop(L, 1);  /* copy k */
      }
    }
    lua_replace(L, constants);
  }
  window w = {bytes + 1, bytes + length};
  decode_value(L, d, w);  // bytes after the first entry are not read
  leave_call(&call);
}

}  // namespace

// A segment of the walk: the slots of the decode frame, the decoder state
// and the window whose next entry it reads; returns the value.
int decode_segment(lua_State *L) {
  decoder &d = *static_cast<decoder *>(lua_touserdata(L, top + 2));
  window &w = *static_cast<window *>(lua_touserdata(L, top + 3));
  lua_settop(L, top + 1);
  d.store = top + 1;
  decode_walk(L, d, w);
  return 1;
}

void decode_stream(lua_State *L) {
  size_t length;
  const char *bytes = lua_tolstring(L, stream, &length);
  decode_bytes(L, bytes, length, lua_type(L, constants));
}

int marshal_decode(lua_State *L) {
  size_t length;
  const char *bytes = luaL_checklstring(L, stream, &length);
  if (length == 0) marshal_error(L, "bad header");
  if (static_cast<std::uint8_t>(bytes[0]) != MARSHAL_MAGIC) marshal_error(L, "bad magic");
  int type = lua_type(L, constants);
  if (type != LUA_TNONE && type != LUA_TNIL && type != LUA_TTABLE) {
    marshal_error(L, "bad argument #2 to decode (expected table)");
  }
  decode_bytes(L, bytes, length, type);
  return 1;
}

int marshal_clone(lua_State *L) {
  encode_stream(L);  /* value constants stream */
  lua_replace(L, stream);
  decode_stream(L);
  return 1;
}
