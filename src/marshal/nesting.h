// How deep a marshal call may go: max_depth levels of its own, and the C
// stack of the thread, which calls nested through hooks and restore
// functions share.
#pragma once

#include <lua.hpp>

#include <cstdint>

// Marshal calls that may run nested in one another on one C stack (through
// hooks, restore functions, finalisers and the coroutines they resume). One
// such call takes under 1 KiB of C stack (docs/design.md has the figures),
// so this many leave most of a 64 KiB stack to the hooks, the loader and
// error handling, on any stack: a fiber whose stack lies inside the thread's own cannot be
// told from the thread by its addresses. Where the thread's bounds are known,
// the floor bounds the C stack as well.
constexpr int max_nested_calls = 16;

// Where a marshal call stands among the calls nested on this thread's C
// stack: a record in the frame of the marshal function.
struct nested_call {
  const char *at;           // the record's own address
  // The lowest C stack address that the call's walk may reach, leaving
  // room for the hooks, restore functions and error handling that run
  // below it; null where the thread's stack is not known (a fiber's).
  const char *stack_floor;
  std::uint64_t serial;     // the call's number among the calls started on this thread
  struct thread_calls *thread;
};

// A marshal call starts: raises "nesting too deep (more than
// max_nested_calls marshal calls nested)" when that many run below it.
// The calls that run are those whose records lie above this one's on the
// C stack, which grows down: a call that an error ended left its record
// where the frames of later calls come, as deep as it was or deeper, and
// the first call that starts there or higher up, or the normal end of a
// call that it ran nested in, forgets it. One that a later call from
// deeper still finds is forgotten where the limit would be reached: the
// calling Lua thread's frames then say how many of its calls run.
// leave_call records a call's normal end.
void enter_call(lua_State *L, nested_call *call);
void leave_call(const nested_call *call);

// Whether the caller's frame is already below floor.
inline bool below_c_stack_floor(const char *floor) {
  return floor && static_cast<const char *>(__builtin_frame_address(0)) < floor;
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
