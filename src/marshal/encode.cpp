// Encoder: walks a Lua value depth first and writes the stream.
//
// Every table body, function body, upvalue table and hook record is written
// into the stream where it belongs, behind a 32-bit length that is filled in
// when it ends: the walk is depth first, so nothing else is written into the
// stream while a piece is open, and no byte is written twice. The walk runs
// in the frame of the marshal function itself, so that every error (the
// module's own, a hook's, Lua's) leaves the call as it was raised, with its
// status and the frames of the code that raised it. The stream's buffer
// belongs to the call's state, which a Lua userdata in that frame owns: a
// call that ends normally frees it at once, and what an error left
// allocated goes when the collector finalises the userdata (see
// call_state).
#include <climits>
#include <cstdint>
#include <cstring>

#include "marshal/errors.h"
#include "marshal/buffer.h"
#include "marshal/bytes.h"
#include "marshal/codec.h"
#include "marshal/frame.h"
#include "marshal/marshal.h"
#include "marshal/nesting.h"
#include "marshal/numbering.h"
#include "marshal/stream.h"

namespace {

// The walk states of the first levels live in the encoder state itself;
// deeper levels in chunks, each allocated when the walk first gets that
// deep: chunk k holds the levels from inline_levels * 2^k to twice that, so
// that the memory for levels grows with the depth the value has. The state
// of a small value stays small, and a level's walk state never moves while
// the levels below it point to it.
constexpr int inline_levels = 4;  // a power of two

constexpr int chunk_of(int level) {
  int k = 0;
  while ((inline_levels << (k + 1)) <= level) k++;
  return k;
}
constexpr int level_chunks = chunk_of(max_depth) + 1;

// The stream's first block, inside the encoder state: a stream of up to
// this many bytes takes no allocation of its own. The state is a Lua
// userdata that calls reuse, so its size costs a call nothing (a 1 KiB
// string's encode took a malloc and a free, 450 of its 2,060 instructions;
// a 16 KiB string's, with a block of 16 KiB, 0.80 of the floor's time
// under PUC Lua and 0.79 under LuaJIT, 0.90 and 0.88 with 32 KiB).
constexpr size_t first_block_size = 32 * 1024;

// Lua stack that the walk reserves as it descends one level: what the level
// keeps while it recurses (its upvalue table or hook record, a key and a
// value), and what beginning the next entry pushes before that entry's own
// level reserves (luaL_getmetafield's metatable and field and then
// number_value's copy, or the field and an error's position and message).
constexpr int level_slots = 3;
constexpr int entry_slots = 4;  // 3, and 4 to hand a value to a segment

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

// Trivially destructible: it lives in the payload of a Lua userdata.
struct encoder {
  std::uint32_t counter;     // next reference index
  numbering numbers;
  const char *stack_floor;   // see nesting.h
  int depth;                 // pieces open
  marshal_buffer stream;
  level_walk *chunks[level_chunks];  // levels inline_levels .. max_depth, or null
  level_walk walks[inline_levels - 1];  // levels 1 .. inline_levels - 1
  level_walk *current;  // the walk state of level depth, while the walk runs
  char first_block[first_block_size];  // the stream's, in the state's own block
};

// The bytes of chunk k.
constexpr size_t chunk_size(int k) { return sizeof(level_walk) * (size_t{inline_levels} << k); }

// The walk state of level level, its chunk allocated if it is the first
// of its chunk that the walk reaches.
level_walk &walk_of(lua_State *L, encoder &e, int level) {
  if (level < inline_levels) return e.walks[level - 1];
  const int k = chunk_of(level);
  level_walk *&chunk = e.chunks[k];
  if (!chunk) {
    chunk = static_cast<level_walk *>(buffer_scratch_alloc(chunk_size(k)));
    if (!chunk) marshal_error(L, "Out of memory!");
  }
  return chunk[level - (inline_levels << k)];
}

// Frees the stream's buffer, the chunks of deep levels and the hash table.
// Safe to run twice.
void release(encoder &e) {
  buffer_free(&e.stream);
  for (int k = 0; k < level_chunks && e.chunks[k]; k++) {  // chunks are made in order of depth
    buffer_scratch_free(e.chunks[k], chunk_size(k));
    e.chunks[k] = nullptr;
  }
  numbering_free(e.numbers);
}

// The state of one encode call lives in a call object: a userdata with a
// finaliser that frees what the state holds, in the stack frame of the
// marshal function while the call runs. A call that ends normally frees its
// buffers at once; when an error ends it, the frame goes and the collector
// finds the object unreachable and finalises it: nothing but the collector
// decides that a failed call is over, on any thread, coroutine or fiber.
//
// One idle object per Lua state is cached, so that a call takes no
// allocation: the cache is a table with weak values in the registry, and
// its [1] the object that the next call takes. Weakly held, a failed call's
// object can still be collected; a call that finds the cached object busy
// (a call nested in a hook, or one that failed and has not been collected
// yet) makes one of its own, which the cache holds from then on.
struct call_state : encoder {
  const call_state *self;  // names the object: what is not a call object does not
  bool busy;               // a call runs on it, or failed while it ran
  // The thread that last ran a call on it, also held in the object's
  // environment so that it lives as long as the object; compared, never used.
  const lua_State *thread;
};

// Registry key of the cache.
const char cache_key = 0;

// The call object at index, or null for anything else: a userdata of a call
// state's size whose payload names itself. Nothing that Lua code can make
// passes (newproxy() is empty, a file handle holds a pointer), so the
// finaliser can be handed anything.
call_state *to_call_state(lua_State *L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof(call_state)) return nullptr;
  auto *s = static_cast<call_state *>(lua_touserdata(L, index));
  return s->self == s ? s : nullptr;
}

