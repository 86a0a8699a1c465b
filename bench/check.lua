-- Structural equality of an original and its round trip, for the benchmark's
-- data sets: the tests' own check (test/compare.lua), which also calls every
-- pair of functions on a few arguments, since the data sets' closures
-- compute from their upvalues.
local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
local saved = package.path
package.path = here .. "/../test/?.lua;" .. package.path
local compare = require "compare"
package.path = saved

local M = {}

-- nil when `copy` is a faithful copy of `original`, else what differs and where.
function M.difference(original, copy)
  return compare.difference(original, copy)
end

-- What sets two values that are not tables apart, or nil.
local function leaf_difference(a, b)
  local ta, tb = type(a), type(b)
  local differ
  if ta ~= tb then
    differ = true
  elseif ta == "number" then
    if a ~= a then differ = b == b else differ = a ~= b or (a == 0 and 1 / a ~= 1 / b) end  -- NaN, -0
  else
    differ = a ~= b
  end
  if differ then return ("a %s %s became a %s %s"):format(ta, tostring(a), tb, tostring(b)) end
  return nil
end

-- The same for a reference-free original (tables, none of them met twice,
-- with strings, numbers and booleans; no metatables), in a fraction of
-- the time: the million records. The copy must be reference-free too. It
-- names the depth and key of a difference, not the whole path.
function M.tree_difference(original, copy)
  local as, bs, depths, n = {original}, {copy}, {0}, 1
  local seen = {}
  while n > 0 do
    local a, b, depth = as[n], bs[n], depths[n]
    n = n - 1
    if type(a) == "table" and type(b) == "table" then
      if seen[b] then return ("at depth %d: a table of the copy is there twice"):format(depth) end
      seen[b] = true
      if getmetatable(a) or getmetatable(b) then return ("at depth %d: a metatable"):format(depth) end
      for k, v in pairs(a) do
        if type(k) == "table" then return ("at depth %d: a table as a key"):format(depth) end
        local w = rawget(b, k)
        if w == nil then return ("at depth %d: key %s is missing"):format(depth, tostring(k)) end
        if type(v) == "table" then
          n = n + 1
          as[n], bs[n], depths[n] = v, w, depth + 1
        else
          local diff = leaf_difference(v, w)
          if diff then return ("at depth %d, key %s: %s"):format(depth, tostring(k), diff) end
        end
      end
      for k in pairs(b) do
        if rawget(a, k) == nil then return ("at depth %d: key %s was added"):format(depth, tostring(k)) end
      end
    else
      local diff = leaf_difference(a, b)
      if diff then return ("at depth %d: %s"):format(depth, diff) end
    end
  end
  return nil
end
-- As test/compare.lua's walk: kept interpreted under Debian's LuaJIT
-- snapshot, whose compiled code crashed in such walks.
if jit and os.getenv("VORLIX_LUAJIT_BUILD") == "debian-beta3" then jit.off(M.tree_difference) end

return M
