// The C stack bounds of the running thread, looked up once per thread.
#include "marshal/nesting.h"

#include <cstddef>
#include <cstdint>

#include "marshal/errors.h"
#include "marshal/marshal.h"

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

}  // namespace

// What the module keeps for each thread, in one block of thread-local
// storage that a call reaches once: the thread's stack bounds and the floor
// they give, looked up on its first call; the number of the last call that
// started; the records of the calls that run, outermost first, each below
// the one before it on the C stack.
struct thread_calls {
  bool looked_up;
  stack_bounds bounds;
  const char *floor;
  std::uint64_t started;
  int count;
  const char *at[max_nested_calls];
  const lua_State *on[max_nested_calls];  // the Lua thread each call runs on
};

namespace {
thread_local thread_calls this_thread = {false, {nullptr, nullptr}, nullptr, 0, 0, {}, {}};

void look_up_bounds(thread_calls &t) {
  t.bounds = find_bounds();
  if (t.bounds.low) {
    auto size = static_cast<std::size_t>(t.bounds.high - t.bounds.low);
    std::size_t reserve = size >= 4 * stack_reserve ? stack_reserve : size / 4;
    t.floor = t.bounds.low + reserve;
  }
  t.looked_up = true;
}

// Forgets the records at at or below: those of calls that have ended.
void forget_below(thread_calls &t, const char *at) {
  while (t.count > 0 && t.at[t.count - 1] <= at) t.count--;
}

int grown(lua_State *) { return 0; }

// The marshal calls that run on L, the one that calls this included: those
// whose frames L holds.
int calls_on(lua_State *L) {
  if (!lua_checkstack(L, 1)) return max_nested_calls + 1;
  lua_Debug ar;
  int n = 0;
  for (int level = 0; lua_getstack(L, level, &ar); level++) {
    lua_getinfo(L, "f", &ar);
    const lua_CFunction f = lua_tocfunction(L, -1);
    lua_pop(L, 1);
    n += f == marshal_encode || f == marshal_decode || f == marshal_clone;
  }
  return n;
}

// At the limit: a call that an error ended on L, the calling Lua thread,
// may have left a record above the calls that run (a later call from
// deeper on the C stack): the records of L's calls beyond those that L's
// frames hold go, the latest first. Only here, where the limit would
// raise, are the frames read; the records of calls on other threads (a
// coroutine that a hook resumed) stay.
void forget_ended_on(lua_State *L, thread_calls &t) {
  int recorded = 0;
  for (int i = 0; i < t.count; i++) recorded += t.on[i] == L;
  int ended = recorded - (calls_on(L) - 1);
  for (int i = t.count - 1; i >= 0 && ended > 0; i--) {
    if (t.on[i] != L) continue;
    for (int j = i; j + 1 < t.count; j++) {
      t.at[j] = t.at[j + 1];
      t.on[j] = t.on[j + 1];
    }
    t.count--;
    ended--;
  }
}
}  // namespace

void enter_call(lua_State *L, nested_call *call) {
  thread_calls &t = this_thread;
  if (!t.looked_up) look_up_bounds(t);
  call->at = reinterpret_cast<const char *>(call);
  call->thread = &t;
  call->serial = ++t.started;
  // A host that runs Lua on stacks of its own (fibers, coroutines in C)
  // is not on the thread's stack: no floor is known there.
  const bool on_thread_stack = t.floor && call->at > t.bounds.low && call->at <= t.bounds.high;
  call->stack_floor = on_thread_stack ? t.floor : nullptr;
  forget_below(t, call->at);
  if (t.count >= max_nested_calls) forget_ended_on(L, t);
  if (t.count >= max_nested_calls) {
    marshal_error(L, "nesting too deep (more than %d marshal calls nested)", max_nested_calls);
  }
  t.on[t.count] = L;
  t.at[t.count++] = call->at;
}

void leave_call(const nested_call *call) { forget_below(*call->thread, call->at); }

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
