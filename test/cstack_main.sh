#!/bin/sh
# The cases of cstack_cases.lua on the main thread of a Lua host ($1) whose
# stack is limited to $2 KiB (64 by default); the module finds that
# thread's bounds. LUA_CPATH and LUA_PATH come from the test's environment.
host=$1
ulimit -s "${2:-64}" || exit 1
exec "$host" -e '
require "vorlix"
local cases = require "cstack_cases"
local failed = 0
for _, name in ipairs({"tables", "closures", "hooked", "streams", "restore_decodes",
                       "hooks_encode", "loader_parens", "nested_clones"}) do
  local ok, err = pcall(cases[name])
  if ok then ok, err = pcall(cases.usable) end
  print((ok and "ok   " or "FAIL ") .. name .. (ok and "" or ": " .. tostring(err)))
  if not ok then failed = failed + 1 end
end
os.exit(failed == 0 and 0 or 1)
'
