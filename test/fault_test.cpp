// Allocation failures in marshal.encode, decode and clone. Each call runs
// again and again with the n-th allocation failing, for n = 0, 1, ... until
// it succeeds, with a Lua allocator that refuses the n-th block or growth
// (every block a call holds is the Lua state's). Every run must end in the
// right value or in a memory error, and leave the Lua state's memory as it
// was before it.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lua_host.h"

namespace {

// Counts the bytes a Lua state holds and fails the allocation (a new block
// or the growth of one) numbered fail_at. Shrinking never fails, as Lua 5.1
// requires of an allocator.
struct Heap {
  size_t in_use = 0;
  long allocations = 0;
  long fail_at = -1;  // never
};

void *heap_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  Heap *heap = static_cast<Heap *>(ud);
  if (nsize == 0) {
    std::free(ptr);
    heap->in_use -= osize;
    return nullptr;
  }
  if (nsize > osize && heap->allocations++ == heap->fail_at) return nullptr;
  void *block = std::realloc(ptr, nsize);
  if (block) heap->in_use = heap->in_use - osize + nsize;
  return block;
}

// The values tried, each with its constants (nil or a table), and the
// comparison of a result with the expected one. cases[i] = {name, value,
// constants, stream}; the stream is filled in by the fixture.
const char *cases_script = R"lua(
local values = require "values"
local deep = {}
for i = 1, 40 do deep = {deep, i} end
local shared = {1, 2, 3}
local cyclic = {shared = shared, again = shared, text = string.rep("abc", 100)}
cyclic.me = cyclic
local counter = 0
local function step() counter = counter + 1; return counter, shared end
local proxy_graph = values.build(values.prng(11))
-- Random graphs side by side, with all their constants.
local graphs, graph_constants = {}, {}
for seed = 1, 40 do
  local v, c = values.build(values.prng(seed))
  graphs[seed] = v
  for _, x in ipairs(c or {}) do graph_constants[#graph_constants + 1] = x end
end
cases = {
  {"nil", nil},
  {"a string of 300 bytes", string.rep("x", 300)},
  {"shared and cyclic tables", cyclic},
  {"a closure with upvalues", {step, step}},
  {"hooked values", {values_hooked_table(1, shared), values_hooked_proxy(2, "p"), proxy_graph}},
  {"40 levels deep", deep},
  {"constants", {print, shared, {shared}}, {print, shared}},
  {"random graphs", graphs, graph_constants},
}
function expected(i, op, result)
  local case = cases[i]
  if op == "encode" then
    -- A function body goes into the stream as the runtime's lua_dump writes
    -- it, and how a build dumps one prototype twice is its own affair (a
    -- 2.1 build may fold per-prototype state, such as a count of closures
    -- made, into the flags it writes): such a stream is judged by the value
    -- it decodes to, the others byte for byte.
    if loads_code(i) then
      local ok, copy = pcall(marshal.decode, result, case[3])
      return ok and values.same(case[2], copy, case[3])
    end
    return result == case[4]
  end
  return values.same(case[2], result, case[3])
end
function call_args(i, op)
  local case = cases[i]
  return marshal[op], op == "decode" and case[4] or case[2], case[3]
end
for _, case in ipairs(cases) do case[4] = marshal.encode(case[2], case[3]) end
-- Whether the stream of case i holds a function body (a hook's restore
-- function included): lua_load, and LuaJIT's lua_dump, run under a
-- protected call of their own and return a memory error as a status only.
function loads_code(i)
  local seen = {}
  local function walk(v)
    local t = type(v)
    if t == "function" or t == "userdata" then return true end
    if t ~= "table" or seen[v] then return false end
    seen[v] = true
    if getmetatable(v) then return true end
    for k, x in pairs(v) do
      if walk(k) or walk(x) then return true end
    end
    return false
  end
  return walk(cases[i][2])
end
)lua";

const char *const operations[] = {"encode", "decode", "clone"};

// Failure points tried by all tests, printed at the end.
long points_tried = 0;

struct Totals : testing::Environment {
  void TearDown() override { std::printf("allocation failure points tried: %ld\n", points_tried); }
};
testing::Environment *const totals = testing::AddGlobalTestEnvironment(new Totals);

