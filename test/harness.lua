-- Test harness for the Lua test files: cases, checks, and one closing
-- "N passed, N failed" line; the exit status is non-zero when a case failed.
local M = {}

local passed, failed = 0, 0

-- The interpreter running this file (lua5.1 or luajit), for child processes:
-- VORLIX_HOST names the command where arg[-1] cannot be run as it is (a
-- host of another architecture, run by an emulator's wrapper).
M.host = os.getenv("VORLIX_HOST") or arg and arg[-1] or "lua5.1"
M.is_luajit = type(jit) == "table"
-- A host started with VORLIX_LUAJIT_BUILD=openresty (OpenResty's LuaJIT)
-- or upstream (LuaJIT's v2.1 branch) runs its compiler through the whole
-- file: checked here and again in M.done.
local build = os.getenv("VORLIX_LUAJIT_BUILD")
local jit_stays_on = M.is_luajit and (build == "openresty" or build == "upstream")
if jit_stays_on then assert(jit.status(), "this host's JIT compiler is off") end

local function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  return tostring(v)
end
M.show = show

function M.case(name, fn)
  local ok, err = xpcall(fn, debug.traceback)
  if ok then
    passed = passed + 1
  else
    failed = failed + 1
    io.stderr:write("FAIL ", name, "\n", tostring(err), "\n")
  end
end

function M.eq(actual, expected, what)
  if actual ~= expected and not (actual ~= actual and expected ~= expected) then
    error((what or "value") .. ": expected " .. show(expected) .. ", got " .. show(actual), 2)
  end
end

function M.truthy(v, what)
  if not v then error((what or "condition") .. " does not hold", 2) end
end

-- Calls fn(...) and expects an error whose message contains `text` (plain find).
-- Returns the message.
function M.raises(text, fn, ...)
  local ok, err = pcall(fn, ...)
  if ok then error("expected an error containing " .. show(text) .. ", got none", 2) end
  if type(err) ~= "string" or not err:find(text, 1, true) then
    error("expected an error containing " .. show(text) .. ", got " .. show(err), 2)
  end
  return err
end

-- The command that the file runs under, for its children too: valgrind's,
-- where the file runs under valgrind (VORLIX_CHILD_CHECKER, which exits
-- with child_checker_status where it finds an error).
local child_checker = os.getenv("VORLIX_CHILD_CHECKER")
local child_checker_status = 97

-- Windows: commands go to cmd.exe, and os.tmpname's names (in the root of
-- the current drive there, and not made) are names of new files under
-- %TEMP%, as on POSIX systems.
M.windows = package.config:sub(1, 1) == "\\"
if M.windows then
  local tmpname = os.tmpname
  os.tmpname = function()
    for _ = 1, 100 do
      local path = (os.getenv("TEMP") or ".") .. tmpname()
      local taken = io.open(path, "rb")
      if not taken then
        assert(io.open(path, "wb")):close()
        return path
      end
      taken:close()
    end
    error("no free name for a temporary file")
  end
end

-- A word of a command line, quoted for the shell (cmd.exe on Windows).
function M.quote(s)
  if M.windows then return '"' .. s .. '"' end
  return "'" .. s:gsub("'", "'\\''") .. "'"
end

-- Runs the command line `line` with os.execute; returns its exit status.
function M.shell(line)
  if M.windows then
    -- cmd.exe /c drops the first and the last quote of a line that starts
    -- with one. Under load, Wine now and then fails to start a process (the
    -- status of cmd.exe that finds no program, or of no cmd.exe at all):
    -- tried again then, and said so.
    local status
    for attempt = 1, 3 do
      status = os.execute('"' .. line .. '"')
      if status ~= 9009 and status ~= -1 then break end
      io.stderr:write("note: status ", tostring(status), " starting ", line, " (attempt ", attempt, ")\n")
    end
    return status
  end
  local status = os.execute(line)
  if type(status) == "number" and status > 255 then status = math.floor(status / 256) end
  return status
end

-- Runs the command line `command` (its words quoted), its standard input
-- from the file `input` or none; returns its exit status, standard output
-- and standard error.
function M.execute(command, input)
  local out, err = os.tmpname(), os.tmpname()
  local line = string.format("%s < %s > %s 2> %s", command,
    input and M.quote(input) or (M.windows and "NUL" or "/dev/null"), M.quote(out), M.quote(err))
  local status = M.shell(line)
  local function slurp(path)
    local h = assert(io.open(path, "rb"))
    local s = h:read("*a")
    h:close()
    os.remove(path)
    return s
  end
  return status, slurp(out), slurp(err)
end

-- Runs `code` in a fresh process of the same interpreter and returns what it
-- printed (stdout and stderr together), and its exit status. A child that
-- valgrind finds an error in fails the case.
function M.run(code)
  local path = os.tmpname()
  local f = assert(io.open(path, "wb"))
  f:write(code)
  f:close()
  if M.windows then
    local out = os.tmpname()
    local status = M.shell(string.format('"%s" "%s" > "%s" 2>&1', M.host, path, out))
    -- Read as the child wrote it, in text mode: its line ends come back "\n".
    local h = assert(io.open(out, "r"))
    local printed = h:read("*a")
    h:close()
    os.remove(out)
    os.remove(path)
    return printed, status
  end
  local command = string.format("%q %q", M.host, path)
  if child_checker then
    command = string.format("%s --error-exitcode=%d %s", child_checker, child_checker_status, command)
  end
  local p = assert(io.popen(command .. ' 2>&1; echo "exit status $?"'))
  local out = p:read("*a")
  p:close()
  os.remove(path)
  local status = tonumber(out:match("exit status (%d+)%s*$"))
  out = out:gsub("exit status %d+%s*$", "")
  if child_checker and status == child_checker_status then
    error("valgrind found errors in a child process:\n" .. out, 2)
  end
  return out, status
end

-- Hex dump "8E 05 02 ..." of a byte string, and its inverse.
function M.hex(s)
  return (s:gsub(".", function(c) return string.format("%02X ", c:byte()) end):gsub(" $", ""))
end

function M.unhex(h)
  return (h:gsub("%s", ""):gsub("%x%x", function(b) return string.char(tonumber(b, 16)) end))
end

function M.done()
  if jit_stays_on and not jit.status() then
    failed = failed + 1
    io.stderr:write("FAIL the JIT compiler was switched off during the file\n")
  end
  print(string.format("%d passed, %d failed", passed, failed))
  -- What an error left to the collector (an encoder's buffers) is freed
  -- before the leak checkers look; LuaJIT also closes its state.
  collectgarbage()
  collectgarbage()
  os.exit(failed == 0 and 0 or 1, true)
end

return M
