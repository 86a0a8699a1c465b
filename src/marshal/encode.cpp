// Encoder: walks a Lua value depth first and writes the stream.
//
// Every table body, function body, upvalue table and hook record is written
// into the stream where it belongs, behind a 32-bit length that is filled in
// when it ends: the walk is depth first, so nothing else is written into the
// stream while a piece is open, and no byte is written twice. The walk runs
// in the frame of the marshal function itself, so that every error (the
// module's own, a hook's, Lua's) leaves the call as it was raised, with its
// status and the frames of the code that raised it. What the call holds
// belongs to its call object, in that frame (see call.h).
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "marshal/errors.h"
#include "marshal/buffer.h"
#include "marshal/call.h"
#include "marshal/bytes.h"
#include "marshal/codec.h"
#include "marshal/frame.h"
#include "marshal/marshal.h"
#include "marshal/nesting.h"
#include "marshal/numbering.h"
#include "marshal/stream.h"

namespace {

// The walk states of the first levels live in the encoder itself; deeper
// levels in level blocks of the call object's, each made when a walk first
// gets that deep: level block k holds the levels from inline_levels * 2^k
// to twice that, so that the memory for levels grows with the depth the
// value has. A level's walk state never moves while the levels below it
// point to it.
constexpr int inline_levels = 4;  // a power of two

// The level block of a level of inline_levels or more: the largest k with
// inline_levels << k at or below it.
constexpr int level_block_of(int level) {
  return (31 - __builtin_clz(static_cast<unsigned>(level))) - __builtin_ctz(inline_levels);
}
constexpr int level_blocks = level_block_of(max_depth) + 1;
static_assert(level_block_of(inline_levels) == 0 && level_block_of(2 * inline_levels - 1) == 0 &&
                  level_block_of(2 * inline_levels) == 1,
              "level block k holds the levels from inline_levels << k up to twice that");

// The call object's block numbers: the stream's, the numbering's, then the
// level blocks.
constexpr int first_level_block = first_table_block + table_blocks;

// The stream's first block, inside the encoder: a stream of up to this many
// bytes takes no block of its own.
constexpr size_t first_block_size = 32 * 1024;

// Lua stack that the walk reserves as it descends one level: what the level
// keeps while it recurses (its upvalue table or hook record, a key and a
// value), and what beginning the next entry pushes before that entry's own
// level reserves (numbering_claim's new chunk and link, then
// luaL_getmetafield's metatable and field; a userdata's field and then
// number_value's chunk and link; or the field and an error's position and
// message).
constexpr int level_slots = 3;
constexpr int entry_slots = 5;  // 3, and 5 to hand a value to a segment

// Where the walk stands in the piece of one level: the table whose pairs it
// writes (a table body, a function's upvalue table, a hook record), at a
// stack position, with its current key above it. The walk is a loop over
// these, not a recursion, so its C stack is the same at any depth.
struct level_walk {
  int table;         // stack position of the table traversed
  int key;           // stack position of its current key; the value above it
  int base;          // the stack top to restore when the piece is done
  bool value_next;   // the key's entry is written, the value's is not
  size_t length_at;  // offset in the stream of the piece's length field
  level_walk *up;    // the parent level's walk state; null for the value's own level
};

// The payload of the encoder's call object (see call.h). The pointers into
// its blocks stay valid from call to call while its blocks are the same.
struct encoder : call_object {
  std::uint32_t counter;     // next reference index
  numbering numbers;
  const char *stack_floor;   // see nesting.h
  int depth;                 // pieces open
  marshal_buffer stream;
  char *kept_stream;         // the block the last call's stream grew into, or null
  size_t kept_stream_size;
  level_walk *level_block[level_blocks];  // levels inline_levels .. max_depth, or null
  std::uint32_t level_blocks_checked;     // bit k: level_block[k] was checked in this call
  level_walk walks[inline_levels - 1];    // levels 1 .. inline_levels - 1
  level_walk *current;  // the walk state of level depth, while the walk runs
  char first_block[first_block_size];  // the stream's, in the object's own block
};
// Every record that a Lua error can unwind over: nothing runs as it goes.
static_assert(std::is_trivially_destructible_v<encoder> && std::is_trivially_destructible_v<level_walk>,
              "an error may leave the walk at any point");

// The bytes of level block k.
constexpr size_t level_block_size(int k) { return sizeof(level_walk) * (size_t{inline_levels} << k); }

// The walk state of level level, its level block made if it is the first of
// its block that a walk reaches.
level_walk &walk_of(lua_State *L, encoder &e, int level) {
  if (level < inline_levels) return e.walks[level - 1];
  const int k = level_block_of(level);
  level_walk *&block = e.level_block[k];
  if (!(e.level_blocks_checked & (std::uint32_t{1} << k))) {
    // The first of this call's levels in the block: one that an earlier
    // call made is used again if the object still holds it.
    if (!block || !call_holds(L, encode_frame::state, first_level_block + k, block, level_block_size(k))) {
      block = reinterpret_cast<level_walk *>(
          call_block(L, &e, encode_frame::state, first_level_block + k, level_block_size(k)));
    }
    e.level_blocks_checked |= std::uint32_t{1} << k;
  }
  return block[level - (inline_levels << k)];
}
static_assert(level_blocks <= 32, "a bit for each level block");

// After Lua code ran in the middle of the walk: the call object still
// runs this call, holds every block that the walk uses, and the frame
// still holds the numbered list that keeps numbered values alive.
void check_call(lua_State *L, encoder &e, std::uint64_t serial) {
  call_check(L, &e, encode_frame::state, serial);
  bool held = e.stream.data == e.first_block ||
              call_holds(L, encode_frame::state, stream_block, e.stream.data, e.stream.capacity);
  held = held && numbering_blocks_held(L, e.numbers) && numbering_list_held(L, e.numbers);
  for (int k = 0; held && k < level_blocks; k++) {
    if (e.level_blocks_checked & (std::uint32_t{1} << k)) {
      held = call_holds(L, encode_frame::state, first_level_block + k, e.level_block[k], level_block_size(k));
    }
  }
  if (!held) marshal_error(L, "marshal call state lost");
}

// Takes the Lua state's idle encoder into the state slot, or makes one, and
// starts the call's state in it.
encoder *push_encoder(lua_State *L, const nested_call &call) {
  bool reset;
  auto *e = static_cast<encoder *>(
      call_take(L, call_kind::encoder, sizeof(encoder), encode_frame::state, call.serial, &reset, call_cache));
  if (reset) {
    e->kept_stream = nullptr;
    for (level_walk *&block : e->level_block) block = nullptr;
    numbering_reset(e->numbers);
  }
  e->depth = 0;
  e->level_blocks_checked = 0;
  if (e->kept_stream && !blocks_hold(L, stream_block, e->kept_stream, e->kept_stream_size)) {
    e->kept_stream = nullptr;
  }
  lua_pop(L, 1);  /* the table of blocks */
  if (e->kept_stream) {
    buffer_init_in(&e->stream, e, e->kept_stream, e->kept_stream_size);
  } else {
    buffer_init_in(&e->stream, e, e->first_block, first_block_size);
  }
  numbering_init(e->numbers, e);
  return e;
}

// The call of e has ended normally: e is idle again, and keeps the blocks
// its stream grew into for the next call.
void end_call(lua_State *L, encoder *e) {
  if (e->stream.data != e->first_block) {
    e->kept_stream = e->stream.data;
    e->kept_stream_size = e->stream.capacity;
  }
  call_done(L, e, call_kind::encoder, encode_frame::state, call_cache);
}

void put_byte(lua_State *L, marshal_buffer *buffer, std::uint8_t byte) {
  buffer_write(L, &byte, 1, buffer);
}

// An entry kind with its 32-bit field: a reference index or a length.
void put_kind(lua_State *L, marshal_buffer *buffer, std::uint8_t kind, std::uint32_t field) {
  char bytes[kind_head];
  bytes[0] = static_cast<char>(kind);
  store_u32(bytes + kind_size, field);
  buffer_write(L, bytes, kind_head, buffer);
}

// Writes a reference entry when the value is already numbered.
bool put_reference(lua_State *L, encoder &e, marshal_buffer *buffer, value_key key) {
  std::uint32_t ref = numbering_find(e.numbers, key);
  if (ref == 0) return false;
  put_kind(L, buffer, MARSHAL_REF, ref);
  return true;
}

// Gives the value at index the next reference index. Done before anything
// of the value's contents is written, so that a cycle back to it is written
// as a reference.
void number_next(lua_State *L, encoder &e, int index, value_key key) {
  number_value(L, e.numbers, index, key, e.counter++);
}

// Enters one more level of nesting and secures the stack it needs.
int descend(lua_State *L, encoder &e) {
  if (e.depth >= max_depth) marshal_error(L, "nesting too deep (more than %d levels)", max_depth);
  if (below_c_stack_floor(e.stack_floor)) marshal_error(L, "nesting too deep (C stack exhausted)");
  reserve_level_slots(L, level_slots + entry_slots);
  return ++e.depth;
}

// Fills in the length field at offset at of buffer: the bytes after it.
void close_length(lua_State *L, marshal_buffer *buffer, size_t at) {
  const size_t n = buffer->length - at - u32_size;
  buffer_check_length(L, n);
  store_u32(buffer->data + at, static_cast<std::uint32_t>(n));
}

// Opens the piece of level `level` in buffer: its kind (0: none) and a
// length field that is filled in when it ends; then starts the walk of the
// pairs of the table at position table, key entry before value entry, in
// traversal order. When the piece ends, the stack goes back to base. The
// key goes on top, above top, the stack's top as it is called.
void open_piece(lua_State *L, encoder &e, int level, marshal_buffer *buffer, int table, int base, int top,
                std::uint8_t kind) {
  if (kind) {
    put_kind(L, buffer, kind, 0);
  } else {
    const char length[u32_size] = {};
    buffer_write(L, length, u32_size, buffer);
  }
  level_walk &w = walk_of(L, e, level);
  lua_pushnil(L);
  w.table = table;
  w.key = top + 1;
  w.base = base;
  w.value_next = false;
  w.length_at = buffer->length - u32_size;
  w.up = e.current;
  e.current = &w;
}

// The table at index, numbered already.
bool encode_table_body(lua_State *L, encoder &e, marshal_buffer *buffer, int index) {
  int level = descend(L, e);
  const int top = lua_gettop(L);
  open_piece(L, e, level, buffer, index, top, top, MARSHAL_VAL);
  return true;
}

// The hook path: the value at index has a __persist field, which is on top.
// The value is numbered before its hook runs (by the caller), so the hook
// runs once however often the value is met, and a meeting inside its own
// record is a reference.
bool encode_hooked(lua_State *L, encoder &e, marshal_buffer *buffer, int index) {
  int level = descend(L, e);
  lua_pushvalue(L, index);
  const std::uint64_t serial = e.serial;
  lua_call(L, 1, 1);  /* ... restore */
  // The hook is Lua code: whatever it did to this frame or to the call
  // object, the walk goes on only with its own object and blocks.
  check_call(L, e, serial);
  if (lua_type(L, -1) != LUA_TFUNCTION) marshal_error(L, "__persist must return a function");
  lua_createtable(L, 0, 0);
  lua_insert(L, -2);
  lua_rawseti(L, -2, 1);  /* ... record */
  const int record = lua_gettop(L);
  open_piece(L, e, level, buffer, record, record - 1, record, MARSHAL_HOOK);
  return true;
}

// The upvalue count of the Lua function at index; refuses a C function. Kept
// out of encode_function so that the lua_Debug record does not stay on the
// C stack while the walk goes on.
__attribute__((noinline)) int lua_function_upvalues(lua_State *L, int index) {
  lua_Debug ar;
  lua_pushvalue(L, index);
  lua_getinfo(L, ">nuS", &ar);
  if (ar.what[0] == 'C') marshal_error(L, "attempt to persist a C function '%s'", ar.name);
  return ar.nups;
}

// The body is written at once, behind its kind and length; the upvalue
// table is the level's piece, with no kind of its own.
bool encode_function(lua_State *L, encoder &e, marshal_buffer *buffer, int index, value_key key) {
  const int nups = lua_function_upvalues(L, index);
  number_next(L, e, index, key);

  int level = descend(L, e);
  put_kind(L, buffer, MARSHAL_VAL, 0);
  const size_t body_at = buffer->length - u32_size;
  lua_pushvalue(L, index);
  // buffer_write raises instead of returning a failure. PUC Lua lets that
  // error leave lua_dump; LuaJIT catches it inside lua_dump, returns non-zero
  // and leaves the error on top, so raise it again from here.
  if (lua_dump(L, buffer_write, buffer) != 0) lua_error(L);
  lua_pop(L, 1);
  close_length(L, buffer, body_at);

  // Upvalue i at position i; nil upvalues leave no pair. PUC Lua reads no
  // upvalue of a function whose debug information was stripped (luac -s):
  // lua_getupvalue then pushes nothing, and the function cannot be written
  // without losing them.
  lua_createtable(L, 0, 0);
  for (int i = 1; i <= nups; i++) {
    if (!lua_getupvalue(L, index, i)) {
      marshal_error(L, "cannot read upvalue %d of a function without debug information (stripped bytecode)", i);
    }
    lua_rawseti(L, -2, i);
  }
  const int upvalues = lua_gettop(L);
  open_piece(L, e, level, buffer, upvalues, upvalues - 1, upvalues, 0);
  return true;
}

// Writes the entry of the value at index in a segment (see codec.h): this
// frame's stack is nearly used up. The numbered list's current chunk goes
// along, so that what the segment numbers stays alive (the anchors are full
// this deep), and comes back as the segment's last chunk, which links the
// others; the call object goes too, at the state slot there.
__attribute__((noinline)) void encode_in_segment(lua_State *L, encoder &e, int index) {
  lua_pushcfunction(L, encode_segment);
  lua_pushlightuserdata(L, &e);
  lua_pushvalue(L, e.numbers.list_slot);
  lua_pushvalue(L, index);
  lua_pushvalue(L, encode_frame::state);
  lua_call(L, segment_args, 1);
  lua_replace(L, e.numbers.list_slot);
}

// Tables, functions, userdata and the types that cannot be written: the
// rare and heavy cases, kept out of encode_entry so that its common path
// stays short. Returns whether the value started a level.
__attribute__((noinline)) bool encode_object(lua_State *L, encoder &e, marshal_buffer *buffer,
                                             int index, int type) {
  // The current level's key lies at the top of what the walk holds on the
  // stack (a value and what beginning this entry pushed lie above it).
  if (e.current && e.current->key >= segment_top) {
    encode_in_segment(L, e, index);
    return false;
  }
  const value_key key = {lua_topointer(L, index), type};
  switch (type) {
    case LUA_TTABLE: {
      put_byte(L, buffer, TAG_TABLE);
      // Numbered by the probe that looks for it: nothing of the table is
      // written before that, with a hook or without one.
      if (const std::uint32_t ref = numbering_claim(L, e.numbers, index, key, e.counter)) {
        put_kind(L, buffer, MARSHAL_REF, ref);
        return false;
      }
      e.counter++;
      if (luaL_getmetafield(L, index, "__persist")) return encode_hooked(L, e, buffer, index);
      return encode_table_body(L, e, buffer, index);
    }
    case LUA_TFUNCTION:
      put_byte(L, buffer, TAG_FUNCTION);
      if (put_reference(L, e, buffer, key)) return false;
      return encode_function(L, e, buffer, index, key);
    case LUA_TUSERDATA:
      put_byte(L, buffer, TAG_USERDATA);
      if (put_reference(L, e, buffer, key)) return false;
      if (!luaL_getmetafield(L, index, "__persist")) {
        marshal_error(L, "attempt to encode userdata (no __persist hook)");
      }
      number_next(L, e, index, key);
      return encode_hooked(L, e, buffer, index);
    default:
      marshal_error(L, "invalid value type (%s)", lua_typename(L, type));
      return false;
  }
}

// Writes the entry of the nil, boolean, number or string at index (an
// absolute stack position), whose type is type; false, with nothing
// written, for any other type.
__attribute__((always_inline)) inline bool encode_scalar(lua_State *L, marshal_buffer *buffer, int index, int type) {
  switch (type) {
    case LUA_TNIL:
      put_byte(L, buffer, TAG_NIL);
      return true;
    case LUA_TBOOLEAN: {
      char bytes[boolean_entry] = {TAG_BOOLEAN, static_cast<char>(lua_toboolean(L, index) ? 1 : 0)};
      buffer_write(L, bytes, boolean_entry, buffer);
      return true;
    }
    case LUA_TNUMBER: {
      char bytes[number_entry];
      bytes[0] = TAG_NUMBER;
      store_double(bytes + tag_size, lua_tonumber(L, index));
      buffer_write(L, bytes, number_entry, buffer);
      return true;
    }
    case LUA_TSTRING: {
      // A string value (key or not) is read as it is: no conversion happens.
      // Its length field bounds it, not the size of the whole entry.
      size_t n;
      const char *s = lua_tolstring(L, index, &n);
      buffer_check_length(L, n);
      const size_t entry = string_entry_size(n);
      if (!entry) marshal_error(L, "Out of memory!");
      if (buffer->capacity - buffer->length < entry) buffer_reserve(L, buffer, entry);
      char *out = buffer->data + buffer->length;
      out[0] = static_cast<char>(TAG_STRING);
      store_u32(out + tag_size, static_cast<std::uint32_t>(n));
      std::memcpy(out + string_head, s, n);
      buffer->length += entry;
      return true;
    }
    default:
      return false;
  }
}

// Writes the entry of the value at index (an absolute stack position). A
// table, function or userdata written whole starts a level instead, where
// the walk goes on: then it returns true.
__attribute__((always_inline)) inline bool encode_entry(lua_State *L, encoder &e, marshal_buffer *buffer, int index) {
  const int type = lua_type(L, index);
  if (encode_scalar(L, buffer, index, type)) return false;
  return encode_object(L, e, buffer, index, type);
}

// Writes the value at index (absolute) into buffer, depth first. The walk
// is a loop over the levels that encode_entry starts: a level's tables and
// keys stay on the Lua stack, its walk state in the encoder, and
// the C stack it takes is that of one frame at any depth.
void encode_value(lua_State *L, encoder &e, marshal_buffer *buffer, int index) {
  e.current = nullptr;
  if (!encode_entry(L, e, buffer, index)) return;
  level_walk *w;
  while ((w = e.current) != nullptr) {
    const int table = w->table;
    const int key = w->key;
    // Back from a level below: a key entry is followed by its value's.
    if (w->value_next) {
      w->value_next = false;
      if (encode_entry(L, e, buffer, key + 1)) continue;
      lua_pop(L, 1);
    }
    bool descended = false;
    while (lua_next(L, table)) {  /* ... k v */
      if (encode_entry(L, e, buffer, key)) {
        w->value_next = true;
        descended = true;
        break;
      }
      if (encode_entry(L, e, buffer, key + 1)) {
        descended = true;
        break;
      }
      lua_pop(L, 1);
    }
    if (descended) continue;
    close_length(L, buffer, w->length_at);
    // The stack goes back to where the level began (a level below starts
    // with its parent's key and value on top), and past the value too when
    // that was the parent's: its next lua_next takes the key.
    e.depth--;
    e.current = w->up;
    lua_settop(L, e.current && !e.current->value_next ? w->base - 1 : w->base);
  }
}

}  // namespace

