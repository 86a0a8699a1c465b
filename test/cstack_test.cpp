// marshal on small C stacks: the cases of cstack_cases.lua, each run on a
// pthread and on a makecontext/swapcontext fiber of 64, 128 and 256 KiB (a
// stack the module cannot see the bounds of), calls nested in calls on
// 1 MiB too, with a guard page below each
// stack, so that an overflow is a crash of the case's process. Every case
// must end in its values or clean errors, and the state must work after it.
// Built against PUC Lua 5.1 and against LuaJIT (JIT on).
#include <gtest/gtest.h>

#include <lua.hpp>

#if !defined(_WIN32)
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "lua_host.h"

// Sanitized, AddressSanitizer is told of each switch to and from a fiber:
// it must know the stack it runs on to clear what a longjmp (a Lua error)
// leaves of the frames it skips.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define VORLIX_ASAN_FIBERS 1
#endif

namespace {

// The frame address of this C function: where a hook or restore function
// that calls it runs on the C stack.
int cstack_here(lua_State *L) {
  lua_pushnumber(L, static_cast<lua_Number>(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))));
  return 1;
}

struct job {
  lua_State *L;
  const char *code;
  std::string error;
};

void run_job(job *j) {
  j->error = lua_host::run(j->L, j->code, "cstack");
  if (j->error.empty()) j->error = lua_host::run(j->L, "cstack_cases.usable()", "usable");
}

#if defined(_WIN32)
}  // namespace
#include "stacks_windows.h"  // on_pthread, on_fiber: a Windows thread, a fiber
namespace {
#else
void *pthread_entry(void *arg) {
  run_job(static_cast<job *>(arg));
  return nullptr;
}

void on_pthread(job &j, std::size_t size) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, pthread_entry, &j), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

ucontext_t caller, fiber_context;
job *fiber_job;
#ifdef VORLIX_ASAN_FIBERS
const void *caller_bottom;
std::size_t caller_size;
#endif

void fiber_entry() {
#ifdef VORLIX_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(nullptr, &caller_bottom, &caller_size);
#endif
  run_job(fiber_job);
#ifdef VORLIX_ASAN_FIBERS
  __sanitizer_start_switch_fiber(nullptr, caller_bottom, caller_size);  // the fiber ends
#endif
}

// The fiber's stack is mmap'd, with a guard page below it.
void on_fiber(job &j, std::size_t size) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void *block = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  ASSERT_EQ(mprotect(block, page, PROT_NONE), 0);
  ASSERT_EQ(getcontext(&fiber_context), 0);
  fiber_context.uc_stack.ss_sp = static_cast<char *>(block) + page;
  fiber_context.uc_stack.ss_size = size;
  fiber_context.uc_link = &caller;
  fiber_job = &j;
  makecontext(&fiber_context, fiber_entry, 0);
#ifdef VORLIX_ASAN_FIBERS
  void *fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, fiber_context.uc_stack.ss_sp, size);
#endif
  const int switched = swapcontext(&caller, &fiber_context);
#ifdef VORLIX_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  ASSERT_EQ(switched, 0);
  munmap(block, size + page);
}
#endif

enum class stack_kind { pthread, fiber };

struct stack_case {
  stack_kind kind;
  int kib;
  const char *name;
};

void PrintTo(const stack_case &c, std::ostream *os) {
  *os << (c.kind == stack_kind::pthread ? "pthread " : "fiber ") << c.kib << " KiB, " << c.name;
}

std::string case_label(const testing::TestParamInfo<stack_case> &info) {
  return std::string(info.param.kind == stack_kind::pthread ? "pthread_" : "fiber_") +
         std::to_string(info.param.kib) + "k_" + info.param.name;
}

lua_State *open_state() {
  lua_State *L = luaL_newstate();
  if (!L) return nullptr;
  std::string error = lua_host::open(L);
  if (error.empty()) {
    lua_register(L, "cstack_here", cstack_here);
    error = lua_host::run(L, "cstack_cases = require 'cstack_cases'", "cases");
  }
  if (!error.empty()) {
    ADD_FAILURE() << error;
    lua_close(L);
    return nullptr;
  }
  return L;
}

class CStack : public testing::TestWithParam<stack_case> {};

