-- What marshal keeps in the registry and in its functions' upvalues
-- belongs to Lua code as much as to the module: debug.getregistry() and
-- debug.setupvalue reach it, and so does any C library of the host.
-- Whatever stands under the module's keys, or nothing, every call
-- still gives its value or its clean error, and what failed calls leave is
-- still freed; a walk's store of levels is never a second walk's while the
-- first one uses it.
local t = require "harness"
local S = require "stream"
local compare = require "compare"
require "vorlix"

local encode, decode, clone = marshal.encode, marshal.decode, marshal.clone
local registry = debug.getregistry()

-- The registry's keys before any marshal call: those that the calls below
-- add are the module's, whatever they are.
local before = {}
for k in pairs(registry) do before[k] = true end

-- Resident memory in KiB, or nil where it means nothing (see memory_test.lua).
local function resident()
  if os.getenv("VORLIX_NO_RSS") then return nil end
  local f = io.open("/proc/self/status", "r")
  if not f then return nil end
  local kib = f:read("*a"):match("VmRSS:%s*(%d+)")
  f:close()
  return kib and tonumber(kib)
end

local function lua_kib()
  collectgarbage()
  collectgarbage()
  return collectgarbage("count")
end

local failing = setmetatable({}, {__persist = function() error("refused by the hook") end})

-- levels tables, each holding the next at [1], its own number at [2] and,
-- given a name, name .. number at [3].
local function chain(levels, bottom, name)
  local v = bottom
  for i = 1, levels do v = {v, i, name and name .. i} end
  return v
end

-- The levels of such a chain, or a negative level where it is not one.
local function depth(v)
  local n = 0
  while type(v) == "table" and v[2] ~= nil do
    n = n + 1
    v = v[1]
  end
  return n, v
end

local shallow_stream = encode(chain(200, "bottom"))
local too_deep_stream = S.stream(S.nested(12000))  -- past the nesting limit

-- A value whose restore function clones another value: a call nested in a
-- running one; the inner value of a failing one has a failing hook.
-- Restore functions are written into the stream with their upvalues, so
-- they reach what they need by global names.
function registry_test_inner(fails)
  local inner = {"inner", {1, 2, 3}}
  if fails then inner[3] = registry_test_failing end
  return marshal.clone(inner)
end
registry_test_failing = failing
local restores = {
  [false] = function() return registry_test_inner(false) end,
  [true] = function() return registry_test_inner(true) end,
}
local function nesting(fails)
  return setmetatable({}, {__persist = function() return restores[fails] end})
end

-- The calls that make the module keep what it keeps, each checked: a small
-- encode, a failing one, a deep decode that fails and one that does not, a
-- clone nested in a restore function, good and failing.
local function calls()
  local small = {1, "two", {three = 3}}
  local back = decode(encode(small))
  t.truthy(compare.same(small, back), "small value")
  t.raises("refused by the hook", encode, {"before", failing, "after"})
  t.raises("refused by the hook", clone, {failing})
  t.raises("nesting too deep", decode, too_deep_stream)
  local levels, bottom = depth(decode(shallow_stream))
  t.eq(levels, 200, "a 200-deep list")
  t.eq(bottom, "bottom", "its bottom")
  local nested = clone({nesting(false), "outer"})
  t.eq(nested[1][1], "inner", "nested clone")
  t.eq(nested[1][2][3], 3, "nested clone's table")
  t.eq(nested[2], "outer", "around the nested clone")
  t.raises("refused by the hook", clone, {nesting(true)})
  t.raises("refused by the hook", decode, encode({nesting(true)}))
end

