// Large and concurrent use of marshal: a 64 MiB string, a table of 10^6
// pairs, values and streams nested 10^5 deep, and eight threads, each with a
// Lua state of its own, encoding and decoding at the same time. The string
// as long as its length field allows is in large_test.cpp.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lua_host.h"

namespace {

struct State {
  lua_State *L = luaL_newstate();
  std::string opened = lua_host::open(L);
  ~State() { lua_close(L); }
};

TEST(Stress, StringOf64MiB) {
  State s;
  ASSERT_EQ(s.opened, "");
  EXPECT_EQ(lua_host::run(s.L, R"lua(
    local big = string.rep("\0\1\2\3\255vorlix", 64 * 1024 * 1024 / 11) .. "tail"
    local stream = marshal.encode(big)
    assert(#stream == 1 + 1 + 4 + #big, "stream length")
    assert(marshal.decode(stream) == big, "decoded string")
    local copy = marshal.clone({big, big})
    assert(copy[1] == big and copy[2] == big, "cloned strings")
  )lua", "string"), "");
}

TEST(Stress, TableOfAMillionPairs) {
  State s;
  ASSERT_EQ(s.opened, "");
  EXPECT_EQ(lua_host::run(s.L, R"lua(
    local t = {}
    for i = 1, 500000 do t[i] = i * 0.5 end
    for i = 1, 500000 do t["k" .. i] = i end
    local back = marshal.decode(marshal.encode(t))
    local n = 0
    for k, v in pairs(back) do
      n = n + 1
      assert(t[k] == v, "pair " .. tostring(k))
    end
    assert(n == 1000000, "pairs: " .. n)
    local copy = marshal.clone(t)
    assert(#copy == 500000 and copy.k500000 == 500000, "clone")
  )lua", "pairs"), "");
}

TEST(Stress, NestingOf100000Levels) {
  State s;
  ASSERT_EQ(s.opened, "");
  EXPECT_EQ(lua_host::run(s.L, R"lua(
    local deep = {}
    for _ = 1, 100000 do deep = {deep} end
    local too_deep = "nesting too deep (more than 10000 levels)"
    for _, op in ipairs({"encode", "clone"}) do
      local ok, err = pcall(marshal[op], deep)
      assert(not ok and err:find(too_deep, 1, true), op .. ": " .. tostring(err))
    end
    -- a stream of 100000 nested table bodies, each holding the next as key 1
    local S = require "stream"
    local ok, err = pcall(marshal.decode, S.stream(S.nested(100000)))
    assert(not ok and err:find(too_deep, 1, true), "decode: " .. tostring(err))
    -- the state is still in working order
    assert(marshal.decode(marshal.encode({1, {2}}))[2][1] == 2)
  )lua", "nesting"), "");
}

// Each thread: its own state, encoding, decoding and cloning varied values
// until the deadline, checking every result. table.random is left out: its
// engine is shared by the process and unlocked.
void worker(int id, std::chrono::steady_clock::time_point deadline, std::string *error, long *rounds) {
  lua_State *L = luaL_newstate();
  *error = lua_host::open(L);
  lua_pushinteger(L, id);
  lua_setglobal(L, "thread_id");
  if (error->empty()) {
    *error = lua_host::run(L, R"lua(
      local values, compare = require "values", require "compare"
      local draw = values.prng(thread_id)
      function round()
        local seed = draw(1000000)
        local v, c = values.build(values.prng(seed))
        local s = marshal.encode(v, c)
        assert(compare.same(v, marshal.decode(s, c), c), "decode, seed " .. seed)
        assert(compare.same(v, marshal.clone(v, c), c), "clone, seed " .. seed)
        local text = string.rep(tostring(seed), 1000)
        assert(marshal.decode(marshal.encode(text)) == text, "string")
      end
    )lua", "worker");
  }
  while (error->empty() && std::chrono::steady_clock::now() < deadline) {
    lua_getglobal(L, "round");
    if (lua_pcall(L, 0, 0, 0) != 0) {
      *error = lua_tostring(L, -1);
      lua_pop(L, 1);
    }
    ++*rounds;
  }
  lua_close(L);
}

TEST(Stress, EightThreadsWithAStateEach) {
  constexpr int threads = 8;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::vector<std::string> errors(threads);
  std::vector<long> rounds(threads, 0);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) pool.emplace_back(worker, i, deadline, &errors[i], &rounds[i]);
  for (auto &t : pool) t.join();
  long total = 0;
  for (int i = 0; i < threads; i++) {
    EXPECT_EQ(errors[i], "") << "thread " << i;
    EXPECT_GT(rounds[i], 10) << "thread " << i;
    total += rounds[i];
  }
  RecordProperty("rounds", static_cast<int>(total));
  std::printf("%d threads, %ld rounds in 2 s\n", threads, total);
}

}  // namespace