TEST_P(CStack, EndsInValuesOrCleanErrors) {
  const stack_case &c = GetParam();
  lua_State *L = open_state();
  ASSERT_NE(L, nullptr);
  std::string code = std::string("cstack_cases.") + c.name + "()";
  job j = {L, code.c_str(), "(not run)"};
  const std::size_t size = static_cast<std::size_t>(c.kib) * 1024;
  if (c.kind == stack_kind::pthread) {
    on_pthread(j, size);
  } else {
    on_fiber(j, size);
  }
  EXPECT_EQ(j.error, "");
  lua_close(L);
}

#if defined(VORLIX_LUAJIT_OPENRESTY)
constexpr int loader_functions_kib = 512;
#else
constexpr int loader_functions_kib = 256;
#endif
#if defined(VORLIX_LUAJIT_UPSTREAM)
constexpr int loader_parens_kib = 128;
#else
constexpr int loader_parens_kib = 64;
#endif

std::vector<stack_case> all_cases() {
  // 195 nested functions take the parser itself more than 128 KiB of C
  // stack at the top of a thread, under either runtime (lua5.1 and luajit
  // crash loading that source alone under `ulimit -s 128`): that case runs
  // on the stacks where it parses at the top. OpenResty's LuaJIT needs
  // more than 256 KiB for it (its interpreter alone crashes loading that
  // source under `ulimit -s 256`, and loads it under 288), so there the case
  // does not run. LuaJIT's v2.1 branch parses 195 nested parentheses at the
  // top of a thread on no less than 68 KiB (on a pthread: loading that
  // source alone crashes on 64 KiB, and so does its interpreter under
  // `ulimit -s 64`; the whole case, with the 300 parentheses of the
  // parser's own error, takes 72 KiB; the other builds, 60 at most), so
  // there loader_parens runs on 128 and 256 KiB only.
  const char *names[] = {"tables", "closures", "hooked", "streams", "restore_decodes",
                         "hooks_encode", "loader_parens", "loader_functions", "nested_clones"};
  std::vector<stack_case> cases;
  for (stack_kind kind : {stack_kind::pthread, stack_kind::fiber}) {
    for (int kib : {64, 128, 256}) {
      for (const char *name : names) {
        if (std::string(name) == "loader_functions" && kib < loader_functions_kib) continue;
        if (std::string(name) == "loader_parens" && kib < loader_parens_kib) continue;
        cases.push_back({kind, kib, name});
      }
    }
    // Calls nested in calls take C stack for each call: a stack of 1 MiB
    // too, where a crash comes later than on a small one.
    cases.push_back({kind, 1024, "nested_clones"});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Stacks, CStack, testing::ValuesIn(all_cases()), case_label);

// The C stack under a level of the walk: where a hook (encode) or a restore
// function (decode) runs, at the bottom of 1 and of 1000 levels. The walk
// takes the same C stack at any depth, so the two are at one address.
TEST(CStackUse, TheSameAtAnyDepth) {
  lua_State *L = open_state();
  ASSERT_NE(L, nullptr);
  const char *code = R"lua(
    -- The restore function reaches the record by name: it is decoded.
    local function at_depth(levels)
      cstack_at = {}
      local hooked = setmetatable({}, {__persist = function()
        cstack_at.encode = cstack_here()
        return function() cstack_at.decode = cstack_here() return 0 end
      end})
      local v = {hooked}
      for _ = 2, levels do v = {v} end
      marshal.decode(marshal.encode(v))
      return cstack_at
    end
    local shallow, deep = at_depth(1), at_depth(1000)
    cstack_use = {encode = (shallow.encode - deep.encode) / 999, decode = (shallow.decode - deep.decode) / 999}
  )lua";
  job j = {L, code, "(not run)"};
  on_pthread(j, 16 * 1024 * 1024);  // room for the recursion of older builds
  ASSERT_EQ(j.error, "");
  lua_getglobal(L, "cstack_use");
  lua_getfield(L, -1, "encode");
  lua_getfield(L, -2, "decode");
  const double encode = lua_tonumber(L, -2), decode = lua_tonumber(L, -1);
  std::printf("C stack per level: encode %.1f bytes, decode %.1f bytes\n", encode, decode);
  EXPECT_EQ(encode, 0);
  EXPECT_EQ(decode, 0);
  lua_close(L);
}

}  // namespace
