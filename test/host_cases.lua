-- The Lua side of the embedding hosts' tests (host_test.cpp, close_test.lua):
-- values whose hooks make the host collect, switch fibers or fail, and the
-- calls each host makes. Every function raises unless each call gave its
-- value or its clean error. The C++ hosts register host_collect_main,
-- host_swap and host_resident_kib before they call in here.
local H = {}

local encode, decode, clone = marshal.encode, marshal.decode, marshal.clone

local function check(cond, what) if not cond then error(what, 2) end end

-- A clean failure with the text expected.
local function failed(text, what, ok, err)
  check(not ok, what .. ": returned a value")
  check(type(err) == "string" and err:find(text, 1, true), what .. ": " .. tostring(err))
end

local function refused(what, ok, err) failed("refused by the hook", what, ok, err) end

local function nothing() end

-- A hooked table: its hook runs during() and returns a restore function
-- that rebuilds {restored = id} (restore functions are written with their
-- upvalues: this one has a number).
local function hooked(id, during)
  return setmetatable({id = id}, {__persist = function(self)
    during()
    local n = self.id
    return function() return {restored = n} end
  end})
end

-- A hook that runs during() and then fails.
local function failing(during)
  return setmetatable({}, {__persist = function()
    during()
    error("refused by the hook")
  end})
end
H.failing = failing(nothing)

-- 64 KiB of payload: a stream that outgrows its first blocks before the
-- first hook runs, and is written on after it.
local payload = string.rep("payload ", 8192)

-- Value i: payload, hooked tables and more payload around them.
function H.value(i, during)
  during = during or nothing
  return {payload, hooked(i, during), "tail " .. i, {i, hooked(i + 1, during), payload .. i}}
end

function H.check(v, i, what)
  check(type(v) == "table" and v[1] == payload, what .. ": the payload")
  check(type(v[2]) == "table" and v[2].restored == i, what .. ": the first hooked value")
  check(v[3] == "tail " .. i, what .. ": the string after it")
  local inner = v[4]
  check(type(inner) == "table" and inner[1] == i and type(inner[2]) == "table" and inner[2].restored == i + 1,
    what .. ": the inner table")
  check(inner[3] == payload .. i, what .. ": the inner payload")
end

-- Value i with a failing hook between payloads.
function H.failing_value(i, during)
  during = during or nothing
  return {payload, hooked(i, during), failing(during), payload .. i}
end

-- One round of calls, every hook running during(): an encode and its
-- decode, a failing encode, a clone, a failing clone.
function H.calls(i, during, what)
  H.check(decode(encode(H.value(i, during))), i, what .. ": decode")
  refused(what .. ": encode", pcall(encode, H.failing_value(i, during)))
  H.check(clone(H.value(i, during)), i, what .. ": clone")
  refused(what .. ": clone", pcall(clone, H.failing_value(i, during)))
end

-- A request as nginx's Lua module runs one: on a coroutine that the host
-- resumes from C, yielding between rounds of calls whose hooks allocate,
-- collect the main state from C (host_collect_main) and collect from Lua.
function H.request(id, rounds)
  local function during()
    local junk = {}
    for k = 1, 50 do junk[k] = {k} end
    host_collect_main()
    collectgarbage()
  end
  for round = 1, rounds do
    H.calls(id * 100 + round, during, "request " .. id .. ", round " .. round)
    coroutine.yield()
  end
end

-- Fiber A encodes value 1, whose hooks each switch to fiber B and back
-- (host_swap); fiber B makes calls of its own meanwhile.
-- A stream of value i decodes to value i. Streams with functions (the
-- restore functions) are judged by what they decode to, not byte for byte:
-- a function body is what the runtime's lua_dump writes, and LuaJIT's v2.1
-- branch writes a prototype differently once it has made 4 closures.
function H.check_stream(s, i, what)
  check(type(s) == "string", what .. ": " .. tostring(s))
  H.check(decode(s), i, what)
end

function H.fiber_a()
  H.check_stream(encode(H.value(1, host_swap)), 1, "fiber A")
end

function H.fiber_b(round)
  H.calls(1000 + round, nothing, "fiber B, round " .. round)
end

-- 3,000 failing encodes of a 1 MiB value: resident memory may grow by at
-- most bound_kib (host_resident_kib).
function H.failures_bounded(bound_kib)
  local v = {string.rep("x", 2 ^ 20), H.failing}
  local base = host_resident_kib()
  for i = 1, 3000 do
    refused("failing encode " .. i, pcall(encode, v))
    local grown = host_resident_kib() - base
    check(grown <= bound_kib, ("%d KiB more resident after %d failed encodes"):format(grown, i))
  end
end

-- The time of 2,000 good encodes (the best of three runs), before and
-- after 20,000 failed ones; the garbage of the failed ones is collected
-- first, as its collection is not the good calls' cost.
function H.good_calls_flat()
  local good, bad = {1, "two", {three = 3}}, {"x", H.failing}
  local function timed()
    collectgarbage()
    collectgarbage()
    local best = math.huge
    for _ = 1, 3 do
      local started = os.clock()
      for _ = 1, 2000 do encode(good) end
      best = math.min(best, os.clock() - started)
    end
    return best
  end
  local before = timed()
  for i = 1, 20000 do
    local ok = pcall(encode, bad)
    check(not ok, "failing encode " .. i .. " returned a value")
  end
  local after = timed()
  check(after <= 4 * before + 0.02,
    ("2,000 encodes took %.4f s after 20,000 failed ones, %.4f s before"):format(after, before))