calls()
local module_keys = {}
for k, v in pairs(registry) do
  if not before[k] then module_keys[#module_keys + 1] = {key = k, value = v} end
end

t.case("the calls keep something in the registry", function()
  -- Without an entry to replace, the cases below would test nothing.
  t.truthy(#module_keys > 0, "no registry entry made by marshal calls")
end)

local quiet = newproxy(true)
getmetatable(quiet).__gc = function() end
local replacements = {
  {"a userdata without metatable", function() return newproxy() end},
  {"a userdata whose __gc does nothing", function() return quiet end},
  {"io.stdout", function() return io.stdout end},
  {"a string", function() return "a string" end},
  {"a number", function() return 42 end},
  {"a table", function() return {} end},
  {"a table with a metatable", function()
    return setmetatable({}, {__index = function() error("read through __index") end,
      __newindex = function() error("written through __newindex") end, __mode = "k"})
  end},
  {"nothing (cleared)", function() return nil end},
}

-- Every replacement, put in place by put(make) before the calls and again
-- between them: the calls give their values.
local function calls_give_values(what, put)
  for _, r in ipairs(replacements) do
    local name = what .. " holding " .. r[1]
    -- Named first: a crash here ends the process.
    io.stderr:write(name, "\n")
    put(r[2])
    local ok, err = pcall(calls)
    t.truthy(ok, name .. ": " .. tostring(err))
    put(r[2])
    ok, err = pcall(calls)
    t.truthy(ok, name .. ", the second time: " .. tostring(err))
  end
end

-- 200 failing encodes of a 2 MiB string, clear() before each: resident
-- memory stays bounded, and after restore() and two collections neither
-- Lua memory nor resident memory is held.
local function failed_calls_bounded(clear, restore)
  local v = {string.rep("m", 2 * 2 ^ 20), failing}
  local rss, kib = resident(), lua_kib()
  for i = 1, 200 do
    clear()
    t.raises("refused by the hook", encode, v)
    if rss and i % 20 == 0 then
      local grown = resident() - rss
      t.truthy(grown < 64 * 1024, ("%d KiB more resident after %d failed calls"):format(grown, i))
    end
  end
  restore()
  local lua_grown = lua_kib() - kib
  t.truthy(lua_grown < 16 * 1024, ("%d KiB more Lua memory after the collections"):format(lua_grown))
  if rss then
    local grown = resident() - rss
    t.truthy(grown < 64 * 1024, ("%d KiB more resident after the collections"):format(grown))
  end
end

t.case("any value under the module's keys: calls give their values", function()
  for _, entry in ipairs(module_keys) do
    calls_give_values("registry[" .. tostring(entry.key) .. "]", function(make) registry[entry.key] = make() end)
  end
  t.truthy(compare.same({1, {2}}, clone({1, {2}})), "afterwards")
end)

-- The marshal functions share their cache of idle calls as their first
-- upvalue. PUC Lua keeps a C function's upvalues from Lua code; LuaJIT's
-- debug.setupvalue reaches them: whatever stands there, or nothing, calls
-- give their values, and what failed calls leave is freed.
local function set_caches(make)
  for _, f in ipairs({encode, decode, clone}) do debug.setupvalue(f, 1, make()) end
end

if select("#", debug.getupvalue(encode, 1)) > 0 then
  local shared = select(2, debug.getupvalue(encode, 1))
  local function restore() set_caches(function() return shared end) end

  t.case("any value as the functions' cache: calls give their values", function()
    t.eq(type(shared), "table", "the cache")
    calls_give_values("the cache", set_caches)
    restore()
    t.truthy(compare.same({1, {2}}, clone({1, {2}})), "afterwards")
  end)

  t.case("the cache cleared before every failing call: memory stays bounded", function()
    failed_calls_bounded(function() set_caches(function() return nil end) end, restore)
  end)
end

t.case("the keys cleared before every failing call: memory stays bounded", function()
  failed_calls_bounded(function()
    for _, entry in ipairs(module_keys) do registry[entry.key] = nil end
  end, function() end)
end)

-- A deep walk whose innermost restore function runs another deep walk:
-- every level of the outer value comes back as it was, with its own
-- contents, and the inner value at its bottom. inside(entries) runs in the
-- restore function, with the module's registry entries as they stood when
-- the outer call began.
local function nested_walks(what, inside)
  local inner_stream = encode(chain(300, "inner bottom", "inner "))
  local outer_stream = encode(chain(300, setmetatable({}, {__persist = function()
    return function()
      registry_test_inside(registry_test_entries)
      return marshal.decode(registry_test_stream)
    end
  end}), "outer "))
  local expected = chain(300, chain(300, "inner bottom", "inner "), "outer ")
  for round = 1, 3 do
    local entries = {}
    for i, entry in ipairs(module_keys) do entries[i] = registry[entry.key] end
    registry_test_inside, registry_test_entries, registry_test_stream = inside, entries, inner_stream
    local difference = compare.difference(expected, decode(outer_stream))
    t.truthy(difference == nil, what .. ", round " .. round .. ": " .. tostring(difference))
  end
end

t.case("a walk's store is not a nested walk's", function()
  -- As the registry stands.
  nested_walks("as the registry stands", function() end)
  -- The registry's entries put back as they stood: a nested walk that
  -- finds there what the outer walk uses must not take it.
  nested_walks("entries put back", function(entries)
    for i, entry in ipairs(module_keys) do registry[entry.key] = entries[i] end
  end)
  -- Cleared there.
  nested_walks("entries cleared", function()
    for _, entry in ipairs(module_keys) do registry[entry.key] = nil end
  end)
end)

t.done()
