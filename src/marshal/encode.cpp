// Encoder: walks a Lua value depth first and writes the stream.
//
// Every table body, function body, upvalue table and hook record is written
// into the stream where it belongs, behind a 32-bit length that is filled in
// when it ends: the walk is depth first, so nothing else is written into the
// stream while a piece is open, and no byte is written twice. The walk runs
// in the frame of the marshal function itself, so that every error (the
// module's own, a hook's, Lua's) leaves the call as it was raised, with its
// status and the frames of the code that raised it. The stream's buffer
// belongs to the call's state, which the Lua state's encoder pool lists: a
// call that ends normally frees it at once; what an error left allocated
// the next call frees as it starts, or the next collection (see
// encoder_pool).
#include <cstdint>
#include <cstring>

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

// The stream's first block, inside the encoder state: a small value's
// stream takes no allocation of its own (a record of the usual kind, 213
// bytes, fits).
constexpr size_t first_block_size = 256;

// Lua stack that the walk reserves as it descends one level: what the level
// keeps while it recurses (its upvalue table or hook record, a key and a
// value), and what beginning the next entry pushes before that entry's own
// level reserves (luaL_getmetafield's metatable and field and then
// number_value's copy, or the field and an error's position and message).
constexpr int level_slots = 3;
constexpr int entry_slots = 3;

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

// Trivially destructible: it is part of a malloc'd block that the encoder
// pool frees.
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
    if (!chunk) luaL_error(L, "Out of memory!");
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

struct encoder_pool;

// The state of one encode call, a block of the C heap. Each state belongs to
// the pool of its Lua state from the moment it is allocated until it is
// freed.
struct call_state : encoder {
  encoder_pool *pool;
  call_state *prev, *next;  // in the pool's list
  const char *frame;        // encode_stream's frame of the call, on the C stack
};
// glibc's per-thread cache serves blocks up to 1,032 bytes: past them a
// malloc and free of the state cost 200 instructions more.
static_assert(sizeof(call_state) <= 1032, "the call state outgrows malloc's fast path");

// One per Lua state, in the registry: the states of the calls that started
// and did not end normally, those still running and those an error left.
// An error leaves the call's buffers allocated. So each call frees, as it
// starts and as it ends, the states of the calls that have certainly
// finished; and while the pool lists any state, the collector finalises a
// watch (an empty userdata that nothing holds, made again after each
// finalisation while states are listed), whose finaliser frees them too:
// a failed call's buffers then go with the next collection, even if no
// other call follows. One watch a collection cycle, not an object a call:
// a userdata with a finaliser for every call cost a small value's encode a
// quarter of its time.
struct encoder_pool {
  call_state *calls;
  bool watched;  // a watch is waiting for the collector
};

// Whether the call of state s has certainly finished, judged from here, a
// frame address of the code that asks. Every call still running is a
// caller of that code: marshal calls nest through hooks and restore
// functions, which cannot yield across them, so all the running calls of a
// Lua state (of any of its coroutines) are on one C stack, above the code
// that runs now. A call whose frame is at or below here has ended. Where a
// frame is not on this thread's known stack (a host that runs Lua on stacks
// of its own, or another thread's), nothing is certain.
bool finished(const call_state *s, const char *here) {
  return on_thread_stack(here) && on_thread_stack(s->frame) && s->frame <= here;
}

// Frees the state and everything it still holds.
void drop(call_state *s) {
  encoder_pool *pool = s->pool;
  if (s->prev) {
    s->prev->next = s->next;
  } else {
    pool->calls = s->next;
  }
  if (s->next) s->next->prev = s->prev;
  release(*s);
  buffer_scratch_free(s, sizeof(call_state));
}

void drop_finished(encoder_pool *pool, const char *here) {
  for (call_state *s = pool->calls, *next; s; s = next) {
    next = s->next;
    if (finished(s, here)) drop(s);
  }
}

