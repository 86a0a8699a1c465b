-- lua_close after failed calls, under this interpreter: each failing call
-- of host_cases.lua (a hook that fails, a restore function that fails, a
-- decode too deep, a restore function failing at the bottom of a deep
-- walk, a clone failing inside a restore function), on the main thread and
-- on a coroutine suspended, dead or dropped, in a child process that then
-- ends normally, so that the interpreter closes its state. The child must
-- exit cleanly: no crash, and in the sanitized build no leak
-- (LeakSanitizer fails the exit).
local t = require "harness"
require "vorlix"
local H = require "host_cases"

for _, name in ipairs(H.close_case_names) do
  for _, place in ipairs(H.close_places) do
    t.case(name .. " on " .. place .. ", then the state closes", function()
      local out, status = t.run(([[
        require "vorlix"
        local H = require "host_cases"
        H.fail_on(%q, %q)
        print("failed calls made")
      ]]):format(place, name))
      t.truthy(out:find("failed calls made", 1, true), out)
      t.eq(status, 0, "exit status (" .. out .. ")")
    end)
  end
end

t.done()
