-- Structural equality of an original and its round trip, for the benchmark's
-- data sets: same shape, same values, and the same sharing (the copies form a
-- bijection with the originals, so shared tables stay shared and cycles stay
-- cycles). Functions match when their bytecode, their upvalues and their
-- result on a probe argument match.
--
-- The walk keeps its own queue instead of recursing: the linked list and the
-- graph are deeper than a host's Lua stack allows a recursive walk to go.
local M = {}

local dump = string.dump

-- Pending pairs: originals, copies, and for each the step that reached it
-- (its parent's queue position and the key), to name the place of a difference.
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

-- Compares what can be compared at once; a table or function met for the
-- first time queues its contents. Returns an error text or nil.
local function visit(q, i, state)
  local a, b = q.a[i], q.b[i]
  local ta = type(a)
  if ta ~= type(b) then return ta .. " became " .. type(b) end
  if ta == "number" then
    if a == b or (a ~= a and b ~= b) then return nil end
    return string.format("%.17g became %.17g", a, b)
  end
  if ta ~= "table" and ta ~= "function" then
    if a == b then return nil end
    return "value differs"
  end
  -- A copy must be a new object, met again wherever the original is.
  if a == b then return "the copy is the original" end
  local seen = state.forward[a]
  if seen ~= nil then
    if seen == b then return nil end
    return "sharing differs"
  end
  if state.backward[b] ~= nil then return "two originals share one copy" end
  state.forward[a], state.backward[b] = b, a

  if ta == "function" then
    if dump(a) ~= dump(b) then return "bytecode differs" end
    local u = 1
    while true do
      local name_a, value_a = debug.getupvalue(a, u)
      local name_b, value_b = debug.getupvalue(b, u)
      if name_a == nil or name_b == nil then
        if name_a ~= name_b then return "upvalue count differs" end
        break
      end
      push(q, value_a, value_b, i, "<upvalue " .. name_a .. ">")
      u = u + 1
    end
    state.probes[#state.probes + 1] = i
    return nil
  end

  local count = 0
  for k, v in pairs(a) do
    local tk = type(k)
    if tk == "table" or tk == "function" then
      error("check: keys that are tables or functions are not supported")
    end
    count = count + 1
    push(q, v, rawget(b, k), i, tostring(k))
  end
  for _ in pairs(b) do count = count - 1 end
  if count ~= 0 then return "the keys differ" end
  return nil
end

-- nil when `copy` is a faithful copy of `original`, else what differs and where.
function M.difference(original, copy)
  local q = queue()
  local state = {forward = {}, backward = {}, probes = {}}
  push(q, original, copy, 0, nil)
  local i = 1
  while i <= q.n do
    local err = visit(q, i, state)
    if err then return place(q, i) .. ": " .. err end
    i = i + 1
  end
  -- Functions are called once everything is compared: a call may read any
  -- upvalue, and none of the data sets' functions changes one.
  for _, p in ipairs(state.probes) do
    local ok_a, r_a = pcall(q.a[p], 3)
    local ok_b, r_b = pcall(q.b[p], 3)
    if ok_a ~= ok_b or r_a ~= r_b then return place(q, p) .. ": result differs" end
  end
  return nil
end

return M
