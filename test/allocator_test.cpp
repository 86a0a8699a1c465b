// marshal in Lua states over allocators without block headers (a pool of
// 8-byte size classes, a bump allocator; see header_free_alloc.h), where a
// zero-length userdata ends where the next object begins, so that its
// address as lua_topointer gives it is the address of that object too. Two
// live values must still never be taken for one another: the collision
// cases, 1000 runs each, and the round-trip and hook tests of the Lua test
// files, run in such a state. Built against PUC Lua 5.1 and against LuaJIT.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <memory>
#include <ostream>
#include <string>

#include "header_free_alloc.h"
#include "lua_host.h"

namespace {

constexpr int collision_runs = 1000;

int fresh_cfunction_body(lua_State *) { return 0; }

// A new C function object on each call, of the size of a zero-length
// userdata in both runtimes.
int new_cfunction(lua_State *L) {
  lua_pushcfunction(L, fresh_cfunction_body);
  return 1;
}

// constant_case(runs) and metatable_case(runs) return how many runs decoded
// a value as something else or raised, how many runs had the two values at
// one address (as tostring shows it), and the first wrong run. A value can
// also meet an object that its hook makes: under LuaJIT a restore closure
// with one upvalue is as large as a zero-length userdata, and a reference to
// the userdata inside its own record decodes as nil.
const char *collision_script = R"lua(
local encode, decode = marshal.encode, marshal.decode

-- A hooked proxy keeps its id in its environment table; its hook and the
-- restore function reach the rest as globals, so that a record stays small.
function collision_persist(u)
  local id = debug.getfenv(u).id
  return function() return collision_proxy(id) end
end

function collision_proxy(id)
  local u = newproxy(true)
  getmetatable(u).__persist = collision_persist
  debug.setfenv(u, {id = id})
  return u
end

local function address(v) return tostring(v):match(": (.*)") end

local function restored(v, id)
  return type(v) == "userdata" and getmetatable(v).__persist == collision_persist
    and debug.getfenv(v).id == id
end

-- A hooked zero-length userdata, and a C function made right after it given
-- as a constant: the userdata comes back through its hook, never as the
-- function.
function constant_case(runs)
  local wrong, coinciding, first = 0, 0, nil
  for i = 1, runs do
    local u = newproxy(true)
    local f = new_cfunction()
    getmetatable(u).__persist = collision_persist
    debug.setfenv(u, {id = i})
    if address(u) == address(f) then coinciding = coinciding + 1 end
    local ok, back = pcall(function() return decode(encode({u}, {f}), {f})[1] end)
    if not (ok and restored(back, i) and back ~= u) then
      wrong = wrong + 1
      first = first or ("run " .. i .. ": {u} with constants {f} decoded as " .. (ok and "{" .. tostring(back) .. "}" or "an error: " .. tostring(back)))
    end
  end
  return wrong, coinciding, first
end

-- newproxy(true) and its metatable, made one after the other, in one table:
-- two values come back.
function metatable_case(runs)
  local wrong, coinciding, first = 0, 0, nil
  for i = 1, runs do
    local u = newproxy(true)
    local mt = getmetatable(u)
    if address(u) == address(mt) then coinciding = coinciding + 1 end
    mt.__persist = collision_persist
    debug.setfenv(u, {id = i})
    local ok, d = pcall(function() return decode(encode({u, mt})) end)
    if not (ok and restored(d[1], i) and type(d[2]) == "table" and d[2] ~= mt
            and type(d[2].__persist) == "function") then
      wrong = wrong + 1
      local got = ok and "{" .. tostring(d[1]) .. ", " .. tostring(d[2]) .. "}" or "an error: " .. tostring(d)
      first = first or ("run " .. i .. ": {u, mt} decoded as " .. got)
    end
  end
  return wrong, coinciding, first
end

-- Hooks that collect: a table of hooked proxies whose hook runs a full
-- collection, then returns a fresh restore closure. The closures are
-- numbered (past the first eight numbered values, in the hash table) and
-- reachable from nothing but the encoder; were they not kept alive to the
-- end of the call, the next hook's collection would free the one before and
-- the pool would give its address to the next, which would then be written
-- as a reference to the closure before it.
function collecting_persist(u)
  collectgarbage()
  local id = debug.getfenv(u).id
  return function() return collecting_proxy(id) end
end

function collecting_proxy(id)
  local u = newproxy(true)
  getmetatable(u).__persist = collecting_persist
  debug.setfenv(u, {id = id})
  return u
end

function collecting_case(runs, count)
  local wrong, first = 0, nil
  for i = 1, runs do
    local proxies = {}
    for k = 1, count do proxies[k] = collecting_proxy(k) end
    local ok, d = pcall(function() return decode(encode(proxies)) end)
    local bad = not ok
    for k = 1, count do
      if bad then break end
      local v = d[k]
      bad = not (type(v) == "userdata" and getmetatable(v).__persist == collecting_persist
                 and debug.getfenv(v).id == k and v ~= d[k - 1])
      if bad then first = first or ("run " .. i .. ": proxy " .. k .. " decoded as " .. tostring(v) ..
                                    (type(v) == "userdata" and " with id " .. tostring(debug.getfenv(v).id) or "")) end
    end
    if not ok then first = first or ("run " .. i .. ": an error: " .. tostring(d)) end
    if bad then wrong = wrong + 1 end
  end
  return wrong, first
end
)lua";

