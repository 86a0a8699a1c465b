// The C stack bounds of the running thread, looked up once per thread.
#include "marshal/nesting.h"

#include <cstddef>

#include "marshal/marshal.h"
#include "marshal/errors.h"

#include "system.h"

namespace {

// Left below the floor: a hook or restore function called from the deepest
// level runs there, and so does raising the error. Stacks of less than
// four times this keep a quarter of their size instead.
constexpr std::size_t stack_reserve = 128 * 1024;

struct stack_bounds {
  const char *low;   // null: unknown
  const char *high;
};

stack_bounds find_bounds() {
  stack_bounds b = {nullptr, nullptr};
  thread_stack_bounds(&b.low, &b.high);  // left null where unknown
  return b;
}

// The thread's bounds and the floor they give, looked up on the thread's
// first call: one access to thread-local storage a call.
struct thread_stack {
  bool looked_up;
  stack_bounds bounds;
  const char *floor;
};
thread_local thread_stack this_thread = {false, {nullptr, nullptr}, nullptr};

const thread_stack &thread_bounds() {
  thread_stack &t = this_thread;
  if (!t.looked_up) {
    t.bounds = find_bounds();
    if (t.bounds.low) {
      auto size = static_cast<std::size_t>(t.bounds.high - t.bounds.low);
      std::size_t reserve = size >= 4 * stack_reserve ? stack_reserve : size / 4;
      t.floor = t.bounds.low + reserve;
    }
    t.looked_up = true;
  }
  return t;
}

}  // namespace

const char *c_stack_floor() {
  const thread_stack &t = thread_bounds();
  const char *here = static_cast<const char *>(__builtin_frame_address(0));
  // A host that runs Lua on stacks of its own (fibers, coroutines in C)
  // is not on the thread's stack: nothing is known there.
  if (!t.floor || here <= t.bounds.low || here > t.bounds.high) return nullptr;
  return t.floor;
}

namespace {
int grown(lua_State *) { return 0; }

thread_local int nested_calls = 0;

// Frames that count_marshal_frames reads at most (each costs a walk from
// the top of the thread's stack); past them it counts what it found.
constexpr int frames_read = 1000;

// The marshal calls on L's stack of frames, the running one included.
int count_marshal_frames(lua_State *L) {
  lua_Debug ar;
  int n = 0;
  for (int level = 0; level < frames_read && lua_getstack(L, level, &ar); level++) {
    const lua_CFunction f = frame_cfunction(L, &ar);  // one slot: each marshal function reserves its own
    n += f == marshal_encode || f == marshal_decode || f == marshal_clone;
  }
  return n;
}
}  // namespace

void enter_call(lua_State *L) {
  if (nested_calls > 0) {
    const int below = count_marshal_frames(L) - 1;
    if (below < nested_calls) nested_calls = below < 0 ? 0 : below;
  }
  if (nested_calls >= max_nested_calls) {
    marshal_error(L, "nesting too deep (more than %d marshal calls nested)", max_nested_calls);
  }
  nested_calls++;
}

void leave_call() {
  if (nested_calls > 0) nested_calls--;
}

void stack_exhausted(lua_State *L, int n) {
  if (lua_gettop(L) + n <= LUAI_MAXCSTACK) {
    // Calling a C function makes Lua grow the stack for it the way that
    // raises (LUA_MINSTACK slots, more than a level asks for): a memory
    // error, or the thread's own stack overflow, is then Lua's. One slot
    // above the level's is always free here (the previous level reserved it).
    lua_pushcfunction(L, grown);
    lua_call(L, 0, 0);
    if (lua_checkstack(L, n)) return;
  }
  marshal_error(L, "nesting too deep (Lua stack exhausted)");
}
