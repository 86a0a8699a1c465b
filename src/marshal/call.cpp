// A marshal call's memory: the call objects, their cache and their blocks
// (the rule is in call.h).
#include "marshal/call.h"

#include "marshal/errors.h"

namespace {

// The registry key of keep (the objects that the cache holds, held until
// the next tick, and the ticks' metatable).
const char keep_key = 0;

void push_key(lua_State *L, const char *key) { lua_pushlightuserdata(L, const_cast<char *>(key)); }

// A table of 2 array slots, with a metatable of weak values when weak.
void new_table(lua_State *L, bool weak) {
  lua_createtable(L, 2, 0);
  if (weak) {
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
  }
}

// The table under key in the registry, pushed; made (with a metatable of
// weak values when weak) where anything else stands there.
void push_table(lua_State *L, const char *key, bool weak) {
  push_key(L, key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  new_table(L, weak);
  push_key(L, key);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// The cache at index, pushed (see call_cache); a new one takes its place
// where Lua code put anything else there (LuaJIT's debug.setupvalue). For
// no_cache, a new table that nothing keeps.
void push_cache(lua_State *L, int cache) {
  if (cache != no_cache) {
    lua_pushvalue(L, cache);
    if (lua_istable(L, -1)) return;
    lua_pop(L, 1);
  }
  new_table(L, true);
  if (cache != no_cache) {
    lua_pushvalue(L, -1);
    lua_replace(L, cache);
  }
}

// Keep's slots past the objects': the ticks' metatable, whether a tick is
// pending, and the spare tick (see make_spare).
constexpr int tick_metatable = 3;
constexpr int tick_pending = 4;
constexpr int tick_spare = 5;

// The tick's finaliser: a cycle of the collector has ended since the
// objects in keep were kept; they are held weakly from now on. Makes nothing
// and runs no Lua: it may run as the state closes.
int tick(lua_State *L) {
  push_key(L, &keep_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) {
    for (int kind = 1; kind <= 2; kind++) {
      lua_rawgeti(L, -1, kind);
      if (lua_type(L, -1) == LUA_TUSERDATA) {
        auto *s = static_cast<call_object *>(lua_touserdata(L, -1));
        if (lua_objlen(L, -1) >= sizeof(call_object) && s->self == s) s->kept = false;
      }
      lua_pop(L, 1);
      lua_pushnil(L);
      lua_rawseti(L, -2, kind);
    }
    lua_pushnil(L);
    lua_rawseti(L, -2, tick_pending);
  }
  lua_pop(L, 1);
  return 0;
}

// Pushes the ticks' metatable that keep (on top) holds, or a new one that
// it holds from then on: a table whose __gc is tick.
void push_tick_metatable(lua_State *L) {
  lua_rawgeti(L, -1, tick_metatable);
  if (lua_istable(L, -1)) {
    lua_pushliteral(L, "__gc");
    lua_rawget(L, -2);
    const bool ours = lua_tocfunction(L, -1) == tick;
    lua_pop(L, 1);
    if (ours) return;
  }
  lua_pop(L, 1);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, tick);
  lua_setfield(L, -2, "__gc");
  lua_pushvalue(L, -1);
  lua_rawseti(L, -3, tick_metatable);
}

// A tick: a userdata of no bytes whose metatable's __gc is tick, pushed
// (keep on top below it).
void push_tick(lua_State *L) {
  push_tick_metatable(L);  /* keep metatable */
  lua_newuserdata(L, 0);
  lua_insert(L, -2);  /* keep tick metatable */
  lua_setmetatable(L, -2);
}

// Keep holds the object at index (absolute) until the next tick. Where no
// tick is pending, the spare one (see make_spare) or a new one is dropped,
// so that the collector finds it unreachable and finalises it at the end
// of the cycle that is running or of the next; it is marked pending only
// once it exists (a memory error in between leaves none marked).
void keep_object(lua_State *L, int index, call_kind kind) {
  push_table(L, &keep_key, false);  /* keep */
  lua_rawgeti(L, -1, tick_pending);
  const bool pending = lua_toboolean(L, -1);
  lua_pop(L, 1);
  if (!pending) {
    lua_rawgeti(L, -1, tick_spare);
    if (lua_type(L, -1) != LUA_TUSERDATA) {
      lua_pop(L, 1);
      push_tick(L);
    }
    lua_pop(L, 1);  /* keep */
    lua_pushnil(L);
    lua_rawseti(L, -2, tick_spare);
    lua_pushboolean(L, 1);
    lua_rawseti(L, -2, tick_pending);
  }
  lua_pushvalue(L, index);
  lua_rawseti(L, -2, static_cast<int>(kind));
  lua_pop(L, 1);
}

// A call on an object that keep does not hold will keep it as it ends: the
// tick that it may drop then is made now, before the walk, and held as the
// spare until then. Made at the end, it would lie above the memory that the
// walk grew (its Lua stack), which the collector shrinks, and so keep the
// allocator from growing that memory in place again on the next call.
void make_spare(lua_State *L) {
  push_table(L, &keep_key, false);  /* keep */
  lua_rawgeti(L, -1, tick_pending);
  lua_rawgeti(L, -2, tick_spare);
  if (!lua_toboolean(L, -2) && lua_type(L, -1) != LUA_TUSERDATA) {
    lua_pop(L, 2);
    push_tick(L);  /* keep tick */
    lua_rawseti(L, -2, tick_spare);
    lua_pop(L, 1);
    return;
  }
  lua_pop(L, 3);
}

}  // namespace

call_object *to_call_object(lua_State *L, int index, std::size_t size) {
  if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != size) return nullptr;
  auto *s = static_cast<call_object *>(lua_touserdata(L, index));
  return s->self == s ? s : nullptr;
}

