-- Round trips of random value graphs: decode(encode(v, c), c) and clone(v, c)
-- give back the graph of v, with its sharing and cycles, hooked values
-- rebuilt through their hooks and the constants as themselves.
-- VORLIX_ROUNDTRIP_SEEDS sets how many graphs are tried (default 1000).
local t = require "harness"
local values = require "values"
local compare = require "compare"
require "vorlix"

local encode, decode, clone = marshal.encode, marshal.decode, marshal.clone
local seeds = tonumber(os.getenv("VORLIX_ROUNDTRIP_SEEDS")) or 1000

t.case("random graphs through encode and decode, and through clone", function()
  local made = {}
  for seed = 1, seeds do
    local v, c, kinds = values.build(values.prng(seed))
    for kind, n in pairs(kinds) do made[kind] = (made[kind] or 0) + n end
    local s = encode(v, c)
    local d = decode(s, c)
    t.truthy(compare.same(v, d, c), "seed " .. seed .. ": decode(encode(v, c), c)")
    t.truthy(compare.same(v, clone(v, c), c), "seed " .. seed .. ": clone(v, c)")
    -- Every object is written in full once and referred to at each further
    -- meeting, whatever the traversal order: the copy encodes to as many bytes.
    t.eq(#encode(d, c), #s, "seed " .. seed .. ": length of the copy's stream")
  end
  for _, kind in ipairs({"table", "sequence", "leaf", "hooked table", "hooked userdata", "closure",
                         "closures sharing an upvalue", "recursive function",
                         "C function constant", "userdata constant"}) do
    t.truthy((made[kind] or 0) > 0, kind .. " among the graphs")
  end
end)

t.case("the comparison tells copies from other values", function()
  local zero = 0
  local shared = {["#"] = 1, x = 1}
  local v = {["#"] = 2, a = shared, b = shared, n = -1 / math.huge, [shared] = true}
  v.me = v
  local fn_up = {["#"] = 3}
  local id = 4
  local f = function() return id, fn_up end
  v.f = f
  local c = {print}
  v.p = print
  v.h = values_hooked_table(5, shared)
  v.u = values_hooked_proxy(6, 7)

  t.truthy(compare.same(v, clone(v, c), c), "a clone")
  t.truthy(not compare.same(v, v, c), "the value itself is no copy")
  local changes = {
    {"a number", function(d) d.a.x = 2 end},
    {"-0.0 for 0", function(d) d.n = zero end},
    {"sharing lost", function(d) d.b = clone(d.b, c) end},
    {"cycle lost", function(d) d.me = clone(d, c) end},
    {"a key more", function(d) d.extra = 1 end},
    {"a key less", function(d) d.a = nil end},
    {"a table key copied apart", function(d) d[d.a] = nil; d[clone(d.a, c)] = true end},
    {"an upvalue", function(d) debug.setupvalue(d.f, 2, {["#"] = 3, y = 1}) end},
    {"the original in place of a copy", function(d) d.a, d.b = shared, shared end},
    {"a metatable", function(d) setmetatable(d.a, {}) end},
    {"a copy of a constant", function(d) d.p = function() end end},
    {"a hooked table as a plain one", function(d) setmetatable(d.h, nil) end},
    {"another userdata", function(d) d.u = values_hooked_proxy(8, 7) end},
    {"a userdata's payload", function(d) d.u = values_hooked_proxy(6, 9) end},
  }
  for _, change in ipairs(changes) do
    local d = clone(v, c)
    change[2](d)
    t.truthy(not compare.same(v, d, c), change[1])
  end
end)

t.case("the comparison pairs keys without ids, walks deep values and probes functions", function()
  -- keys alike but for their values, and keys told apart only by what they hold
  for _, v in ipairs({{[{}] = 1, [{}] = 2}, {[{{}}] = 1, [{{1}}] = 1}, {[{1}] = {2}, [{}] = {}}}) do
    t.truthy(compare.same(v, clone(v)), "a clone")
  end
  local k1, k2 = {}, {}
  t.truthy(not compare.same({[k1] = 1, [k2] = 2}, {[{}] = 1, [{1}] = 2}), "a key that is no copy")
  -- nil at the top is compared like any other value
  for _, pair in ipairs({{nil, {}}, {nil, false}, {{}, nil}}) do
    t.truthy(not compare.same(pair[1], pair[2]), type(pair[1]) .. " against " .. type(pair[2]))
  end
  t.truthy(compare.same(nil, nil), "nil against nil")
  -- chains longer than a recursive walk could follow
  local function chain(n, last)
    local l = {last}
    for i = 1, n do l = {next = l, i} end
    return l
  end
  t.truthy(compare.same(chain(100000, 0), chain(100000, 0)), "two equal chains")
  t.eq(compare.difference(chain(3, 0), chain(3, -1 / math.huge)), "next.next.next.1: 0 became -0", "the place of a difference")
  t.truthy(compare.same(print, print) and not compare.same(print, type), "C functions as themselves")
end)

t.case("the comparison calls functions and compares what they do", function()
  -- The environments themselves are not compared, only what the functions
  -- do in them.
  local function make(env)
    local f = function(x) return x * 2 + (bonus or 0) end
    if env then setfenv(f, env) end
    return f
  end
  t.eq(compare.difference(make(), make({})), nil, "another environment, the same results")
  t.eq(compare.difference(make(), make({bonus = 1})), "the value: called with (3): <result 1>: 6 became 7",
       "another environment, other results")
  t.truthy(not compare.same(make(), function(x) return x * 3 end), "another definition")
  local function raising(env)
    return setfenv(function() return missing.field end, env)
  end
  t.eq(compare.difference(raising({}), raising({})), nil, "both raise alike")
  t.truthy(compare.difference(raising({}), raising({missing = {}})):find("the original raises", 1, true),
           "one raises")
  -- A probe argument is tried after the fixed ones.
  local function gate(env)
    return setfenv(function(x) if x == 7 then return secret end return 0 end, env)
  end
  t.eq(compare.difference(gate({secret = 1}), gate({secret = 2})), nil, "the fixed arguments pass the gate by")
  t.truthy(compare.difference(gate({secret = 1}), gate({secret = 2}), {probe = 7}):find("called with (7)", 1, true),
           "the probe opens it")
  -- Results that are objects: copies, partners, or one object outside
  -- both values; a copy's function that reaches the original fails.
  local shared = {}
  local function maker(up)
    return function() return {1, up}, up, string end
  end
  t.eq(compare.difference({maker(shared), shared}, clone({maker(shared), shared})), nil, "results compared as copies")
  _G.vorlix_compare_shared = shared
  local reach = function() return vorlix_compare_shared end
  t.truthy(compare.difference({reach, shared}, clone({reach, shared})):find("called with (): <result 1>: sharing differs", 1, true),
           "a result that is the original where its copy is due")
  _G.vorlix_compare_shared = nil
  -- What a call does to its upvalues is compared, then undone.
  local function counter(env)
    local n = 0
    return setfenv(function() n = n + (step or 1) end, env)
  end
  local c = counter({})
  t.eq(compare.difference(c, counter({})), nil, "the same steps")
  t.eq(select(2, debug.getupvalue(c, 1)), 0, "the upvalue put back after the calls")
  t.truthy(compare.difference(c, counter({step = 2})):find("called with (): <upvalue after the call 1>: 1 became 2", 1, true),
           "other steps")
  -- A prototype that makes closures after its stream is written is still
  -- copied by what the stream holds (LuaJIT's v2.1 branch then dumps it
  -- otherwise than its copy).
  local function closure_of(x) return function() return x end end
  local f = closure_of(1)
  local stream = encode(f)
  for i = 2, 6 do closure_of(i) end
  t.eq(compare.difference(f, decode(stream)), nil, "decoded after 5 more closures")
end)

-- A walk deeper than one frame's stack goes on in a segment: tables
-- numbered inside it and referred to from inside it, then, back in the
-- outer walk, tables numbered after it and referred to: every reference
-- names its own table.
t.case("references on both sides of a segment", function()
  local function shared_and_referred(n)
    local made, again = {}, {}
    for i = 1, n do made[i] = {i} end
    for i = 1, n do again[i] = made[i] end
    return {made = made, again = again}
  end
  local inner = shared_and_referred(100)
  local chain = inner
  for _ = 1, 5000 do chain = {down = chain} end
  local after = shared_and_referred(100)
  local v = {chain = chain, after = after}
  local function check(back, what)
    local bottom = back.chain
    for _ = 1, 5000 do bottom = bottom.down end
    for _, pair in ipairs({{bottom, "inside the segment"}, {back.after, "after it"}}) do
      local wrong = 0
      for i = 1, 100 do
        if pair[1].again[i] ~= pair[1].made[i] or pair[1].made[i][1] ~= i then wrong = wrong + 1 end
      end
      t.eq(wrong, 0, what .. ", references " .. pair[2])
    end
  end
  check(marshal.decode(marshal.encode(v)), "decode")
  check(marshal.clone(v), "clone")
end)

t.done()