// Whether L is the main thread with nothing below the running C function:
// where the state closes (both hosts run the finalisers so), or where a
// host collects from C between calls. No marshal call runs below such a
// function; Lua code cannot call one on the main thread there (a coroutine
// whose body is the function is another thread).
bool at_base_of_main(lua_State *L) {
  lua_Debug ar;
  if (lua_getstack(L, 1, &ar)) return false;
  const bool main = lua_pushthread(L) == 1;
  lua_pop(L, 1);
  return main;
}

// The key of the pool in the registry.
const char pool_key = 0;

// Makes a watch for the pool at index (whose environment is the watches'
// metatable), unless one is waiting. Pushes two values for a moment.
void watch(lua_State *L, encoder_pool *pool, int index) {
  if (pool->watched) return;
  lua_newuserdata(L, 0);
  lua_getfenv(L, index);
  lua_setmetatable(L, -2);
  lua_pop(L, 1);
  pool->watched = true;
}

// The pool of the Lua state, pushed, or null (nothing pushed) before the
// first encode has made one.
encoder_pool *push_pool_if_any(lua_State *L) {
  lua_pushlightuserdata(L, const_cast<char *>(&pool_key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_type(L, -1) == LUA_TUSERDATA) return static_cast<encoder_pool *>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return nullptr;
}

// The pool's finaliser, and the watches' (their metatable's __gc): frees
// every state left where the state closes, else only what has certainly
// finished, and watches again while states are listed. Lua code can reach
// both functions through the debug library and call them on anything, or
// give the watches' metatable to a userdata of its own: none of that frees
// a state that may still be in use.
int pool_gc(lua_State *L) {
  encoder_pool *pool = push_pool_if_any(L);  /* pool */
  if (!pool) return 0;
  const int at = lua_gettop(L);
  if (at_base_of_main(L)) {
    while (pool->calls) drop(pool->calls);
    return 0;
  }
  pool->watched = false;
  drop_finished(pool, static_cast<const char *>(__builtin_frame_address(0)));
  if (pool->calls && lua_checkstack(L, 2)) watch(L, pool, at);
  return 0;
}

// Pushes the pool of the Lua state, made on first use, with the watches'
// metatable as its environment.
encoder_pool *push_pool(lua_State *L) {
  if (encoder_pool *pool = push_pool_if_any(L)) return pool;
  auto *pool = static_cast<encoder_pool *>(lua_newuserdata(L, sizeof(encoder_pool)));
  pool->calls = nullptr;
  pool->watched = false;
  lua_createtable(L, 0, 1);  /* pool mt */
  lua_pushcfunction(L, pool_gc);
  lua_setfield(L, -2, "__gc");
  lua_pushvalue(L, -1);
  lua_setmetatable(L, -3);
  lua_setfenv(L, -2);
  lua_pushlightuserdata(L, const_cast<char *>(&pool_key));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return pool;
}

// Allocates the state of a call whose encode_stream frame is frame, listed
// in the pool, which is pushed. First frees what the calls that have
// finished left: a loop of failing calls then holds one failed call's
// memory at a time.
call_state *push_encoder(lua_State *L, const char *frame) {
  encoder_pool *pool = push_pool(L);  /* pool */
  if (pool->calls) drop_finished(pool, frame);
  watch(L, pool, lua_gettop(L));
  auto *s = static_cast<call_state *>(buffer_scratch_alloc(sizeof(call_state)));
  if (!s) luaL_error(L, "Out of memory!");
  s->depth = 0;
  buffer_init_in(&s->stream, s->first_block, first_block_size);
  for (level_walk *&chunk : s->chunks) chunk = nullptr;
  numbering_init(s->numbers);
  s->pool = pool;
  s->prev = nullptr;
  s->next = pool->calls;
  if (s->next) s->next->prev = s;
  pool->calls = s;
  s->frame = frame;
  return s;
}

// The call of state s has ended normally: frees its state, and what the
// calls nested in it left (they have all ended now).
void end_call(call_state *s) {
  encoder_pool *pool = s->pool;
  const char *frame = s->frame;
  drop(s);
  if (pool->calls) drop_finished(pool, frame);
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
  if (e.depth >= max_depth) luaL_error(L, "nesting too deep (more than %d levels)", max_depth);
  if (below_c_stack_floor(e.stack_floor)) luaL_error(L, "nesting too deep (C stack exhausted)");
  if (!lua_checkstack(L, level_slots + entry_slots)) luaL_error(L, "nesting too deep (Lua stack exhausted)");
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
  if (lua_type(L, -1) != LUA_TFUNCTION) luaL_error(L, "__persist must return a function");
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
  if (ar.what[0] == 'C') luaL_error(L, "attempt to persist a C function '%s'", ar.name);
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
      luaL_error(L, "cannot read upvalue %d of a function without debug information (stripped bytecode)", i);
    }
    lua_rawseti(L, -2, i);
  }
  const int upvalues = lua_gettop(L);
  open_piece(L, e, level, buffer, upvalues, upvalues - 1, 0);
  return true;
}