// The bytes the state holds, as its collector counts them.
size_t lua_memory(lua_State *L) {
  return static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 +
         static_cast<size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
}

// Memory after full collections; a collection can shrink the stack and the
// string table further, so collect until the figure holds still.
size_t settled(lua_State *L) {
  // Finalisers run on the thread that collects and may grow its stack; run
  // them on a thread of their own, so that the main stack keeps its size.
  lua_State *finaliser = lua_newthread(L);
  lua_gc(finaliser, LUA_GCCOLLECT, 0);
  lua_gc(finaliser, LUA_GCCOLLECT, 0);
  lua_pop(L, 1);
  size_t before;
  do {
    before = lua_memory(L);
    lua_gc(L, LUA_GCCOLLECT, 0);
  } while (lua_memory(L) != before);
  return before;
}

class Faults : public testing::Test {
 protected:
  void SetUp() override {
    // A LuaJIT built without GC64 refuses an allocator of the host's; it
    // then runs with its own, and only the module's buffers are made to fail.
    main = lua_newstate(heap_alloc, &heap);
    if (!main) {
      main = luaL_newstate();
      own_allocator = false;
    }
    ASSERT_NE(main, nullptr);
    // The tests drive the state from a thread of its own; the main thread
    // only closes it. A collection at the main thread's base, with no Lua
    // frame below (where a state closes or a host collects between calls),
    // is a case of its own (EncoderMemory.FailedCallsAreFreedByCollections).
    L = lua_newthread(main);
    luaL_ref(main, LUA_REGISTRYINDEX);  // held for the state's life
    ASSERT_EQ(lua_host::open(L), "");
#if defined(VORLIX_LUAJIT_BETA3) && defined(VORLIX_SANITIZED)
    // Debian's LuaJIT 2.1.0-beta3 in the sanitized build, over
    // AddressSanitizer's allocator: its compiled traces misbehave there
    // (values.same on one unchanged pair of random graphs, no marshal call,
    // gives false in some runs). Its interpreter alone holds.
    ASSERT_EQ(lua_host::run(L, "jit.off()", "jit"), "");
#elif defined(VORLIX_LUAJIT_COMPILING)
    ASSERT_EQ(lua_host::jit_on(L), "");
#endif
    ASSERT_EQ(lua_host::run(L, cases_script, "cases"), "");
    // LuaJIT keeps scratch buffers of its own across calls (its string
    // buffer, the bytecode writer's), which an interrupted call may have
    // grown; only PUC Lua's memory can be compared to the byte.
    lua_getglobal(L, "jit");
    exact_memory = lua_isnil(L, -1);
    lua_pop(L, 1);
    lua_getglobal(L, "cases");
    case_count = static_cast<int>(lua_objlen(L, -1));
    lua_pop(L, 1);
    ASSERT_GT(case_count, 0);
  }

  void TearDown() override {
    if (!main) return;
#if defined(VORLIX_LUAJIT_COMPILING)
    EXPECT_EQ(lua_host::jit_on(L), "");
#endif
    lua_close(main);
  }

  std::string case_name(int i) {
    lua_getglobal(L, "cases");
    lua_rawgeti(L, -1, i);
    lua_rawgeti(L, -1, 1);
    std::string name = lua_tostring(L, -1);
    lua_pop(L, 3);
    return name;
  }

  // Pushes the marshal function and its two arguments for case i.
  void push_call(int i, const char *op) {
    lua_getglobal(L, "call_args");
    lua_pushinteger(L, i);
    lua_pushstring(L, op);
    ASSERT_EQ(lua_pcall(L, 2, 3, 0), 0) << lua_tostring(L, -1);
  }

  bool loads_code(int i) {
    lua_getglobal(L, "loads_code");
    lua_pushinteger(L, i);
    bool yes = lua_pcall(L, 1, 1, 0) == 0 && lua_toboolean(L, -1);
    lua_pop(L, 1);
    return yes;
  }

  // Whether the result on top is what case i should give; pops it.
  bool expected(int i, const char *op) {
    lua_getglobal(L, "expected");
    lua_pushinteger(L, i);
    lua_pushstring(L, op);
    lua_pushvalue(L, -4);
    bool ok = lua_pcall(L, 3, 1, 0) == 0 && lua_toboolean(L, -1);
    lua_pop(L, 2);
    return ok;
  }

