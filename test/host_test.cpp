// marshal in hosts that embed Lua as servers and coroutine libraries do:
// coroutines resumed from C with nothing on the main thread (as nginx's Lua
// module runs every request) whose hooks make the main state collect;
// fibers whose stacks lie inside the thread's own stack, or in mappings of
// their own; marshal.encode called by lua_pcall with no Lua frame at all;
// lua_close after failed calls. Every call must give its value or its
// clean error, and neither memory nor the time of good calls may grow with
// the calls that failed. The Lua side is host_cases.lua. Built against
// each runtime that test/CMakeLists.txt lists.
#include <gtest/gtest.h>

#include <lua.hpp>

#if !defined(_WIN32)
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "lua_host.h"

// Sanitized, AddressSanitizer is told of every switch between fibers (see
// cstack_test.cpp), and its quarantine of freed memory, which stays
// resident, is kept to 16 MiB: the memory bounds are that much looser.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define VORLIX_ASAN_FIBERS 1
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=16"; }
constexpr long sanitizer_slack_kib = 32 * 1024;
#else
constexpr long sanitizer_slack_kib = 0;
#endif

namespace {

// Resident memory of the process in KiB, or -1 where it is not measured
// (VORLIX_NO_RSS: under valgrind) or cannot be read.
long resident_kib() {
  if (std::getenv("VORLIX_NO_RSS")) return -1;
  std::FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

int host_resident_kib(lua_State *L) {
  lua_pushnumber(L, static_cast<lua_Number>(resident_kib()));
  return 1;
}

// The main thread of the state under test.
lua_State *main_thread;

// What a host's C code does on the main thread while a coroutine runs:
// allocates there and collects in full. Finalisers then run on the main
// thread, which has no Lua frame.
int host_collect_main(lua_State *L) {
  if (!lua_checkstack(main_thread, 1)) return luaL_error(L, "no stack on the main thread");
  lua_newtable(main_thread);
  lua_gc(main_thread, LUA_GCCOLLECT, 0);
  lua_pop(main_thread, 1);
  return 0;
}

int host_swap(lua_State *L);

lua_State *open_state() {
  lua_State *L = luaL_newstate();
  if (!L) return nullptr;
  main_thread = L;
  std::string error = lua_host::open(L);
  if (error.empty()) {
    lua_register(L, "host_resident_kib", host_resident_kib);
    lua_register(L, "host_collect_main", host_collect_main);
    lua_register(L, "host_swap", host_swap);
    error = lua_host::run(L, "host_cases = require 'host_cases'", "cases");
  }
#if defined(VORLIX_LUAJIT_OPENRESTY)
  if (error.empty()) error = lua_host::jit_on(L);
#endif
  if (!error.empty()) {
    ADD_FAILURE() << error;
    lua_close(L);
    return nullptr;
  }
  return L;
}

// Closes a state that open_state made; OpenResty's LuaJIT must still
// compile then.
void close_state(lua_State *L) {
#if defined(VORLIX_LUAJIT_OPENRESTY)
  EXPECT_EQ(lua_host::jit_on(L), "");
#endif
  lua_close(L);
}

// A new thread of L, anchored in the registry as nginx anchors a
// request's: its reference is *ref.
lua_State *new_thread(lua_State *L, int *ref) {
  if (!lua_checkstack(L, 1)) return nullptr;
  lua_State *co = lua_newthread(L);
  *ref = luaL_ref(L, LUA_REGISTRYINDEX);
  return co;
}

#if defined(_WIN32)
}  // namespace
#include "host_fibers_windows.h"  // switch_to, run_on_mapped_fiber: Windows fibers
namespace {
#else
// Fibers: contexts switched with swapcontext. The thread's own context is
// the first; a fiber runs body(arg) and then goes on to the thread's.
struct context {
  ucontext_t uc;
  const void *bottom = nullptr;  // its stack, for AddressSanitizer
  std::size_t size = 0;
  void (*body)(void *) = nullptr;
  void *arg = nullptr;
};

context thread_context;
context *running = &thread_context;
context *previous = nullptr;

// AddressSanitizer learns the stack of the context it came from when it
// lands; the thread's own is learned so.
void landed(void *fake_stack) {
#ifdef VORLIX_ASAN_FIBERS
  const void *bottom;
  std::size_t size;
  __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
  if (previous && !previous->bottom) {
    previous->bottom = bottom;
    previous->size = size;
  }
#else
  (void)fake_stack;
#endif
}

void switch_to(context &to) {
  previous = running;
  running = &to;
  context *self = previous;
  void *fake_stack = nullptr;
#ifdef VORLIX_ASAN_FIBERS
  __sanitizer_start_switch_fiber(&fake_stack, to.bottom, to.size);
#endif
  swapcontext(&self->uc, &to.uc);
  landed(fake_stack);
}

void fiber_entry() {
  landed(nullptr);
  context *self = running;
  self->body(self->arg);
  previous = self;
  running = &thread_context;
#ifdef VORLIX_ASAN_FIBERS
  __sanitizer_start_switch_fiber(nullptr, thread_context.bottom, thread_context.size);  // this fiber ends
#endif
  setcontext(&thread_context.uc);
}

void make_fiber(context &c, void *stack, std::size_t size, void (*body)(void *), void *arg) {
  getcontext(&c.uc);
  c.uc.uc_stack.ss_sp = stack;
  c.uc.uc_stack.ss_size = size;
  c.uc.uc_link = nullptr;
  c.bottom = stack;
  c.size = size;
  c.body = body;
  c.arg = arg;
  makecontext(&c.uc, fiber_entry, 0);
}

#endif

// Coroutines resumed from C, as nginx's Lua module runs requests: each a
// thread of the main state, made with lua_newthread and resumed with
// lua_resume from C, with no Lua frame on the main thread; several at a
// time, in turn, each yielding between its rounds of calls, the host
// collecting between resumes now and then. The hooks allocate and collect
// in full, on the main thread from C and from Lua.
TEST(Host, CoroutinesResumedFromC) {
  lua_State *L = open_state();
  ASSERT_NE(L, nullptr);
  constexpr int requests = 120, rounds = 4, at_once = 6;
  struct request {
    lua_State *co;
    int ref;
    int id;
    bool started;
  };
  std::vector<request> live;
  int made = 0, finished = 0, resumes = 0;
  std::string error;
  while (error.empty() && (made < requests || !live.empty())) {
    while (made < requests && static_cast<int>(live.size()) < at_once) {
      request r = {nullptr, 0, ++made, false};
      r.co = new_thread(L, &r.ref);
      ASSERT_NE(r.co, nullptr);
      live.push_back(r);
    }
    for (std::size_t i = 0; i < live.size() && error.empty();) {
      request &r = live[i];
      int status;
      if (!r.started) {
        ASSERT_TRUE(lua_checkstack(r.co, 4));
        lua_getfield(r.co, LUA_GLOBALSINDEX, "host_cases");
        lua_getfield(r.co, -1, "request");
        lua_remove(r.co, -2);
        lua_pushinteger(r.co, r.id);
        lua_pushinteger(r.co, rounds);
        r.started = true;
        status = lua_resume(r.co, 2);
      } else {
        status = lua_resume(r.co, 0);
      }
      if (++resumes % 7 == 0) lua_gc(L, LUA_GCCOLLECT, 0);
      if (status == LUA_YIELD) {
        i++;
        continue;
      }
      if (status != 0) {
        const char *message = lua_tostring(r.co, -1);
        error = message ? message : "(an error that is not a string)";
      }
      luaL_unref(L, LUA_REGISTRYINDEX, r.ref);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
      finished++;
    }
  }
  EXPECT_EQ(error, "");
  EXPECT_EQ(finished, requests);
  EXPECT_EQ(lua_host::run(L, "host_cases.calls(1, nil, 'afterwards')", "usable"), "");
  close_state(L);
}

#if !defined(_WIN32)
// Two fibers whose stacks are carved from an array in a frame of the
// thread's own stack, as some coroutine libraries do. Fiber A encodes a
// value whose hooks switch to fiber B; B makes calls of its own, good and
// failing, and switches back. A's stream must be the value's.
struct fiber_pair {
  context a, b;
  lua_State *la, *lb;
  std::string a_error = "(not run)", b_error;
  int b_rounds = 0;
};
fiber_pair *pair;

int nothing(lua_State *) { return 0; }

int host_swap(lua_State *L) {
  if (!pair) return 0;  // at rest: the stream of the value without switches
  switch_to(pair->b);
  // LuaJIT notes the thread it runs as a call from C enters it, not as a C
  // function returns to it: a call on this thread takes it back from B's.
  if (!lua_checkstack(L, 1)) return luaL_error(L, "no stack");
  lua_pushcfunction(L, nothing);
  lua_call(L, 0, 0);
  return 0;
}

void fiber_a_body(void *) {
  pair->a_error = lua_host::run(pair->la, "host_cases.fiber_a()", "fiber A");
}

// One round of fiber B's calls. Out of line: B never ends, so its frames
// that stay on its stack hold nothing that would need a destructor.
__attribute__((noinline)) void fiber_b_round() {
  pair->b_rounds++;
  std::string code = "host_cases.fiber_b(" + std::to_string(pair->b_rounds) + ")";
  std::string error = lua_host::run(pair->lb, code.c_str(), "fiber B");
  if (pair->b_error.empty()) pair->b_error = error;
}

void fiber_b_body(void *) {
  for (;;) {
    fiber_b_round();
    switch_to(pair->a);
  }
}

constexpr std::size_t inner_fiber_size = 256 * 1024;

// The frame that holds the fibers' stacks; A's below B's or above it.
__attribute__((noinline)) void run_fibers_in_frame(fiber_pair &p, bool a_below) {
  alignas(64) char stacks[2 * inner_fiber_size];
  char *low = stacks, *high = stacks + inner_fiber_size;
  make_fiber(p.a, a_below ? low : high, inner_fiber_size, fiber_a_body, nullptr);
  make_fiber(p.b, a_below ? high : low, inner_fiber_size, fiber_b_body, nullptr);
  switch_to(p.a);
#ifdef VORLIX_ASAN_FIBERS
  // B never ends, and frames on both stacks were left by switches.
  __asan_unpoison_memory_region(stacks, sizeof stacks);
#endif
}

class FibersInThreadStack : public testing::TestWithParam<bool> {};

TEST_P(FibersInThreadStack, EachCallGivesItsValue) {
  lua_State *L = open_state();
  ASSERT_NE(L, nullptr);
  fiber_pair p;
  int a_ref, b_ref;
  p.la = new_thread(L, &a_ref);
  p.lb = new_thread(L, &b_ref);
  ASSERT_TRUE(p.la && p.lb);
  pair = &p;
  run_fibers_in_frame(p, GetParam());
  pair = nullptr;
  EXPECT_EQ(p.a_error, "");
  EXPECT_EQ(p.b_error, "");
  EXPECT_GE(p.b_rounds, 2);
  EXPECT_EQ(lua_host::run(L, "host_cases.calls(1, nil, 'afterwards')", "usable"), "");
  close_state(L);
}

std::string order_label(const testing::TestParamInfo<bool> &info) {
  return info.param ? "a_below_b" : "a_above_b";
}

INSTANTIATE_TEST_SUITE_P(Host, FibersInThreadStack, testing::Values(true, false), order_label);

// Lua code run on a fiber of 256 KiB, a mapping of its own with a guard
// page below it.
struct mapped_job {
  lua_State *L;
  const char *code;
  std::string error = "(not run)";
};

void mapped_job_body(void *arg) {
  auto *j = static_cast<mapped_job *>(arg);
  j->error = lua_host::run(j->L, j->code, "fiber");
}

std::string run_on_mapped_fiber(lua_State *L, const char *code, std::size_t size = 256 * 1024) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void *block = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return "mmap failed";
  mprotect(block, page, PROT_NONE);
  mapped_job j = {L, code};
  context fiber;
  make_fiber(fiber, static_cast<char *>(block) + page, size, mapped_job_body, &j);
  switch_to(fiber);
  munmap(block, size + page);
  return j.error;
}
#endif

TEST(HostFiber, FailedEncodesHoldNoMemory) {
  if (resident_kib() < 0) GTEST_SKIP() << "resident memory is not measured here";
  lua_State *L = open_state();
  ASSERT_NE(L, nullptr);
  const std::string code = "host_cases.failures_bounded(" + std::to_string(64 * 1024 + sanitizer_slack_kib) + ")";
  EXPECT_EQ(run_on_mapped_fiber(L, code.c_str()), "");
  EXPECT_EQ(lua_host::run(L, "host_cases.calls(1, nil, 'afterwards')", "usable"), "");
  close_state(L);
}

TEST(HostFiber, GoodCallsCostTheSameAfterFailedOnes) {
  lua_State *L = open_state();
  ASSERT_NE(L, nullptr);
  EXPECT_EQ(run_on_mapped_fiber(L, "host_cases.good_calls_flat()"), "");
  close_state(L);
}

// Lua code run on a thread of its own, of stack_size bytes.
struct thread_job {
  lua_State *L;
  const char *code;
  std::string error = "(not run)";
};

#if defined(_WIN32)
DWORD WINAPI thread_job_body(void *arg) {
  auto *j = static_cast<thread_job *>(arg);
  j->error = lua_host::run(j->L, j->code, "thread");
  return 0;
}

std::string run_on_thread(lua_State *L, const char *code, std::size_t stack_size) {
  thread_job j = {L, code};
  HANDLE thread = CreateThread(nullptr, stack_size, thread_job_body, &j, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return "CreateThread failed";
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return j.error;
}
#else
void *thread_job_body(void *arg) {
  auto *j = static_cast<thread_job *>(arg);
  j->error = lua_host::run(j->L, j->code, "thread");
  return nullptr;
}

std::string run_on_thread(lua_State *L, const char *code, std::size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  thread_job j = {L, code};
  pthread_t thread;
  const int made = pthread_create(&thread, &attr, thread_job_body, &j);
  pthread_attr_destroy(&attr);
  if (made != 0) return "pthread_create failed";
  pthread_join(thread, nullptr);
  return j.error;
}
#endif

// 3000 finalisers that call marshal, pending when a call's hook collects:
// they run one at a time, each encode giving its stream, on threads and
// fibers of 256 KiB and 1 MiB.
TEST(HostStacks, PendingFinalisersRunOneAtATime) {
  for (std::size_t kib : {256, 1024}) {
    for (bool fiber : {false, true}) {
      lua_State *L = open_state();
      ASSERT_NE(L, nullptr);
      const char *code = "host_cases.pending_finalisers(3000)";
      const std::string error = fiber ? run_on_mapped_fiber(L, code, kib * 1024) : run_on_thread(L, code, kib * 1024);
      EXPECT_EQ(error, "") << (fiber ? "fiber of " : "thread of ") << kib << " KiB";
      close_state(L);
    }
  }
}

// Clones nested through hooks, each in a coroutine of its own, on a fiber
// of 64 KiB: the limit of nested calls sees the calls in every coroutine.
TEST(HostStacks, ClonesNestedThroughCoroutinesOnASmallFiber) {
  lua_State *L = open_state();
  ASSERT_NE(L, nullptr);
  for (const char *code : {"host_cases.nested_clones(10, 'coroutines')", "host_cases.nested_clones(150, 'coroutines')",
                           "host_cases.nested_clones(150, 'calls')"}) {
    EXPECT_EQ(run_on_mapped_fiber(L, code, 64 * 1024), "") << code;
  }
  close_state(L);
}

#if !defined(_WIN32)  // a Windows fiber takes no stack of the caller's
// A fiber of 64 KiB on an array in a frame of the thread's own stack: its
// frames lie inside the thread's bounds, and nested calls are bounded on it
// as on any fiber.
struct inner_job {
  lua_State *L;
  const char *code;
  std::string error = "(not run)";
};

void inner_job_body(void *arg) {
  auto *j = static_cast<inner_job *>(arg);
  j->error = lua_host::run(j->L, j->code, "fiber in the thread's stack");
}

__attribute__((noinline)) std::string run_on_fiber_in_frame(lua_State *L, const char *code) {
  alignas(64) char stack[64 * 1024];
  inner_job j = {L, code};
  context fiber;
  make_fiber(fiber, stack, sizeof stack, inner_job_body, &j);
  switch_to(fiber);
#ifdef VORLIX_ASAN_FIBERS
  __asan_unpoison_memory_region(stack, sizeof stack);
#endif
  return j.error;
}

TEST(HostStacks, NestedClonesOnAFiberInsideTheThreadsStack) {
  lua_State *L = open_state();
  ASSERT_NE(L, nullptr);
  for (const char *code : {"host_cases.nested_clones(120, 'calls')", "host_cases.nested_clones(400, 'calls')",
                           "host_cases.nested_clones(120, 'coroutines')"}) {
    EXPECT_EQ(run_on_fiber_in_frame(L, code), "") << code;
  }
  close_state(L);
}
#endif

// Resident memory after `states` states, each made, used by use(L) and
// closed, may grow by at most bound_kib over what it was after the first
// few. Where resident memory is not measured, one state.
template <typename Use>
void states_in_turn(int states, long bound_kib, Use use) {
  if (resident_kib() < 0) states = 1;
  const int warm = states > 1 ? 3 : 1;
  long base = -1;
  for (int i = 0; i < states; i++) {
    if (i == warm) base = resident_kib();
    lua_State *L = open_state();
    ASSERT_NE(L, nullptr);
    use(L);
    close_state(L);
    if (testing::Test::HasFailure()) return;
  }
  if (base >= 0) {
    const long grown = resident_kib() - base;
    EXPECT_LE(grown, bound_kib + sanitizer_slack_kib) << "KiB more resident after " << states - warm << " states closed";
  }
}

// The host pushes marshal.encode and its argument and calls it with
// lua_pcall: no Lua frame at all. Good and failing calls in turn, the host
// collecting between them now and then, then lua_close.
void encode_directly(lua_State *L, int calls) {
  ASSERT_TRUE(lua_checkstack(L, 4));
  for (int i = 0; i < calls; i++) {
    for (const char *value : {"direct_good", "direct_failing"}) {
      lua_getfield(L, LUA_GLOBALSINDEX, "marshal");
      lua_getfield(L, -1, "encode");
      lua_remove(L, -2);
      lua_getfield(L, LUA_GLOBALSINDEX, "host_cases");
      lua_getfield(L, -1, value);
      lua_remove(L, -2);
      const int status = lua_pcall(L, 1, 1, 0);
      if (status == 0 && std::strcmp(value, "direct_good") == 0) {
        // What it decodes to (check_stream in host_cases.lua).
        lua_getfield(L, LUA_GLOBALSINDEX, "host_cases");
        lua_getfield(L, -1, "check_stream");
        lua_remove(L, -2);
        lua_insert(L, -2);
        lua_pushinteger(L, 7);
        lua_pushfstring(L, "call %d", i);
        const int checked = lua_pcall(L, 3, 0, 0);
        ASSERT_EQ(checked, 0) << lua_tostring(L, -1);
        continue;
      }
      std::size_t n = 0;
      const char *s = lua_tolstring(L, -1, &n);
      const std::string result = s ? std::string(s, n) : "(not a string)";
      lua_pop(L, 1);
      if (std::strcmp(value, "direct_good") == 0) {
        ASSERT_EQ(status, 0) << "call " << i << ": " << result;
      } else {
        ASSERT_EQ(status, LUA_ERRRUN) << "call " << i;
        ASSERT_NE(result.find("refused by the hook"), std::string::npos) << "call " << i << ": " << result;
      }
    }
    if (i % 25 == 24) lua_gc(L, LUA_GCCOLLECT, 0);
  }
  ASSERT_EQ(lua_gettop(L), 0);
}

TEST(Host, EncodeCalledByLuaPcall) {
  lua_State *L = open_state();
  ASSERT_NE(L, nullptr);
  encode_directly(L, 1000);
  EXPECT_EQ(lua_host::run(L, "host_cases.calls(1, nil, 'afterwards')", "usable"), "");
  close_state(L);
  // And what failed calls left goes with the state: states in turn.
  states_in_turn(30, 24 * 1024, [](lua_State *state) { encode_directly(state, 20); });
}

// lua_close after failed calls: each case of host_cases.close_cases, on
// the main thread and on coroutines suspended, dead or dropped; states in
// turn, so that what a close leaves shows as resident memory (and to the
// leak checkers: AddressSanitizer's, valgrind in valgrind:host_close).
struct close_case {
  const char *name;
  const char *place;
};

void PrintTo(const close_case &c, std::ostream *os) { *os << c.name << " on " << c.place; }

class Close : public testing::TestWithParam<close_case> {};

TEST_P(Close, AfterFailedCalls) {
  const close_case c = GetParam();
  const std::string code = std::string("host_cases.fail_on('") + c.place + "', '" + c.name + "')";
  states_in_turn(30, 24 * 1024, [&](lua_State *L) { ASSERT_EQ(lua_host::run(L, code.c_str(), "close case"), ""); });
}

std::vector<close_case> close_cases() {
  std::vector<close_case> cases;
  for (const char *name : {"encode_hook", "decode_restore", "deep_decode", "deep_restore", "nested_clone"}) {
    for (const char *place : {"main", "suspended", "dead", "dropped"}) cases.push_back({name, place});
  }
  return cases;
}

std::string close_label(const testing::TestParamInfo<close_case> &info) {
  return std::string(info.param.name) + "_on_" + info.param.place;
}

INSTANTIATE_TEST_SUITE_P(Host, Close, testing::ValuesIn(close_cases()), close_label);

}  // namespace