// Tables, functions, userdata and the types that cannot be written: the
// rare and heavy cases, kept out of encode_entry so that its common path
// stays short. Returns whether the value started a level.
__attribute__((noinline)) bool encode_object(lua_State *L, encoder &e, marshal_buffer *buffer,
                                             int index, int type) {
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
        luaL_error(L, "attempt to encode userdata (no __persist hook)");
      }
      return encode_hooked(L, e, buffer, index, key);
    default:
      luaL_error(L, "invalid value type (%s)", lua_typename(L, type));
      return false;
  }
}

// Writes the entry of the value at index (an absolute stack position). A
// table, function or userdata written whole starts a level instead, where
// the walk goes on: then it returns true.
__attribute__((always_inline)) inline bool encode_entry(lua_State *L, encoder &e, marshal_buffer *buffer, int index) {
  int type = lua_type(L, index);
  switch (type) {
    case LUA_TNIL:
      put_byte(L, buffer, TAG_NIL);
      return false;
    case LUA_TBOOLEAN: {
      char bytes[boolean_entry] = {TAG_BOOLEAN, static_cast<char>(lua_toboolean(L, index) ? 1 : 0)};
      buffer_write(L, bytes, boolean_entry, buffer);
      return false;
    }
    case LUA_TNUMBER: {
      char bytes[number_entry];
      bytes[0] = TAG_NUMBER;
      store_double(bytes + tag_size, lua_tonumber(L, index));
      buffer_write(L, bytes, number_entry, buffer);
      return false;
    }
    case LUA_TSTRING: {
      // A string value (key or not) is read as it is: no conversion happens.
      // Its length field bounds it, not the size of the whole entry.
      size_t n;
      const char *s = lua_tolstring(L, index, &n);
      buffer_check_length(L, n);
      if (buffer->capacity - buffer->length < string_head + n) {
        buffer_reserve(L, buffer, string_head + n);
      }
      char *out = buffer->data + buffer->length;
      out[0] = static_cast<char>(TAG_STRING);
      store_u32(out + tag_size, static_cast<std::uint32_t>(n));
      std::memcpy(out + string_head, s, n);
      buffer->length += string_head + n;
      return false;
    }
    default:
      return encode_object(L, e, buffer, index, type);
  }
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

void encode_stream(lua_State *L) {
  using namespace encode_frame;
  if (lua_gettop(L) == 0) lua_pushnil(L);
  switch (lua_type(L, constants)) {
    case LUA_TNONE:  // no constants, as with nil
    case LUA_TNIL:
    case LUA_TTABLE:
      break;
    default:
      luaL_error(L, "bad argument #2 to encode (expected table)");
  }
  lua_settop(L, constants);
  if (!lua_checkstack(L, top + entry_slots)) luaL_error(L, "stack overflow");
  lua_pushnil(L);  // numbered_list: made when the anchors are full
  call_state &e = *push_encoder(L, static_cast<const char *>(__builtin_frame_address(0)));
  lua_settop(L, top);
  e.stack_floor = c_stack_floor();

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
  lua_replace(L, numbered_list);
  lua_settop(L, numbered_list);  /* value constants stream */
}

int marshal_encode(lua_State *L) {
  encode_stream(L);
  return 1;
}
