-- Structural equality of a value and its copy: the one check behind the
-- round-trip tests, the fuzz targets, the fault and stress tests and the
-- benchmark's round trips.
--
-- b is a copy of a when both have the same shape and the same values, and
-- every table, function and userdata of a is paired with exactly one new
-- object of b (so sharing and cycles are the same):
-- * numbers equal bit for bit up to NaN (-0.0 is not 0), strings and
--   booleans equal;
-- * tables: the same metatable (the same object), the same keys, and the
--   same values under them; a key that is an object is paired with a key of
--   b, by the pairing already made or else by trying b's free keys;
-- * Lua functions: the same bytecode and upvalues (their environments are
--   not compared); C functions only as themselves;
-- * userdata: the same metatable and environments that are the same table
--   or copies;
-- * constants (options.constants) only as themselves.
--
-- The walk keeps its own queue instead of recursing: the benchmark's linked
-- list and graph are deeper than a host's Lua stack allows a recursive walk.
local M = {}

-- Debian 12's LuaJIT 2.1.0-beta3 snapshot (the tests started with
-- VORLIX_LUAJIT_BUILD=debian-beta3): this walk, compiled, crashes now and
-- then inside its own trace's machine code, without marshal (comparing the
-- graphs of values.lua with copies made in plain Lua crashed 9 runs in 480
-- with the JIT on, none in 720 with this module kept interpreted), so it
-- stays interpreted there; the values under test still run through compiled
-- code. OpenResty's LuaJIT 2.1 (crashed none in 240) compiles it too.
if jit and os.getenv("VORLIX_LUAJIT_BUILD") == "debian-beta3" then jit.off(true, true) end

local dump, getupvalue, getinfo, getfenv = string.dump, debug.getupvalue, debug.getinfo, debug.getfenv

local function is_object(v)
  local t = type(v)
  return t == "table" or t == "function" or t == "userdata"
end

-- state: forward and backward pairing, the objects of a in the order they
-- were paired (to undo a trial), the constants, the pairs of Lua functions
-- met (for the probe calls).
local function new_state(options)
  local constant = {}
  for _, c in pairs(options.constants or {}) do constant[c] = true end
  return {forward = {}, backward = {}, paired = {}, constant = constant, functions = {}}
end

-- Forgets every pairing made since the state held `paired` objects and
-- `functions` function pairs.
local function undo(state, paired, functions)
  local list, forward, backward = state.paired, state.forward, state.backward
  for i = #list, paired + 1, -1 do
    backward[forward[list[i]]] = nil
    forward[list[i]] = nil
    list[i] = nil
  end
  for i = #state.functions, functions + 1, -1 do state.functions[i] = nil end
end

-- Pending pairs, and for each the step that reached it (its parent's
-- position and the key), to name the place of a difference.
local function queue()
  return {a = {}, b = {}, parent = {}, step = {}, n = 0}
end

local function push(q, a, b, parent, step)
  local n = q.n + 1
  q.a[n], q.b[n], q.parent[n], q.step[n], q.n = a, b, parent, step, n
end

local function place(q, i)
  local steps = {}
  while i and i > 0 and q.step[i] do
    table.insert(steps, 1, q.step[i])
    i = q.parent[i]
  end
  return #steps == 0 and "the value" or table.concat(steps, ".")
end

local walk

-- The key of b that pairs with the object key k (holding v) of a, or nil:
-- k's partner if it has one, else the first free key of b that, with its
-- value, is a copy of k and v (the pairing of a trial that fails is undone).
local function partner_key(state, k, v, b)
  local paired = state.forward[k]
  if paired ~= nil then return paired end
  for kb, vb in pairs(b) do
    if type(kb) == type(k) and state.backward[kb] == nil then
      local paired, functions = #state.paired, #state.functions
      if walk(state, {k, v}, {kb, vb}, 2) == nil then return kb end
      undo(state, paired, functions)
    end
  end
  return nil
end