// Runs a test file of this directory in the state: os.exit records the
// status instead of ending the process (print stays the C function that the
// tests use as one), and the
// cases named in `skipped` (those that start other processes, which do not
// run over this allocator) are left out.
const char *file_runner = R"lua(
local file, skipped = ...
local status
os.exit = function(code) status = code end
package.loaded.vorlix = true  -- opened already, by the host
local t = require "harness"
local case = t.case
t.case = function(name, fn)
  if not skipped[name] then case(name, fn) end
end
dofile(file)
return status
)lua";

enum class Kind { pool, bump };

struct Allocator {
  const char *name;
  Kind kind;
  // Whether the runs of each case are expected to meet the shared address,
  // so that the case cannot pass for want of a collision.
  bool constant_collides;
  bool metatable_collides;
};

// Names the allocator in test names and messages.
void PrintTo(const Allocator &allocator, std::ostream *out) { *out << allocator.name; }

class HeaderFree : public testing::TestWithParam<Allocator> {
 protected:
  void SetUp() override {
    if (GetParam().kind == Kind::pool) {
      pool = std::make_unique<header_free::Pool>();
      L = lua_newstate(header_free::Pool::alloc, pool.get());
    } else {
      bump = std::make_unique<header_free::Bump>();
      L = lua_newstate(header_free::Bump::alloc, bump.get());
    }
    // LuaJIT takes a host's allocator only when built with GC64.
    ASSERT_NE(L, nullptr) << "the runtime refuses an allocator of the host's";
    ASSERT_EQ(lua_host::open(L), "");
#if defined(VORLIX_LUAJIT_BETA3)
    // Debian's LuaJIT 2.1.0-beta3: its compiled traces over these
    // allocators crash now and then inside the trace's own machine code (5
    // runs of these tests in 72 with the JIT on; 1 run of the round-trip
    // files in 40 over the bump allocator, none in 40 with the JIT off),
    // where OpenResty's LuaJIT 2.1 crashed in none of 72 with it on. The
    // module's C functions are never part of a trace, so that build runs
    // the interpreter only.
    ASSERT_EQ(lua_host::run(L, "jit.off()", "jit"), "");
#elif defined(VORLIX_LUAJIT_COMPILING)
    ASSERT_EQ(lua_host::jit_on(L), "");
#endif
    lua_register(L, "new_cfunction", new_cfunction);
    ASSERT_EQ(lua_host::run(L, collision_script, "collisions"), "");
  }