int call_gc(lua_State *L);

// Frames that in_use reads at most: past them it cannot tell (each costs a
// walk from the top of the thread's stack).
constexpr int frames_read = 200;

// Whether a marshal function's frame on thread T holds s in its state slot:
// whether a call is running on s. Reads T's frames, pushes on T one value at
// a time, makes nothing; where it cannot tell, says yes.
bool frame_holds(lua_State *T, const call_state *s) {
  lua_Debug ar;
  for (int level = 0; lua_getstack(T, level, &ar); level++) {
    if (level == frames_read || !lua_checkstack(T, 1)) return true;
    const lua_CFunction f = frame_cfunction(T, &ar);
    if (f != marshal_encode && f != marshal_clone) continue;
    if (!lua_getlocal(T, &ar, encode_frame::state)) continue;
    const bool held = lua_touserdata(T, -1) == s;
    lua_pop(T, 1);
    if (held) return true;
  }
  return false;
}

// Whether a call may still be running on the busy object s at index: the
// frames of the thread of its call say so. The call ended when its frame
// went: unwound by the error that ended it, or, on a coroutine that died
// by that error, left with the rest of its frames, none of which runs. The
// thread lives as long as the object: the object's environment holds it.
// Pushes two values for a moment.
bool in_use(lua_State *L, int index, const call_state *s) {
  lua_getfenv(L, index);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return true;  // cannot tell: only the debug library can have done this
  }
  lua_rawgeti(L, -1, 1);
  lua_State *T = lua_tothread(L, -1);
  bool running = true;
  if (T && T == s->thread) {
    const int status = lua_status(T);
    running = (status == 0 || status == LUA_YIELD) && frame_holds(T, s);
  }
  lua_pop(L, 2);
  return running;
}

// The call objects' finaliser: frees what the state holds, unless a call
// still runs on it. The collector finalises only what nothing holds, so a
// call that has ended; but the finaliser can also be called by hand
// (through the debug library) or as the Lua state closes, with the object
// still held. Makes no object and runs no Lua: it may run as the state
// closes, in rounds, after the module's library has been unloaded by the
// round before.
int call_gc(lua_State *L) {
  call_state *s = to_call_state(L, 1);
  if (!s || (s->busy && in_use(L, 1, s))) return 0;
  release(*s);
  return 0;
}

