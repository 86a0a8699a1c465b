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

return M