end

-- The values that a host hands to marshal.encode itself.
H.direct_good = H.value(7)
H.direct_failing = {string.rep("d", 2 ^ 20), H.failing}

-- Failed calls that lua_close must clean up after: each raises, with the
-- text its entry names.
local big = string.rep("b", 2 ^ 20)
local deep_levels = 12000  -- past the nesting limit (10000 levels)

local function chain(levels, bottom)
  local v = bottom
  for _ = 1, levels do v = {v} end
  return v
end

-- A stream of levels nested tables, built without the encoder (which
-- refuses that depth).
local function deep_stream(levels)
  local S = require "stream"
  return S.stream(S.nested(levels))
end

-- Restore functions reach what they use by global names.
host_failing, host_big = H.failing, big
local failing_restore = setmetatable({}, {__persist = function()
  return function() error("refused by the restore function") end
end})
local nested_failing_clone = setmetatable({}, {__persist = function()
  return function() return marshal.clone({host_big, host_failing}) end
end})

H.close_cases = {
  encode_hook = {"refused by the hook", function() encode({big, H.failing}) end},
  decode_restore = {"refused by the restore function", function() decode(encode({big, failing_restore})) end},
  deep_decode = {"nesting too deep", function() decode(deep_stream(deep_levels)) end},
  deep_restore = {"refused by the restore function", function() decode(encode(chain(1500, failing_restore))) end},
  nested_clone = {"refused by the hook", function() decode(encode({big, nested_failing_clone})) end},
}
H.close_case_names = {"encode_hook", "decode_restore", "deep_decode", "deep_restore", "nested_clone"}
H.close_places = {"main", "suspended", "dead", "dropped"}

-- Runs the failing call `name` on the main thread, on a coroutine that
-- catches the failure and stays suspended (and referenced), on one that
-- the failure ends (still referenced), or on one that the failure ends and
-- that is dropped and collected. What was left stays for lua_close.
function H.fail_on(place, name)
  local text, call = H.close_cases[name][1], H.close_cases[name][2]
  local what = name .. " on " .. place
  if place == "main" then
    failed(text, what, pcall(call))
  elseif place == "suspended" then
    host_kept = coroutine.create(function()
      failed(text, what, pcall(call))
      coroutine.yield()
    end)
    local ok, err = coroutine.resume(host_kept)
    check(ok and coroutine.status(host_kept) == "suspended", what .. ": " .. tostring(err))
  else
    local co = coroutine.create(call)
    failed(text, what, coroutine.resume(co))
    check(coroutine.status(co) == "dead", what .. ": the coroutine is " .. coroutine.status(co))
    if place == "dead" then
      host_kept = co
    else
      co = nil
      collectgarbage()
      collectgarbage()
    end
  end
end

-- Finalisers that call marshal, pending when a call makes the collector
-- run (its hook collects in full): they run one at a time, as without the
-- module, each encode giving its stream. Returns how many ran.
function H.pending_finalisers(count)
  local ran, running, deepest = 0, 0, 0
  collectgarbage("stop")
  for i = 1, count do
    local u = newproxy(true)
    getmetatable(u).__gc = function()
      running = running + 1
      if running > deepest then deepest = running end
      local s = encode({i})
      check(decode(s)[1] == i, "finaliser " .. i .. ": its stream")
      ran = ran + 1
      running = running - 1
    end
  end
  local ok, s = pcall(encode, {string.rep("x", 100000),
    setmetatable({}, {__persist = function() collectgarbage() return function() end end})})
  collectgarbage("restart")
  check(ok, "the call that collects: " .. tostring(s))
  collectgarbage()
  check(deepest <= 1, "finalisers nested " .. deepest .. " deep")
  check(ran == count, ran .. " of " .. count .. " finalisers ran their encode")
  return ran
end

-- Clones nested in one another through hooks, each in a coroutine of its
-- own (a hook resumes a coroutine whose body clones the next value), or
-- directly: depth calls deep. Each ends in its value or in the clean
-- error of the nested calls' limit.
local nested_in = {}
local function nested_clone(k, through_coroutines)
  if k == 0 then return clone({depth = 0}) end
  local v = setmetatable({}, {__persist = function()
    local inner
    if through_coroutines then
      local co = coroutine.create(function() return nested_clone(k - 1, true) end)
      local ok, result = coroutine.resume(co)
      if not ok then error(result, 0) end
      inner = result
    else
      inner = nested_clone(k - 1, false)
    end
    local d = inner.depth + 1
    return function() return {depth = d} end
  end})
  return clone(v)
end
nested_in.coroutines = true
nested_in.calls = false

function H.nested_clones(depth, how)
  local ok, v = pcall(nested_clone, depth, nested_in[how])
  if ok then
    check(type(v) == "table" and v.depth == depth, how .. ", " .. depth .. " deep: " .. tostring(v))
  else
    failed("marshal calls nested", how .. ", " .. depth .. " deep", ok, v)
  end
  H.calls(1, nil, "after " .. depth .. " nested clones")
end

return H
