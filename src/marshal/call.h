// A marshal call's memory: what a call holds, and how it is given back.
//
// The rule: everything that a call holds is Lua memory that one call object
// owns. The object is a userdata in the frame of the marshal function that
// runs the call; its environment table holds the call's blocks, each a
// userdata too. The collector counts every byte as it is allocated, and it
// frees an object that no frame holds, with its blocks, at its own pace: a
// call that an error ended is over once its frame is gone, and nothing but
// the collector has to notice. The module runs no collection step, reads no
// frame to decide whether a call is over, and keeps no C memory for a call,
// so a call object needs no finaliser.
//
// One idle object of each kind is kept per Lua state for the next call,
// with its blocks, so that calls in a row reuse their memory: in a table
// with weak values that the marshal functions share as their first upvalue
// (the cache, reached without a lookup in the registry), and, from the end
// of a call to the end of the collector's next cycle, in a table of the
// registry that holds it strongly (keep). A userdata with a finaliser of
// its own (the tick), made as the call starts and dropped as the object is
// kept, marks the end of that cycle; the object is then held weakly, so the
// cycle after it frees what no call has taken since: two full collections
// give back all that an idle Lua state held for the module.
//
// A call that finds the idle object busy (a call nested in a hook of the one
// that runs on it, or one that an error ended) makes an object of its own,
// which takes its place in the cache.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The kinds of call object: the encoder's state, and the decoder's store of
// levels for a deep walk.
enum class call_kind : int { encoder = 1, decoder = 2 };

// What every call object's payload begins with.
struct call_object {
  const call_object *self;  // names the object: a userdata of the kind's size whose first word is its address
  bool busy;                // a call runs on it, or an error ended the call that ran on it
  bool kept;                // keep holds it until the collector's next cycle ends
  std::uint64_t serial;     // the call that runs on it, as numbered on its thread (see nested_call)
  const void *blocks;       // the environment table that holds its blocks, as the call found it
};
static_assert(std::is_trivially_destructible_v<call_object>, "an error may leave it at any point");

// Pushes a new cache: the first upvalue of every marshal function, and of
// the segments of a decode, which is where call_take and call_done run.
void push_call_cache(lua_State *L);

// Where call_take and call_done find the cache: the running function's
// first upvalue, or no cache at all (an object for one call alone).
constexpr int call_cache = lua_upvalueindex(1);
constexpr int no_cache = 0;

// Takes the idle object of kind (payload of size bytes, a call_object
// first) that the cache at index cache holds, or makes one, puts it at
// stack position slot, and starts a call on it: busy, with the call's
// serial (see nested_call). *reset is set when the object's blocks are not
// those it held the last time (a new object, or one whose environment was
// replaced): the caller then forgets the pointers it kept into them. Leaves
// the object's environment, its table of blocks, on top; uses three stack
// slots above the top for a moment.
call_object *call_take(lua_State *L, call_kind kind, std::size_t size, int slot, std::uint64_t serial, bool *reset,
                       int cache);

// Whether the table of blocks on top holds p, of size bytes at least, as
// block number `block` (see call_holds). Uses one stack slot.
bool blocks_hold(lua_State *L, int block, const void *p, std::size_t size);

// A call object of size bytes that no cache holds, pushed: busy, with the
// call's serial, for one call alone (a decoder's store larger than the kept one).
call_object *call_new(lua_State *L, std::size_t size, std::uint64_t serial);

// The call on the object at slot s ended normally: s is idle, and the one
// that the next call of its kind takes from the cache at index cache. Uses
// three stack slots above the top for a moment.
void call_done(lua_State *L, call_object *s, call_kind kind, int slot, int cache);

// After Lua code ran in the middle of a call (a hook, a restore function):
// raises "marshal call state lost" unless the object at slot is still s,
// running the call numbered serial, with its blocks. Uses one stack slot.
void call_check(lua_State *L, const call_object *s, int slot, std::uint64_t serial);

// A new block of n bytes for the call on the object s at slot, under number
// `block` in its blocks (1 and up): it replaces the block there, which the
// collector then frees. Raises Lua's memory error when there is no memory,
// and "marshal call state lost" when the slot no longer holds s. Uses two
// stack slots.
char *call_block(lua_State *L, call_object *s, int slot, int block, std::size_t n);

// Whether the call object at slot still holds p, of size bytes at least,
// as its block number `block`: Lua code can change what its environment
// holds (debug.getfenv), so a pointer kept into a block from an earlier
// call, or from before Lua code ran, is checked before it is used again.
// Uses two stack slots.
bool call_holds(lua_State *L, int slot, int block, const void *p, std::size_t size);

// Whether the userdata at index is a call object of size bytes (a payload
// that names itself): nothing that Lua code can make passes.
call_object *to_call_object(lua_State *L, int index, std::size_t size);