-- Compares what can be compared at once; an object met for the first time
-- queues its contents. Returns a description of the difference, or nil.
local function visit(state, q, i)
  local a, b = q.a[i], q.b[i]
  local ta = type(a)
  if ta ~= type(b) then return ta .. " became " .. type(b) end
  if ta == "number" then
    if a ~= a and b ~= b then return nil end
    if a == b and 1 / a == 1 / b then return nil end
    return string.format("%.17g became %.17g", a, b)
  end
  if not is_object(a) then
    if a == b then return nil end
    return "value differs"
  end
  if state.constant[a] or state.constant[b] then
    if rawequal(a, b) then return nil end
    return "a constant differs"
  end
  local c_function = ta == "function" and (getinfo(a, "S").what == "C" or getinfo(b, "S").what == "C")
  if c_function then
    if rawequal(a, b) then return nil end
    return "a C function differs"
  end
  local seen = state.forward[a]
  if seen ~= nil then
    if rawequal(seen, b) then return nil end
    return "sharing differs"
  end
  -- A copy must be a new object, met again wherever the original is.
  if rawequal(a, b) then return "the copy is the original" end
  if state.backward[b] ~= nil then return "two originals share one copy" end
  state.forward[a], state.backward[b] = b, a
  state.paired[#state.paired + 1] = a

  if ta == "function" then
    if dump(a) ~= dump(b) then return "bytecode differs" end
    for u = 1, math.huge do
      local name_a, value_a = getupvalue(a, u)
      local name_b, value_b = getupvalue(b, u)
      if name_a ~= name_b then return "upvalue " .. u .. " differs in name or count" end
      if name_a == nil then break end
      push(q, value_a, value_b, i, "<upvalue " .. name_a .. ">")
    end
    state.functions[#state.functions + 1] = {a, b, q, i}
    return nil
  end
  if getmetatable(a) ~= getmetatable(b) then return "the metatable differs" end
  if ta == "userdata" then
    local env_a, env_b = getfenv(a), getfenv(b)
    if not rawequal(env_a, env_b) then push(q, env_a, env_b, i, "<environment>") end
    return nil
  end

  local count = 0
  for k, v in pairs(a) do
    count = count + 1
    local kb = k
    if is_object(k) and not state.constant[k] then
      kb = partner_key(state, k, v, b)
      if kb == nil then return "no key of the copy matches the " .. type(k) .. " key " .. count end
    end
    push(q, v, rawget(b, kb), i, is_object(k) and "[" .. type(k) .. " key]" or tostring(k))
  end
  for _ in pairs(b) do count = count - 1 end
  if count ~= 0 then return "the keys differ" end
  return nil
end

-- Walks the pairs (as[i], bs[i]), i = 1 .. n, and everything they reach
-- that is not paired yet. n is given: as[1] may be nil (a nil compared
-- with a copy that is not).
function walk(state, as, bs, n)
  local q = queue()
  for i = 1, n do push(q, as[i], bs[i], 0, nil) end
  local i = 1
  while i <= q.n do
    local err = visit(state, q, i)
    if err then return place(q, i) .. ": " .. err end
    i = i + 1
  end
  return nil
end

-- nil when b is a copy of a, else what differs and where. options:
-- constants (a table whose values must come back as themselves), probe (an
-- argument that every pair of Lua functions is called with once everything
-- is compared; their results must be equal).
function M.difference(a, b, options)
  options = options or {}
  local state = new_state(options)
  local err = walk(state, {a}, {b}, 1)
  if err or options.probe == nil then return err end
  for _, f in ipairs(state.functions) do
    local ok_a, r_a = pcall(f[1], options.probe)
    local ok_b, r_b = pcall(f[2], options.probe)
    if ok_a ~= ok_b or r_a ~= r_b then return place(f[3], f[4]) .. ": result differs" end
  end
  return nil
end

-- True when b is a copy of a, with the values of `constants` as themselves.
function M.same(a, b, constants)
  return M.difference(a, b, {constants = constants}) == nil
end

return M
