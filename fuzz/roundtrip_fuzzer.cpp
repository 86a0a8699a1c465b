// Fuzz target: the round-trip property over value graphs built from the
// input. The bytes drive the builder of test/values.lua in place of its
// random draws (each draw takes the next bytes; past the end every draw is
// 1), and the graph must come back whole from decode(encode(v, c), c) and
// from clone(v, c): same shape, same sharing and cycles, hooked values
// rebuilt through their hooks, constants as themselves.
//
// Beyond what values.lua builds, the graphs hold closures of precompiled
// code, stripped and unstripped, and hooked tables and zero-length userdata
// whose hooks and restore functions call marshal.encode, decode and clone
// themselves (marshal stays in the globals). PUC Lua 5.1 keeps no upvalue
// names in stripped code, so there a graph with such a closure must fail
// with an error that says so; LuaJIT carries them. One input in 16 instead
// builds values nested about 10000 deep (the limit) whose innermost hook encodes another
// such value, up to 40 times over: every nesting must end in a value or a
// clean depth error.
//
// Built four times: fuzz_roundtrip (PUC Lua 5.1), fuzz_roundtrip_luajit
// (Debian's LuaJIT), fuzz_roundtrip_pool (PUC Lua 5.1 over a pool allocator
// without block headers, where objects lie back to back),
// fuzz_roundtrip_openresty (OpenResty's LuaJIT, its compiler on).
#include <lua.hpp>

#include <cstddef>
#include <cstdint>

#include "fuzz_host.h"

