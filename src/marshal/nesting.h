// How deep a marshal call may go: max_depth levels of its own, and the C
// stack of the thread, which calls nested through hooks and restore
// functions share.
#pragma once

#include <lua.hpp>

// The lowest C stack address that a walk on this thread may reach, leaving
// room for the hooks, restore functions and error handling that run below
// it; null where the thread's stack is not known (the check is then only
// the level limit). Taken once per marshal call.
const char *c_stack_floor();

// Marshal calls that may run nested in one another (through hooks and
// restore functions) on a C stack whose bounds are not known: a fiber, a
// coroutine library's stack. One such call takes under 1 KiB of C stack
// (measured on a 64 KiB fiber: 80 nested under PUC Lua overflow it, 180
// under LuaJIT), so this many leave most of a 64 KiB stack to the hooks,
// the loader and error handling. Where the bounds are known, the floor
// bounds the nesting instead.
constexpr int max_nested_calls = 16;

// A marshal call starts on a stack whose bounds are not known (its floor
// is null): counts it, and raises "nesting too deep (more than
// max_nested_calls marshal calls nested)" past the limit. leave_call counts
// its normal end. The count is kept for the thread and is a hint: a call
// that an error ended leaves it one too high, and one from another fiber
// may stand in it; where it is not 0 it is set to what the frames of the
// calling Lua thread show for certain.
void enter_call(lua_State *L);
void leave_call();

// Whether the caller's frame is already below floor.
inline bool below_c_stack_floor(const char *floor) {
  return floor && static_cast<const char *>(__builtin_frame_address(0)) < floor;
}

// The C function that runs in the frame ar names (from lua_getstack on
// L), or null for a Lua function. Pushes one value on L for a moment.
inline lua_CFunction frame_cfunction(lua_State *L, lua_Debug *ar) {
  lua_getinfo(L, "f", ar);
  const lua_CFunction f = lua_tocfunction(L, -1);
  lua_pop(L, 1);
  return f;
}

// Where lua_checkstack(L, n) has refused: raises "nesting too deep (Lua
// stack exhausted)" when the frame of the marshal function has reached
// Lua's limit for one C function, and otherwise the error Lua itself raises
// when it cannot grow the thread's stack (LuaJIT's lua_checkstack returns 0
// when memory runs out, where PUC Lua raises). Returns if the stack grew
// after all.
void stack_exhausted(lua_State *L, int n);

// Secures n more Lua stack slots for one more level of nesting.
inline void reserve_level_slots(lua_State *L, int n) {
  if (!lua_checkstack(L, n)) stack_exhausted(L, n);
}