  void TearDown() override {
#if defined(VORLIX_LUAJIT_COMPILING)
    if (L) {
      EXPECT_EQ(lua_host::jit_on(L), "");
    }
#endif
    if (L) lua_close(L);
  }

  // Runs `name`(collision_runs); returns the coinciding runs and fails the
  // test for every wrong one.
  int collision_case(const char *name) {
    lua_getglobal(L, name);
    lua_pushinteger(L, collision_runs);
    if (lua_pcall(L, 1, 3, 0) != 0) {
      ADD_FAILURE() << name << " raised: " << lua_tostring(L, -1);
      lua_pop(L, 1);
      return 0;
    }
    int wrong = static_cast<int>(lua_tointeger(L, -3));
    int coinciding = static_cast<int>(lua_tointeger(L, -2));
    EXPECT_EQ(wrong, 0) << wrong << " of " << collision_runs << " runs wrong (" << coinciding
                        << " at a shared address); first: " << (lua_isstring(L, -1) ? lua_tostring(L, -1) : "");
    lua_pop(L, 3);
    return coinciding;
  }

  // Runs test file `file` with the harness; fails the test unless it exits 0.
  void run_file(const char *file, const char *skipped) {
    std::string path = std::string(VORLIX_TEST_DIR "/") + file;
    ASSERT_EQ(luaL_loadstring(L, file_runner), 0);
    lua_pushstring(L, path.c_str());
    ASSERT_EQ(luaL_loadstring(L, (std::string("return {") + skipped + "}").c_str()), 0);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
    ASSERT_EQ(lua_pcall(L, 2, 1, 0), 0) << file << " raised: " << lua_tostring(L, -1);
    EXPECT_TRUE(lua_isnumber(L, -1) && lua_tointeger(L, -1) == 0)
        << file << " did not pass (its failures are on stderr)";
    lua_pop(L, 1);
  }

  std::unique_ptr<header_free::Pool> pool;
  std::unique_ptr<header_free::Bump> bump;
  lua_State *L = nullptr;
};

TEST_P(HeaderFree, ZeroLengthUserdataIsNotTheConstantAfterIt) {
  int coinciding = collision_case("constant_case");
  if (GetParam().constant_collides) {
    EXPECT_GT(coinciding, 0) << "no run met the shared address";
  }
}

TEST_P(HeaderFree, ZeroLengthUserdataIsNotItsMetatable) {
  int coinciding = collision_case("metatable_case");
  if (GetParam().metatable_collides) {
    EXPECT_GT(coinciding, 0) << "no run met the shared address";
  }
}

// Over the pool a freed closure's address goes to the next closure at once;
// the bump allocator never reuses one, so there the case only round-trips.
TEST_P(HeaderFree, ValuesNumberedPastTheAnchorsStayAliveThroughCollectingHooks) {
  lua_getglobal(L, "collecting_case");
  lua_pushinteger(L, 20);
  lua_pushinteger(L, 24);
  ASSERT_EQ(lua_pcall(L, 2, 2, 0), 0) << lua_tostring(L, -1);
  EXPECT_EQ(lua_tointeger(L, -2), 0) << "runs wrong; first: " << (lua_isstring(L, -1) ? lua_tostring(L, -1) : "");
  lua_pop(L, 2);
}

TEST_P(HeaderFree, RoundTripTests) { run_file("roundtrip_test.lua", ""); }

TEST_P(HeaderFree, MarshalTests) {
  run_file("marshal_test.lua", R"(["streams move between hosts"] = true)");
}

INSTANTIATE_TEST_SUITE_P(Allocators, HeaderFree,
                         testing::Values(Allocator{"pool", Kind::pool, true, false},
                                         Allocator{"bump", Kind::bump, false, true}),
                         [](const testing::TestParamInfo<Allocator> &param) {
                           return std::string(param.param.name);
                         });

}  // namespace
