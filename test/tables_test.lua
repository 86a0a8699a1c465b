-- table.keys, values, size and random.
local t = require "harness"
require "vorlix"

-- The pairs of tb in traversal order, as two parallel lists.
local function traverse(tb)
  local ks, vs = {}, {}
  for k, v in next, tb do
    ks[#ks + 1] = k
    vs[#vs + 1] = v
  end
  return ks, vs
end

-- r holds exactly expected[1..n] (raw equality, types included) and nothing else.
local function same_list(r, expected, what)
  t.eq(type(r), "table", what)
  local n = 0
  for _ in next, r do n = n + 1 end
  t.eq(n, #expected, what .. ": number of entries")
  for i = 1, #expected do
    t.truthy(rawequal(r[i], expected[i]),
             what .. "[" .. i .. "]: expected " .. t.show(expected[i]) .. ", got " .. t.show(r[i]))
    t.eq(type(r[i]), type(expected[i]), what .. "[" .. i .. "] type")
  end
end

local fkey, tkey = function() end, {}
local samples = {
  empty = {},
  array = {10, 20, 30},
  holes = {nil, nil, 3},
  mixed = {1, 2, x = 3},
  hash = {a = "x", b = "y", c = "z"},
  -- a key of every type that a table can hold
  kinds = {[1] = "one", [2.5] = "half", ["2.5"] = "text", [true] = "yes", [false] = "no",
           [tkey] = "table", [fkey] = "function", [-0.75] = fkey, s = tkey},
  -- a proxy whose metatable must play no part
  proxy = setmetatable({own = 1}, {__index = {inherited = 2}, __newindex = error,
                                   __len = function() return 99 end}),
}

-- Keys of every type come back as themselves: numbers stay numbers, tables
-- and functions are the same objects.
t.case("keys and values list the pairs in traversal order", function()
  for name, tb in pairs(samples) do
    local ks, vs = traverse(tb)
    same_list(table.keys(tb), ks, "keys(" .. name .. ")")
    same_list(table.values(tb), vs, "values(" .. name .. ")")
  end
end)

t.case("array part in index order, fresh result tables", function()
  local tb = {10, 20, 30}
  same_list(table.keys(tb), {1, 2, 3}, "keys")
  same_list(table.values(tb), {10, 20, 30}, "values")
  local e = {}
  local k1, k2, v1 = table.keys(e), table.keys(e), table.values(e)
  t.truthy(k1 ~= e and v1 ~= e and k1 ~= k2 and k1 ~= v1, "new tables")
  t.eq(next(k1), nil); t.eq(next(v1), nil); t.eq(next(e), nil)
  t.eq(select("#", table.keys(e)), 1)
  t.eq(select("#", table.values(tb)), 1)
end)

t.case("further arguments are ignored and left alone", function()
  local tb = {5, 6, x = 7}
  for _, name in ipairs({"keys", "values"}) do
    for _, extra in ipairs({{}, {1, 2}, "x", 3}) do
      local copy = type(extra) == "table" and {unpack(extra)}
      same_list(table[name](tb, extra, extra), table[name](tb), name .. " with " .. t.show(extra))
      if copy then same_list(extra, copy, name .. ": the extra table") end
    end
  end
  t.eq(table.size(tb, nil, "x", {}), 3)
end)

t.case("size counts every pair", function()
  local rows = {
    {{}, 0},
    {{1, 2, x = 3}, 3},
    {{nil, nil, 3}, 1},
    {{a = 1, b = 2}, 2},
    {{1, 2, 3, 4, 5}, 5},
    {samples.kinds, 9},
    {samples.proxy, 1},
  }
  for i, row in ipairs(rows) do t.eq(table.size(row[1]), row[2], "row " .. i) end
  local big = {}
  for i = 1, 1000 do big[i] = i; big["k" .. i] = i end
  big[500] = nil
  t.eq(table.size(big), 1999)
end)

t.case("size from a start key counts the pairs after it", function()
  for name, tb in pairs(samples) do
    local ks = traverse(tb)
    for i, k in ipairs(ks) do
      t.eq(table.size(tb, k), #ks - i, name .. " after key " .. i)
    end
    t.eq(table.size(tb, nil), #ks, name .. " from nil")
  end
end)

t.case("size with a key that is not in the table", function()
  -- LuaJIT's next also takes an absent integer key that falls inside the
  -- allocated array part (0, or 4 here), so none of those is listed.
  for _, k in ipairs({"nope", -1, 1.5, true, {}}) do
    t.raises("invalid key to 'next'", table.size, {1, 2, 3, x = 1}, k)
  end
end)

t.case("bad argument 1", function()
  for _, name in ipairs({"keys", "values", "size", "random"}) do
    for _, arg in ipairs({"nil", "5", "'x'", "true", ""}) do
      local call = assert(loadstring(("local r = table.%s(%s) return r"):format(name, arg), "=call"))
      local err = t.raises("call:1: bad argument #1 to '" .. name .. "' (table expected, got ", call)
      t.truthy(err:find(arg == "" and "got no value" or "got " .. type(loadstring("return " .. arg)()), 1, true), err)
    end
  end
end)

t.case("random on empty and one-pair tables", function()
  t.eq(select("#", table.random({})), 0)
  t.eq(select("#", table.random({}, 1, 2)), 0)
  local n, k, v = select("#", table.random({42})), table.random({42})
  t.eq(n, 2); t.eq(k, 1); t.eq(v, 42)
  k, v = table.random({x = fkey})
  t.eq(k, "x"); t.eq(v, fkey)
end)

t.case("random returns a pair of the table, every pair in time", function()
  for _, tb in ipairs({samples.hash, samples.kinds, samples.mixed}) do
    local ks = traverse(tb)
    local seen = {}
    for _ = 1, 40 * #ks do
      local n, k, v = select("#", table.random(tb)), table.random(tb)
      t.eq(n, 2)
      t.truthy(rawequal(rawget(tb, k), v), "a pair of the table")
      seen[k] = true
    end
    for _, k in ipairs(ks) do t.truthy(seen[k], "pair " .. t.show(k) .. " drawn") end
  end
end)

-- A process that has made no draw yet: each child prints the positions, in
-- traversal order, of the pairs its three-pair calls returned.
local child_prelude = "package.cpath = " .. string.format("%q", package.cpath) .. [[

require "vorlix"
local three = {"a", x = "b", [true] = "c"}
local out = {}
local function pick(...)
  local k, v = ...
  assert(select("#", ...) == 2 and three[k] == v, "not a pair of three")
  local i = 0
  for key in next, three do
    i = i + 1
    if rawequal(key, k) then out[#out + 1] = i return end
  end
end
]]

t.case("random in a fresh process", function()
  local rows = {
    -- name, code, positions printed
    {"five calls, the first on a fresh engine", ("pick(table.random(three)) "):rep(5), "3 1 3 3 2"},
    {"after an empty table", "table.random({}) pick(table.random(three))", "1"},
    {"after a one-pair table", "table.random({42}) pick(table.random(three))", "3"},
    {"further arguments", ("pick(table.random(three, three, {})) "):rep(5), "3 1 3 3 2"},
    {"after a bad argument", [[
      assert(not pcall(table.random, 5))
      pick(table.random(three))]], "3"},
  }
  for _, row in ipairs(rows) do
    local got = t.run(child_prelude .. row[2] .. "\nio.write(table.concat(out, ' '))\n")
    t.eq(got, row[3], row[1])
  end
end)

t.done()