  // Calls op on case i on a new thread and leaves its result or error on
  // top, with the thread dropped: the main stack keeps its size, so that the
  // state's memory can be compared to the byte.
  template <class Arm, class Disarm>
  int call_on_thread(int i, const char *op, long n, Arm arm, Disarm disarm) {
    lua_State *thread = lua_newthread(L);
    push_call(i, op);
    lua_xmove(L, thread, 3);
    arm(n);
    int status = lua_pcall(thread, 2, 1, 0);
    disarm();
    lua_xmove(thread, L, 1);
    lua_remove(L, -2);
    return status;
  }

  // Runs op on case i with arm(n) set before the call and disarm() after,
  // for n = 0, 1, ... until the call succeeds. Failing calls must raise
  // `message` (exactly). Returns the number of failing runs.
  template <class Arm, class Disarm>
  long sweep(int i, const char *op, const std::string &message, Arm arm, Disarm disarm) {
    const std::string what = case_name(i) + ", " + op;
    const int top = lua_gettop(L);
    // Every case starts from full collections: what the one before left to
    // the collector (an idle call object, values.same's garbage) is gone,
    // and the collector's state is the same whatever the runs before were.
    settled(L);
    // One run first, so that the state has grown whatever it keeps.
    EXPECT_EQ(call_on_thread(i, op, -1, arm, disarm), 0) << what << ": " << lua_tostring(L, -1);
    lua_settop(L, top);
    const bool runs_loader = loads_code(i);
    const size_t memory = settled(L);

    for (long n = 0;; n++) {
      int status = call_on_thread(i, op, n, arm, disarm);
      if (status == 0) {
        EXPECT_TRUE(expected(i, op)) << what << ": wrong value after " << n << " failures";
        lua_settop(L, top);
        return n;
      }
      const char *error = lua_tostring(L, -1);
      EXPECT_EQ(error ? std::string(error) : "(not a string)", message) << what << ", failure " << n;
      // Lua's own memory errors keep their status through the module.
      if (message == "not enough memory" && !runs_loader) {
        EXPECT_EQ(status, LUA_ERRMEM) << what << ", failure " << n;
      }
      lua_settop(L, top);
      // What an error left allocated is freed by the next call made from
      // the same place (or, at the latest, when the state closes).
      EXPECT_EQ(call_on_thread(i, op, -1, arm, disarm), 0) << what << ", after failure " << n;
      lua_settop(L, top);
      const size_t after = settled(L);
      if (exact_memory) {
        EXPECT_EQ(after, memory) << what << ", failure " << n;
      }
      points_tried++;
      if (HasFailure()) return n;  // one report is enough
    }
  }

  // The sweep with the Lua allocator refusing the n-th allocation.
  long lua_allocator_sweep(int i, const char *op) {
    return sweep(
        i, op, "not enough memory", [this](long n) { heap.fail_at = heap.allocations + n; },
        [this] { heap.fail_at = -1; });
  }

  // The Lua allocations of a run of op on case i, on a new thread that has
  // `reserved` free stack slots more before the call, the collector
  // stopped meanwhile.
  long allocations_of(int i, const char *op, int reserved) {
    settled(L);
    lua_State *thread = lua_newthread(L);
    EXPECT_TRUE(lua_checkstack(thread, reserved)) << reserved << " slots";
    push_call(i, op);
    lua_xmove(L, thread, 3);
    lua_gc(L, LUA_GCSTOP, 0);
    const long before = heap.allocations;
    EXPECT_EQ(lua_pcall(thread, 2, 1, 0), 0) << case_name(i) << ", " << op << ": " << lua_tostring(thread, -1);
    const long made = heap.allocations - before;
    lua_gc(L, LUA_GCRESTART, 0);
    lua_pop(L, 1);
    return made;
  }

  Heap heap;
  bool own_allocator = true;
  bool exact_memory = true;
  lua_State *main = nullptr;
  lua_State *L = nullptr;  // the thread that drives the tests
  int case_count = 0;
};

