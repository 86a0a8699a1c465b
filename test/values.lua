-- Random value graphs for the round-trip tests and the round-trip fuzzer:
-- everything marshal carries, built from a stream of draws, and (from
-- compare.lua) the check that a copy is the same graph as its original.
--
-- Every table, closure and userdata that the builder makes carries an id (a
-- "#" field, the first upvalue, or the environment of a userdata), so that
-- no two objects of a graph look alike and a copy pairs with its original in
-- one way only; the ids are ordinary contents and travel through marshal
-- like anything else.
local M = {}

-- Park-Miller "minimal standard" generator: every product stays below 2^53,
-- so the same seed draws the same numbers under every host. draw(n) is an
-- integer in 1..n.
function M.prng(seed)
  local x = seed % 2147483646 + 1
  return function(n)
    x = x * 16807 % 2147483647
    return x % n + 1
  end
end

-- -0 from a division at run time: Lua 5.1 folds a literal -0.0 into 0, and
-- LuaJIT on arm64 negates a local 0 into +0.
local zero = 0
local negzero, inf, nan = -1 / math.huge, 1 / zero, zero / zero

local primitives = {
  true, false, 0, negzero, 1, -1, 0.5, 2 ^ 53, 2 ^ 53 - 1, 2 ^ 53 + 2, -(2 ^ 53), 1e308, 4.9e-324,
  inf, -inf, math.pi, "", "\0", "a\0b", "x", string.rep("\255\0", 150),
}