namespace {

const char *setup = R"lua(
package.path = ")lua" VORLIX_TEST_DIR R"lua(/?.lua;" .. package.path
local values = require "values"
local encode, decode, clone = marshal.encode, marshal.decode, marshal.clone
local luajit = type(jit) == "table"

local function read(path)
  local f = assert(io.open(path, "rb"))
  local bytes = f:read("*a")
  f:close()
  return bytes
end

-- Closure factories loaded from bytecode.
local source = assert(loadstring(read(")lua" VORLIX_PRECOMPILED_SOURCE R"lua("), "=precompiled"))()
local unstripped = assert(loadstring(string.dump(source)))
local stripped
if luajit then
  stripped = assert(loadstring(string.dump(source, true)))
else
  stripped = assert(loadstring(read(")lua" VORLIX_PRECOMPILED_STRIPPED R"lua(")))()
end

-- Hooked values whose hook encodes (how 1) or clones (how 2) their payload
-- with marshal, and whose restore function decodes or clones it again. The
-- payload is a graph of its own, so its copy is a graph of new objects.
local nested_mt = {}
local nested_proxy = newproxy(true)
-- The restore functions reach the constructors as globals, as a rebuilt
-- function sees the globals of the decoding state.
local function persist(id, payload, how, make)
  if how == 1 then
    local s = marshal.encode(payload)
    return function() return _G[make](id, marshal.decode(s), how) end
  end
  local copy = marshal.clone(payload)
  return function() return _G[make](id, marshal.clone(copy), how) end
end

function fuzz_nested_table(id, payload, how)
  return setmetatable({["#"] = id, payload = payload, how = how}, nested_mt)
end

function fuzz_nested_proxy(id, payload, how)
  local u = newproxy(nested_proxy)
  debug.setfenv(u, {id = id, payload = payload, how = how})
  return u
end

nested_mt.__persist = function(h)
  return persist(h["#"], h.payload, h.how, "fuzz_nested_table")
end
getmetatable(nested_proxy).__persist = function(u)
  local env = debug.getfenv(u)
  return persist(env.id, env.payload, env.how, "fuzz_nested_proxy")
end

-- draw(n) from the input: one byte for n up to 256, else four.
local function drawing(bytes)
  local pos = 0
  return function(n)
    local width = n <= 256 and 1 or 4
    if pos + width > #bytes then return 1 end
    local x = 0
    for i = pos + width, pos + 1, -1 do x = x * 256 + bytes:byte(i) end
    pos = pos + width
    return x % n + 1
  end
end

-- A graph of values.build with the kinds above stored into its root, and
-- whether it holds a closure of stripped code. Ids of the objects made here
-- lie apart from those of values.build.
local next_id = 1000000
local function extended(draw, depth)
  local root, constants = values.build(draw)
  local has_stripped = false
  local made = {root}
  for _ = 1, draw(5) - 1 do
    next_id = next_id + 1
    local kind = draw(4)
    local x
    if kind <= 2 then
      local factory = unstripped
      if kind == 2 and draw(4) == 1 then factory, has_stripped = stripped, true end
      local a, b = made[draw(#made)], draw(3) == 1 and made[draw(#made)] or draw(1000)
      x = factory(next_id, a, b)
    else
      local payload, inner_stripped = draw(1000), false
      if depth < 3 and draw(2) == 1 then
        local v, c
        v, c, inner_stripped = extended(draw, depth + 1)
        if c == nil then payload = v else inner_stripped = false end
      end
      has_stripped = has_stripped or inner_stripped
      local make = kind == 3 and fuzz_nested_table or fuzz_nested_proxy
      x = make(next_id, payload, draw(2))
    end
    made[#made + 1] = x
    root[#root + 1] = x
  end
  -- A root that is hooked or a constant is not written by value, and then
  -- neither is what was stored into it.
  if getmetatable(root) ~= nil then has_stripped = false end
  for i = 1, constants and #constants or 0 do
    if constants[i] == root then has_stripped = false end
  end
  return root, constants, has_stripped
end

local function stripped_error(err)
  return type(err) == "string" and err:lower():find("strip", 1, true)
end

local function depth_error(err)
  return type(err) == "string" and (err:find("too deep", 1, true) or err:find("stack overflow", 1, true))
end

-- levels chains of n tables, each chain's innermost table holding a hooked
-- table with the next chain as its payload.
local function deep(draw)
  local n, levels = 9900 + draw(200), draw(40)
  local x = false
  for level = 1, levels do
    local chain = fuzz_nested_table(level, x, draw(4) == 1 and 2 or 1)
    for _ = 1, n do chain = {chain} end
    x = chain
  end
  return x, n, levels
end

local function deep_copy_of(v, n, levels)
  for level = levels, 1, -1 do
    for _ = 1, n do
      if type(v) ~= "table" or getmetatable(v) then return false end
      v = v[1]
    end
    if getmetatable(v) ~= nested_mt or v["#"] ~= level then return false end
    v = v.payload
  end
  return v == false
end

local function deep_check(draw)
  local v, n, levels = deep(draw)
  local ok, s = pcall(encode, v)
  if ok then
    local decoded, d = pcall(decode, s)
    if not decoded and not depth_error(d) then return "deep: decode raised: " .. tostring(d) end
    if decoded and not deep_copy_of(d, n, levels) then return "deep: decode(encode(v)) differs from v" end
  elseif not depth_error(s) then
    return "deep: encode raised: " .. tostring(s)
  end
  local cloned, copy = pcall(clone, v)
  if not cloned and not depth_error(copy) then return "deep: clone raised: " .. tostring(copy) end
  if cloned and not deep_copy_of(copy, n, levels) then return "deep: clone(v) differs from v" end
end

function check(bytes)
  local draw = drawing(bytes)
  if draw(16) == 16 then return deep_check(draw) end
  local v, c, has_stripped = extended(draw, 0)
  local ok, s = pcall(encode, v, c)
  if has_stripped and not luajit then
    if ok then return "a closure of stripped code encoded under PUC Lua" end
    if not stripped_error(s) then return "encode of a stripped closure raised: " .. tostring(s) end
    local cloned, err = pcall(clone, v, c)
    if cloned or not stripped_error(err) then
      return "clone of a stripped closure: " .. (cloned and "no error" or tostring(err))
    end
    return
  end
  if not ok then return "encode raised: " .. tostring(s) end
  local d = decode(s, c)
  if not values.same(v, d, c) then return "decode(encode(v, c), c) differs from v" end
  if not values.same(v, clone(v, c), c) then return "clone(v, c) differs from v" end
  if #encode(d, c) ~= #s then return "the copy encodes to another length" end
end
)lua";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz_host::Budget budget;
#ifdef VORLIX_FUZZ_POOL
  header_free::Pool pool;
  budget.pool = &pool;
#endif
  lua_State *L = fuzz_host::open(&budget);
  fuzz_host::start(L, setup);
  fuzz_host::check(L, budget, "check", reinterpret_cast<const char *>(data), size, false);
  lua_close(L);
  return 0;
}
