-- Decoded tables are made as ordinary assignment makes them: each starts
-- empty and takes its pairs in stream order, which is the order pairs()
-- gave the encoder. So a decoded table traverses as a copy made with
-- pairs() does, and holds what such a copy holds, whatever the bytes after
-- its first pairs are.
local t = require "harness"
require "vorlix"

local encode, decode = marshal.encode, marshal.decode

-- The copy that assignment makes: a new table filled in pairs() order,
-- table values copied the same way.
local function assigned(v)
  if type(v) ~= "table" then return v end
  local r = {}
  for k, x in pairs(v) do r[k] = assigned(x) end
  return r
end

-- nil when a and b traverse alike, key by key (table values too), else
-- where they part.
local function order_difference(a, b, path)
  local ka, kb = next(a), next(b)
  local i = 1
  while ka ~= nil or kb ~= nil do
    if ka ~= kb then
      return ("%s: pair %d is key %s, %s in the copy"):format(path, i, t.show(ka), t.show(kb))
    end
    if type(a[ka]) == "table" then
      local inner = order_difference(a[ka], b[kb], path .. "[" .. t.show(ka) .. "]")
      if inner then return inner end
    end
    ka, kb = next(a, ka), next(b, kb)
    i = i + 1
  end
  return nil
end

-- A random table of one of four shapes with 0 to 200 keys; some values are
-- small tables of their own.
local shapes = {
  sequence = function(i) return i end,
  strings = function() return "k" .. math.random(1, 5000) end,
  mixed = function(i) return math.random() < 0.5 and i or "s" .. i end,
  sparse = function() return math.random(-100, 100000) + (math.random() < 0.1 and 0.5 or 0) end,
}
local shape_names = {"sequence", "strings", "mixed", "sparse"}

local function random_value(depth)
  local r = math.random()
  if depth < 2 and r < 0.1 then
    local inner = {}
    for i = 1, math.random(0, 12) do inner[i % 3 == 0 and "f" .. i or i] = i end
    return inner
  end
  if r < 0.5 then return math.random(1, 1000) end
  if r < 0.8 then return "v" .. math.random(1, 100) end
  return r < 0.9
end

local function random_table(shape)
  local v, key = {}, shapes[shape]
  for i = 1, math.random(0, 200) do v[key(i)] = random_value(0) end
  return v
end

t.case("decoded tables traverse as assignment into an empty table does", function()
  math.randomseed(20240611)
  local differ, first, total = 0, nil, 0
  for round = 1, 100 do
    for _, shape in ipairs(shape_names) do
      local v = random_table(shape)
      local difference = order_difference(decode(encode(v)), assigned(v), shape .. " table " .. round)
      total = total + 1
      if difference then
        differ = differ + 1
        first = first or difference
      end
    end
  end
  t.truthy(differ == 0, ("%d of %d tables traverse otherwise; the first: %s"):format(differ, total, tostring(first)))
end)

-- Lua memory that build()'s result holds, in bytes, after full collections.
local function held(build)
  collectgarbage()
  collectgarbage()
  local before = collectgarbage("count")
  local v = build()
  collectgarbage()
  collectgarbage()
  return (collectgarbage("count") - before) * 1024, v
end

t.case("arrays inside arrays: each holds what assignment makes it hold", function()
  -- 600 arrays of 64 numbers, each holding the next at [65]: what follows
  -- an array's first pairs in its body is the arrays inside it.
  local v = nil
  for level = 1, 600 do
    local a = {}
    for i = 1, 64 do a[i] = level * 100 + i end
    a[65] = v
    v = a
  end
  local s = encode(v)
  local direct, copy = held(function() return assigned(v) end)
  local decoded, back = held(function() return decode(s) end)
  t.eq(back[1], 60001, "the outer array")
  t.truthy(copy[65][65][1] == back[65][65][1], "two levels down")
  t.truthy(decoded <= 1.5 * direct,
    ("decoded: %d bytes; by assignment: %d; the stream: %d (%.1f times)"):format(decoded, direct, #s, decoded / #s))
end)

t.case("an array and a long string: the decoded value holds the string and 65 pairs", function()
  -- The original is let go first: Lua keeps one copy of equal strings.
  local big = {}
  for i = 1, 64 do big[i] = i end
  big[65] = string.rep("x", 1e8)
  local s = encode(big)
  big = nil
  local grown, back = held(function() return decode(s) end)
  t.eq(#back[65], 1e8, "the string")
  t.truthy(grown <= 1e8 + 2 ^ 20, ("decoded: %d bytes more than the string's"):format(grown - 1e8))
end)

t.done()