// A segment of the walk: the encoder, the numbered list's current chunk,
// the value, the call object (at the state slot, as in the marshal
// function's frame). Returns the chunk that is current when it ends.
int encode_segment(lua_State *L) {
  static_assert(encode_frame::state == segment_args, "the call object's slot");
  encoder &e = *static_cast<encoder *>(lua_touserdata(L, 1));
  level_walk *const current = e.current;
  const int list_slot = e.numbers.list_slot;
  e.numbers.list_slot = 2;
  reserve_level_slots(L, entry_slots);
  encode_value(L, e, &e.stream, 3);
  e.current = current;
  e.numbers.list_slot = list_slot;
  lua_pushvalue(L, 2);
  return 1;
}

namespace {

// The stream of a nil, boolean, number or string of up to this many bytes
// is made in a buffer on the C stack, as large as the one of Lua's own
// luaL_Buffer (which string.format, table.concat and the like take on any
// thread that runs Lua).
constexpr size_t plain_buffer_size = LUAL_BUFFERSIZE;

// Pushes the stream of a nil, boolean, number or string that fits the
// buffer at the value slot (of type type): its marker and its one entry,
// made without a call state, for the value can refer to nothing. Returns
// false, with nothing pushed, for any other value. What is written fits
// the buffer, which therefore never grows out of it. Kept apart so that
// only this path takes the buffer.
__attribute__((noinline)) bool encode_plain(lua_State *L, int type) {
  using encode_frame::value;
  if (type == LUA_TSTRING && lua_objlen(L, value) > plain_buffer_size - tag_size - string_head) return false;
  char block[plain_buffer_size];
  marshal_buffer stream;
  buffer_init_in(&stream, nullptr, block, plain_buffer_size);
  block[0] = static_cast<char>(MARSHAL_MAGIC);
  stream.length = tag_size;
  if (!encode_scalar(L, &stream, value, type)) return false;
  lua_pushlstring(L, stream.data, stream.length);
  return true;
}

}  // namespace