call_object *call_take(lua_State *L, call_kind kind, std::size_t size, int slot, std::uint64_t serial, bool *reset,
                       int cache) {
  push_cache(L, cache);
  lua_rawgeti(L, -1, static_cast<int>(kind));
  call_object *s = to_call_object(L, -1, size);
  if (s && !s->busy) {
    lua_replace(L, slot);
  } else {
    // Busy: nested in a hook of the call that runs on it, or left by a call
    // that an error ended; either way the call's frame holds it, if anything.
    lua_pop(L, 1);
    s = static_cast<call_object *>(lua_newuserdata(L, size));
    s->self = s;
    s->kept = false;
    s->blocks = nullptr;
    lua_createtable(L, 0, 0);
    lua_setfenv(L, -2);
    lua_pushvalue(L, -1);
    lua_rawseti(L, -3, static_cast<int>(kind));
    lua_replace(L, slot);
  }
  lua_pop(L, 1);
  // The blocks are the environment's: Lua code (the debug library) can
  // replace it between calls, and then the pointers into the old ones go.
  lua_getfenv(L, slot);
  const void *blocks = lua_topointer(L, -1);
  *reset = blocks != s->blocks;
  s->blocks = blocks;
  s->busy = true;
  if (!s->kept) make_spare(L);
  // A call object that Lua code swapped into a running call's slot, or one
  // made where a collected one lay, never carries the running call's number.
  s->serial = serial;
  return s;
}

call_object *call_new(lua_State *L, std::size_t size, std::uint64_t serial) {
  auto *s = static_cast<call_object *>(lua_newuserdata(L, size));
  s->self = s;
  s->busy = true;
  s->kept = false;
  s->serial = serial;
  lua_getfenv(L, -1);
  s->blocks = lua_topointer(L, -1);
  lua_pop(L, 1);
  return s;
}

void call_done(lua_State *L, call_object *s, call_kind kind, int slot, int cache) {
  s->busy = false;
  if (s->kept) return;  // the cache and keep hold it since an earlier call
  push_cache(L, cache);
  lua_pushvalue(L, slot);
  lua_rawseti(L, -2, static_cast<int>(kind));
  lua_pop(L, 1);
  keep_object(L, slot, kind);
  s->kept = true;
}

void call_check(lua_State *L, const call_object *s, int slot, std::uint64_t serial) {
  // What the slot holds is alive, so its payload may be read once it is a
  // userdata of a call object's size at least.
  bool same = lua_touserdata(L, slot) == s && lua_type(L, slot) == LUA_TUSERDATA &&
              lua_objlen(L, slot) >= sizeof(call_object) && s->self == s && s->serial == serial && s->busy;
  if (same) {
    lua_getfenv(L, slot);
    same = lua_topointer(L, -1) == s->blocks;
    lua_pop(L, 1);
  }
  if (!same) marshal_error(L, "marshal call state lost");
}

char *call_block(lua_State *L, call_object *s, int slot, int block, std::size_t n) {
  if (lua_touserdata(L, slot) != s || !lua_checkstack(L, 2)) marshal_error(L, "marshal call state lost");
  lua_getfenv(L, slot);
  if (lua_topointer(L, -1) != s->blocks) marshal_error(L, "marshal call state lost");
  auto *p = static_cast<char *>(lua_newuserdata(L, n));
  lua_rawseti(L, -2, block);
  lua_pop(L, 1);
  return p;
}

bool blocks_hold(lua_State *L, int block, const void *p, std::size_t size) {
  if (!lua_istable(L, -1)) return false;
  lua_rawgeti(L, -1, block);
  const bool held = lua_touserdata(L, -1) == p && lua_type(L, -1) == LUA_TUSERDATA && lua_objlen(L, -1) >= size;
  lua_pop(L, 1);
  return held;
}

bool call_holds(lua_State *L, int slot, int block, const void *p, std::size_t size) {
  if (!lua_checkstack(L, 2)) return false;
  lua_getfenv(L, slot);
  const bool held = blocks_hold(L, block, p, size);
  lua_pop(L, 1);
  return held;
}

void push_call_cache(lua_State *L) { new_table(L, true); }