local function primitive(draw)
  local i = draw(#primitives + 4)
  if i <= #primitives then return primitives[i] end
  if i == #primitives + 1 then return draw(2 ^ 31) - 2 ^ 30 end
  if i == #primitives + 2 then return (draw(2 ^ 31) - 2 ^ 30) / draw(1000) end
  local bytes = {}
  for j = 1, draw(12) - 1 do bytes[j] = string.char(draw(256) - 1) end
  return table.concat(bytes)
end

-- Hooked tables share one metatable; hooked userdata share one through a
-- prototype proxy. The restore functions reach the constructors as globals:
-- a rebuilt function sees the globals of the decoding state.
local hooked_mt = {}
local proxy_base = newproxy(true)
local proxy_mt = getmetatable(proxy_base)
-- A hooked userdata keeps its id and payload in its environment table; no
-- table of the module grows with the userdata made.
local function proxy_data(u)
  local env = debug.getfenv(u)
  return rawget(env, "id"), rawget(env, "payload")
end

local function hooked_table(id, payload)
  return setmetatable({["#"] = id, payload = payload}, hooked_mt)
end

local function hooked_proxy(id, payload)
  local u = newproxy(proxy_base)
  debug.setfenv(u, {id = id, payload = payload})
  return u
end

_G.values_hooked_table, _G.values_hooked_proxy = hooked_table, hooked_proxy

hooked_mt.__persist = function(h)
  local id, payload = h["#"], h.payload
  return function() return values_hooked_table(id, payload) end
end

proxy_mt.__persist = function(u)
  local id, payload = proxy_data(u)
  return function() return values_hooked_proxy(id, payload) end
end

-- Closures: upvalue 1 is the id; the others start nil and are filled in
-- later through a setter, so that closures can close cycles too. (Not with
-- debug.setupvalue: PUC Lua 5.1 guards that store with a write barrier on
-- the closure rather than on the upvalue, and an upvalue shared with a
-- closure that the collector has already marked can then lose its value.)
local setters = setmetatable({}, {__mode = "k"})

local function closure(id)
  local a, b
  local f = function() return id, a, b end
  setters[f] = function(i, v) if i == 2 then a = v else b = v end end
  return f
end

local function closure_pair(id1, id2)
  local shared
  local f, g = function() return id1, shared end, function() return id2, shared end
  local function set(i, v) if i == 2 then shared = v end end
  setters[f], setters[g] = set, set
  return f, g
end

local function recursive(id)
  local function self() return id, self end
  return self
end

-- Builds one value graph from draw: returns the value, the constants table
-- (nil, empty or holding some of the graph's objects) and a count of the
-- objects made, by kind.
function M.build(draw)
  local nodes, leaves, tables, closures = {}, {}, {}, {}
  local next_id = 0
  local function new_id()
    next_id = next_id + 1
    return next_id
  end
  local made = {}  -- kind -> how many were made
  local function add(kind_list, v, kind)
    made[kind] = (made[kind] or 0) + 1
    nodes[#nodes + 1] = v
    if kind_list then kind_list[#kind_list + 1] = v end
    return v
  end

  local use_constants = draw(3)  -- 1 none, 2 an empty table, 3 some
  local constants = use_constants == 2 and {} or use_constants == 3 and {} or nil

  -- Leaves hold primitives only: they are what hook records carry, so no
  -- cycle runs through a hooked value (it would meet itself in its record).
  for _ = 1, draw(3) do
    local leaf = add(leaves, {["#"] = new_id()}, "leaf")
    for _ = 1, draw(4) - 1 do
      local k, v = primitive(draw), primitive(draw)
      if k == k and k ~= "#" then leaf[k] = v end
    end
    if draw(3) == 1 then leaf[#leaf + 1] = nan end
  end
  local function payload()
    if draw(2) == 1 then return primitive(draw) end
    return leaves[draw(#leaves)]
  end

  for _ = 1, draw(12) do
    local kind = draw(10)
    if kind <= 4 then
      add(tables, {["#"] = new_id()}, "table")
    elseif kind == 5 then
      local seq = add(tables, {["#"] = new_id()}, "sequence")
      for i = 1, draw(20) do seq[i] = primitive(draw) end
    elseif kind == 6 then
      add(nil, hooked_table(new_id(), payload()), "hooked table")
    elseif kind == 7 then
      add(nil, hooked_proxy(new_id(), payload()), "hooked userdata")
    elseif kind == 8 then
      add(closures, closure(new_id()), "closure")
    elseif kind == 9 then
      local f, g = closure_pair(new_id(), new_id())
      add(closures, f, "closures sharing an upvalue")
      add(closures, g, "closures sharing an upvalue")
    else
      add(nil, recursive(new_id()), "recursive function")
    end
  end
  if constants then
    -- Values that can travel only as constants.
    add(nil, print, "C function constant")
    add(nil, newproxy(false), "userdata constant")
  end
  if #tables == 0 then add(tables, {["#"] = new_id()}, "table") end

  local function any()
    if draw(3) == 1 then return primitive(draw) end
    return nodes[draw(#nodes)]
  end
  for _, tab in ipairs(tables) do
    for _ = 1, draw(6) - 1 do
      local k, v = any(), any()
      if k == k and k ~= "#" then tab[k] = v end  -- "#" holds the id
    end
  end
  for _, f in ipairs(closures) do
    for i = 2, 3 do
      if draw(3) > 1 then setters[f](i, any()) end
    end
  end

  if constants then
    for _, node in ipairs(nodes) do
      local cfunction = type(node) == "function" and debug.getinfo(node, "S").what == "C"
      local plain_proxy = type(node) == "userdata" and getmetatable(node) == nil
      if cfunction or plain_proxy or draw(5) == 1 then constants[#constants + 1] = node end
    end
    if draw(2) == 1 then constants[#constants + 1] = "a constant string" end
  end

  -- The root is the first table; whatever it does not reach yet is stored
  -- in it, so that every object made takes part.
  local root = tables[1]
  local reached = {}
  local function reach(v)
    local tv = type(v)
    if reached[v] or (tv ~= "table" and tv ~= "function" and tv ~= "userdata") then return end
    reached[v] = true
    if tv == "table" then
      for k, x in pairs(v) do reach(k); reach(x) end
    elseif tv == "userdata" then
      reach(select(2, proxy_data(v)))
    elseif debug.getinfo(v, "S").what ~= "C" then
      for i = 1, math.huge do
        local name, x = debug.getupvalue(v, i)
        if name == nil then break end
        reach(x)
      end
    end
  end
  reach(root)
  for _, node in ipairs(nodes) do
    if not reached[node] then
      if draw(2) == 1 then root[node] = primitive(draw) else root[#root + 1] = node end
      reach(node)
    end
  end
  return root, constants, made
end

-- True when b is a copy of a (the constants as themselves): see compare.lua.
-- The ids travel as ordinary contents and are compared like them.
M.same = require("compare").same

return M