TEST_F(Faults, LuaAllocatorFailingAtEveryAllocation) {
  if (!own_allocator) GTEST_SKIP() << "this Lua runtime takes no allocator of the host's";
  for (int i = 1; i <= case_count; i++) {
    long failures = 0;
    long allocations = 0;
    for (const char *op : operations) {
      failures += lua_allocator_sweep(i, op);
      allocations += allocations_of(i, op, 1);
      if (HasFailure()) return;
    }
    // Calls that allocate nothing have no allocation to fail: those of a
    // nil or a short string, whose streams and values exist already as
    // strings that the calls make again.
    if (allocations > 0) {
      EXPECT_GT(failures, 0) << case_name(i) << ": no Lua allocation failed";
    }
  }
}

// A value nested deeper than a new thread's Lua stack has room for: the
// walk grows that stack level by level through lua_checkstack (a thread
// with the room reserved beforehand allocates less), and where the growth
// cannot be allocated the call must end in Lua's memory error, "not enough
// memory" with status LUA_ERRMEM, as at any other allocation failure, and
// not in a nesting error: the stack is short of memory, not of depth.
// (lua_checkstack raises that error itself under PUC Lua, Debian's LuaJIT
// and OpenResty's; under LuaJIT's v2.1 branch it returns 0.)
TEST_F(Faults, DeepValuesEndInMemoryErrorsWhereTheLuaStackCannotGrow) {
  if (!own_allocator) GTEST_SKIP() << "this Lua runtime takes no allocator of the host's";
  constexpr int levels = 1000;
  constexpr int room = 6 * levels;  // more than any walk of them takes
  lua_pushinteger(L, levels);
  lua_setglobal(L, "levels");
  ASSERT_EQ(lua_host::run(L, R"lua(
    local deep = {}
    for i = 1, levels do deep = {deep, i} end
    cases[#cases + 1] = {levels .. " levels deep", deep, nil, marshal.encode(deep)}
  )lua", "deep"), "");
  const int i = case_count + 1;
  for (const char *op : operations) {
    EXPECT_GT(allocations_of(i, op, 1) - allocations_of(i, op, room), 0)
        << op << ": the walk never grew the thread's Lua stack";
    EXPECT_GT(lua_allocator_sweep(i, op), 0) << op;
    if (HasFailure()) return;
  }
}

// Calls the global function `fail` under lua_pcall from `levels` frames of
// a page each below the caller, so that the failed call's frames lie below
// those of any collection that the caller runs; returns the status.
[[gnu::noinline]] int call_below(lua_State *L, int levels) {
  volatile char page[4096];
  page[0] = static_cast<char>(levels);
  int status;
  if (levels > 0) {
    status = call_below(L, levels - 1);
  } else {
    lua_getglobal(L, "fail");
    status = lua_pcall(L, 0, 0, 0);
    if (status != 0) lua_pop(L, 1);
  }
  // Read after the call: the frame lives until the call has returned.
  return page[0] == static_cast<char>(levels) ? status : -1;
}

// What a failed encode leaves (its call object and its blocks) is freed
// by the collector even if no other call follows: two full collections, at
// the main thread's base (a host collecting from C between calls, or
// lua_close) or from another thread, give back all of it.
TEST(EncoderMemory, FailedCallsAreFreedByCollections) {
  for (bool on_thread : {false, true}) {
    const char *what = on_thread ? "collected on a thread of its own" : "collected at the main thread's base";
    Heap heap;
    lua_State *L = lua_newstate(heap_alloc, &heap);
    if (!L) GTEST_SKIP() << "the host takes no allocator of the caller's";
    ASSERT_EQ(lua_host::open(L), "");
    ASSERT_EQ(lua_host::run(L, R"lua(
      local refused = setmetatable({}, {__persist = function() error("refused") end})
      local value = {string.rep("x", 100000), refused}
      function fail() return marshal.encode(value) end
    )lua", "setup"), "");
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    const size_t before = heap.in_use;
    for (int round = 0; round < 3; round++) {
      EXPECT_NE(call_below(L, 8), 0);
      EXPECT_GT(heap.in_use, before + 100000) << what << ": the failed call left nothing to free";
      lua_State *collector = on_thread ? lua_newthread(L) : L;
      lua_gc(collector, LUA_GCCOLLECT, 0);
      lua_gc(collector, LUA_GCCOLLECT, 0);
      if (on_thread) lua_pop(L, 1);
      EXPECT_LT(heap.in_use, before + 1024) << what << ", round " << round;
    }
    lua_close(L);
  }
}

}  // namespace