void encode_stream(lua_State *L) {
  using namespace encode_frame;
  if (lua_gettop(L) == 0) lua_pushnil(L);
  switch (lua_type(L, constants)) {
    case LUA_TNONE:  // no constants, as with nil
    case LUA_TNIL:
    case LUA_TTABLE:
      break;
    default:
      marshal_error(L, "bad argument #2 to encode (expected table)");
  }
  lua_settop(L, constants);
  if (encode_plain(L, lua_type(L, value))) return;
  if (!lua_checkstack(L, top + entry_slots)) marshal_error(L, "stack overflow");
  lua_settop(L, top);  // numbered_list: made when the anchors are full
  nested_call call;
  enter_call(L, &call);
  encoder &e = *push_encoder(L, call);
  e.stack_floor = call.stack_floor;

  // Constants take the indices 1..n by position; a value at several
  // positions is known by the highest. Only what can be written as a
  // reference needs an entry. A traversal, not a read of every position:
  // #constants can be a border far above the values present.
  auto n = static_cast<std::uint32_t>(lua_objlen(L, constants));
  if (n > 0) {
    lua_pushnil(L);
    while (lua_next(L, constants)) {  /* ... k v */
      const int type = lua_type(L, -1);
      if (type == LUA_TTABLE || type == LUA_TFUNCTION || type == LUA_TUSERDATA) {
        if (const std::uint32_t i = constant_position(L, -2, n)) {
          const value_key key = {lua_topointer(L, -1), type};
          // Traversal order is not position order: the highest position wins.
          if (numbering_find(e.numbers, key) < i) number_value(L, e.numbers, lua_gettop(L), key, i);
        }
      }
      lua_pop(L, 1);
    }
  }
  e.counter = n + 1;

  marshal_buffer *stream = &e.stream;
  put_byte(L, stream, MARSHAL_MAGIC);
  encode_value(L, e, stream, value);
  lua_pushlstring(L, stream->data, stream->length);
  end_call(L, &e);
  leave_call(&call);
  lua_replace(L, numbered_list);
  lua_settop(L, numbered_list);  /* value constants stream */
}

int marshal_encode(lua_State *L) {
  encode_stream(L);
  return 1;
}