// Whether the value at index is the cache: a table whose metatable has the
// call objects' finaliser.
bool is_cache(lua_State *L, int index) {
  if (!lua_istable(L, index) || !lua_getmetatable(L, index)) return false;
  lua_pushliteral(L, "__gc");
  lua_rawget(L, -2);
  const bool ours = lua_tocfunction(L, -1) == call_gc;
  lua_pop(L, 2);
  return ours;
}

// A new call object, in the slot of the call state, held by the cache as
// the one the next call takes. The value on top is what the registry holds
// under the cache's key: the cache, or anything else, which a new cache
// replaces. Pops it.
__attribute__((noinline)) call_state *new_call_state(lua_State *L) {
  // The collector sees none of the C memory that objects of failed calls
  // hold until it finalises them (the registry's cache gone, or a
  // thread's frames too deep to read, their objects are not reused): it is
  // told of what this thread's calls hold, as of so much Lua memory, so
  // that it collects them in step with it. Nothing is held here but by
  // running calls and failed ones.
  if (const size_t held = buffer_held_bytes() >> 10) {
    lua_gc(L, LUA_GCSTEP, held > INT_MAX ? INT_MAX : static_cast<int>(held));
  }
  if (!is_cache(L, -1)) {
    // Its metatable, {__mode = "v", __gc = call_gc}, is the call objects'
    // too: a table's __gc does nothing in Lua 5.1 or LuaJIT.
    lua_pop(L, 1);
    lua_createtable(L, 1, 0);  /* cache */
    lua_createtable(L, 0, 2);
    lua_pushliteral(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_pushcfunction(L, call_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_pushlightuserdata(L, const_cast<char *>(&cache_key));
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  auto *s = static_cast<call_state *>(lua_newuserdata(L, sizeof(call_state)));  /* cache object */
  s->self = s;
  s->busy = false;
  s->thread = nullptr;
  s->stream.data = nullptr;
  s->stream.in_place = true;
  s->stream.mapping = false;
  for (level_walk *&chunk : s->chunks) chunk = nullptr;
  numbering_init(s->numbers);
  lua_getmetatable(L, -2);
  lua_setmetatable(L, -2);
  lua_createtable(L, 1, 0);
  lua_setfenv(L, -2);
  lua_pushvalue(L, -1);
  lua_rawseti(L, -3, 1);
  lua_replace(L, encode_frame::state);
  lua_pop(L, 1);
  return s;
}

// Takes the Lua state's idle call object, or makes one, into the slot of
// the call state, and starts the call's state in it.
call_state *push_encoder(lua_State *L) {
  call_state *s = nullptr;
  lua_pushlightuserdata(L, const_cast<char *>(&cache_key));
  lua_rawget(L, LUA_REGISTRYINDEX);  /* cache */
  if (lua_istable(L, -1)) {
    lua_rawgeti(L, -1, 1);
    s = to_call_state(L, -1);
    // Busy: a call nested in a hook of the one that runs on it, or a call
    // that failed; then its frame is gone, and what it left is freed here.
    if (s && s->busy && !in_use(L, lua_gettop(L), s)) {
      release(*s);
      s->busy = false;
    }
    if (s && !s->busy) {
      lua_replace(L, encode_frame::state);
      lua_pop(L, 1);
    } else {
      lua_pop(L, 1);
      s = nullptr;
    }
  }
  if (!s) s = new_call_state(L);
  if (s->thread != L) {
    lua_getfenv(L, encode_frame::state);
    if (lua_istable(L, -1)) {
      lua_pushthread(L);
      lua_rawseti(L, -2, 1);
    }
    lua_pop(L, 1);
    s->thread = L;
  }
  s->busy = true;
  s->depth = 0;
  buffer_init_in(&s->stream, s->first_block, first_block_size);
  numbering_init(s->numbers);
  return s;
}

// The call of state s has ended normally: frees what it holds; the object
// is idle again.
void end_call(call_state *s) {
  release(*s);
  s->busy = false;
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
// key goes on top.
void open_piece(lua_State *L, encoder &e, int level, marshal_buffer *buffer, int table, int base,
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
  w.key = lua_gettop(L);
  w.base = base;
  w.value_next = false;
  w.length_at = buffer->length - u32_size;
  w.up = e.current;
  e.current = &w;
}

bool encode_table_body(lua_State *L, encoder &e, marshal_buffer *buffer, int index, value_key key) {
  number_next(L, e, index, key);
  int level = descend(L, e);
  open_piece(L, e, level, buffer, index, lua_gettop(L), MARSHAL_VAL);
  return true;
}

// The hook path: the value at index has a __persist field, which is on top.
// The value is numbered before its hook runs, so the hook runs once however
// often the value is met, and a meeting inside its own record is a reference.
bool encode_hooked(lua_State *L, encoder &e, marshal_buffer *buffer, int index, value_key key) {
  number_next(L, e, index, key);
  int level = descend(L, e);
  lua_pushvalue(L, index);
  lua_call(L, 1, 1);  /* ... restore */
  if (lua_type(L, -1) != LUA_TFUNCTION) marshal_error(L, "__persist must return a function");
  lua_createtable(L, 0, 0);
  lua_insert(L, -2);
  lua_rawseti(L, -2, 1);  /* ... record */
  const int record = lua_gettop(L);
  open_piece(L, e, level, buffer, record, record - 1, MARSHAL_HOOK);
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
  open_piece(L, e, level, buffer, upvalues, upvalues - 1, 0);
  return true;
}

// Writes the entry of the value at index in a segment (see codec.h): this
// frame's stack is nearly used up. The numbered list goes along, so that
// what the segment numbers stays alive (the anchors are full this deep).
__attribute__((noinline)) void encode_in_segment(lua_State *L, encoder &e, int index) {
  if (e.numbers.listed == 0) {
    lua_createtable(L, 0, 0);
    lua_replace(L, e.numbers.list_slot);
  }
  lua_pushcfunction(L, encode_segment);
  lua_pushlightuserdata(L, &e);
  lua_pushvalue(L, e.numbers.list_slot);
  lua_pushvalue(L, index);
  lua_call(L, 3, 0);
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
    case LUA_TTABLE:
      put_byte(L, buffer, TAG_TABLE);
      if (put_reference(L, e, buffer, key)) return false;
      if (luaL_getmetafield(L, index, "__persist")) return encode_hooked(L, e, buffer, index, key);
      return encode_table_body(L, e, buffer, index, key);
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
      return encode_hooked(L, e, buffer, index, key);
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

// A segment of the walk: the encoder state, the numbered list, the value.
int encode_segment(lua_State *L) {
  encoder &e = *static_cast<encoder *>(lua_touserdata(L, 1));
  level_walk *const current = e.current;
  const int list_slot = e.numbers.list_slot;
  e.numbers.list_slot = 2;
  reserve_level_slots(L, entry_slots);
  encode_value(L, e, &e.stream, 3);
  e.current = current;
  e.numbers.list_slot = list_slot;
  return 0;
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
  buffer_init_in(&stream, block, plain_buffer_size);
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
  call_state &e = *push_encoder(L);
  e.stack_floor = c_stack_floor();
  if (!e.stack_floor) enter_call(L);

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
  // The hash table goes before the string is made, so that the call's peak
  // is the stream and its string, and the string may take the hash table's
  // place in the heap.
  numbering_free(e.numbers);
  lua_pushlstring(L, stream->data, stream->length);
  end_call(&e);
  if (!e.stack_floor) leave_call();
  lua_replace(L, numbered_list);
  lua_settop(L, numbered_list);  /* value constants stream */
}

int marshal_encode(lua_State *L) {
  encode_stream(L);
  return 1;
}
