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
-- * Lua functions: the same definition (source, lines, kind and upvalue
--   names as debug.getinfo and debug.getupvalue give them), upvalues that
--   are copies, and the same behaviour: once everything is paired, each
--   pair of Lua functions is called with the same few arguments, in its
--   own environment, and must raise alike or return alike, and leave its
--   upvalues alike (see `calls`); C functions only as themselves. What
--   string.dump writes is not compared: LuaJIT's v2.1 branch folds a count
--   of the closures a prototype has made into the flags it dumps, so a
--   prototype that made more closures after its stream was written dumps
--   otherwise than its copy. Environments are not compared, only what the
--   functions do in them;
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
-- code. OpenResty's LuaJIT 2.1 (crashed none in 240) compiles it too, and
-- so does LuaJIT's v2.1 branch.
if jit and os.getenv("VORLIX_LUAJIT_BUILD") == "debian-beta3" then jit.off(true, true) end

local getupvalue, setupvalue, getinfo, getfenv = debug.getupvalue, debug.setupvalue, debug.getinfo, debug.getfenv

-- The argument lists that every pair of Lua functions is called with: none,
-- a number, and a negative fraction with a string. A call's results or
-- error are compared like contents; functions first met among them are
-- compared but not called in turn. Whatever a call stores in its
-- function's upvalues is put back afterwards (the values put back are held
-- in a table meanwhile, so they are alive whatever PUC Lua's write barrier,
-- which guards the closure and not the upvalue, misses); what it changes
-- inside tables or globals stays: the functions of a value compared must be
-- safe to call and must return.
local calls = {{n = 0}, {n = 1, 3}, {n = 2, -0.5, "probe"}}

local function is_object(v)
  local t = type(v)
  return t == "table" or t == "function" or t == "userdata"
end

-- state: forward and backward pairing, the objects of a in the order they
-- were paired (to undo a trial), the constants, the pairs of Lua functions
-- met (for the calls), and whether a call's outcome is being compared
-- (outside: an object that is no part of either value may come back from
-- both calls as itself, such as a global table).
local function new_state(options)
  local constant = {}
  for _, c in pairs(options.constants or {}) do constant[c] = true end
  return {forward = {}, backward = {}, paired = {}, constant = constant, functions = {}, outside = false}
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
  if rawequal(a, b) then
    if state.outside and state.backward[b] == nil then return nil end
    return "the copy is the original"
  end
  if state.backward[b] ~= nil then return "two originals share one copy" end
  state.forward[a], state.backward[b] = b, a
  state.paired[#state.paired + 1] = a

  if ta == "function" then
    local info_a, info_b = getinfo(a, "S"), getinfo(b, "S")
    for _, field in ipairs({"source", "what", "linedefined", "lastlinedefined"}) do
      if info_a[field] ~= info_b[field] then return "the definition differs (" .. field .. ")" end
    end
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
-- with a copy that is not). names[i], if given, names the place of pair i.
function walk(state, as, bs, n, names)
  local q = queue()
  for i = 1, n do push(q, as[i], bs[i], 0, names and names[i]) end
  local i = 1
  while i <= q.n do
    local err = visit(state, q, i)
    if err then return place(q, i) .. ": " .. err end
    i = i + 1
  end
  return nil
end

-- The upvalues of f: values 1 .. n.
local function upvalues(f)
  local list = {n = 0}
  while true do
    local name, value = getupvalue(f, list.n + 1)
    if name == nil then return list end
    list.n = list.n + 1
    list[list.n] = value
  end
end

-- Gives f back the upvalues of `list` where a call changed them.
local function restore(f, list)
  for u = 1, list.n do
    if not rawequal(select(2, getupvalue(f, u)), list[u]) then setupvalue(f, u, list[u]) end
  end
end

local function outcome(ok, ...)
  return ok, {n = select("#", ...), ...}
end

-- The places of the values of a list: "<what 1>", "<what 2>", ...
local function places(what, n)
  local list = {}
  for i = 1, n do list[i] = "<" .. what .. " " .. i .. ">" end
  return list
end

local function describe(args)
  local shown = {}
  for i = 1, args.n do shown[i] = type(args[i]) == "string" and string.format("%q", args[i]) or tostring(args[i]) end
  return "called with (" .. table.concat(shown, ", ") .. ")"
end

-- Calls the pair (fa, fb) with args and compares what the calls give and
-- leave in the upvalues; then puts both functions' upvalues back. Returns
-- what differs, or nil.
local function compare_call(state, fa, fb, args)
  local saved_a, saved_b = upvalues(fa), upvalues(fb)
  local ok_a, got_a = outcome(pcall(fa, unpack(args, 1, args.n)))
  local ok_b, got_b = outcome(pcall(fb, unpack(args, 1, args.n)))
  local after_a, after_b = upvalues(fa), upvalues(fb)
  restore(fa, saved_a)
  restore(fb, saved_b)
  local what = describe(args)
  if ok_a ~= ok_b then
    return what .. ": " .. (ok_a and "the copy" or "the original") .. " raises " .. tostring((ok_a and got_b or got_a)[1])
  end
  if got_a.n ~= got_b.n then return what .. ": " .. got_a.n .. " results became " .. got_b.n end
  local err = walk(state, got_a, got_b, got_a.n, places(ok_a and "result" or "error", got_a.n))
    or walk(state, after_a, after_b, after_a.n, places("upvalue after the call", after_a.n))
  if err then return what .. ": " .. err end
  return nil
end

-- nil when b is a copy of a, else what differs and where. options:
-- constants (a table whose values must come back as themselves), probe (an
-- argument that every pair of Lua functions is called with too, after the
-- lists of `calls`).
function M.difference(a, b, options)
  options = options or {}
  local state = new_state(options)
  local err = walk(state, {a}, {b}, 1)
  if err then return err end
  local lists = {}
  for i, args in ipairs(calls) do lists[i] = args end
  if options.probe ~= nil then lists[#lists + 1] = {n = 1, options.probe} end
  state.outside = true
  -- Only the pairs of the values themselves are called.
  for k = 1, #state.functions do
    local f = state.functions[k]
    for _, args in ipairs(lists) do
      err = compare_call(state, f[1], f[2], args)
      if err then return place(f[3], f[4]) .. ": " .. err end
    end
  end
  return nil
end

-- True when b is a copy of a, with the values of `constants` as themselves.
function M.same(a, b, constants)
  return M.difference(a, b, {constants = constants}) == nil
end

return M
