-- Saved game states in SQLite, through LuaSQL (Debian: lua-sql-sqlite3):
--   lua5.1 examples/sqlite_store.lua [ROWS [DATABASE]]
-- saves ROWS states (10000) in a table of BLOBs, loads every one back and
-- checks it: cycles, sharing, a closure, a hooked value, zero bytes, -0 and
-- the infinities. DATABASE (default: a temporary file, removed at the end)
-- is kept when given. `require "sqlite_store"` gives save and load alone.
--
-- LuaSQL has no prepared statements: every value goes into the SQL text.
-- A stream is binary (zero bytes, quotes, any byte at all), and
-- conn:escape, which doubles quotes for a text literal, stops at its first
-- zero byte; so a stream goes in as a BLOB literal, X'8E05...', two hex
-- digits a byte, and comes back from fetch as the same Lua string.
-- Run from the clone after make demo (or with LUA_CPATH naming a build).
package.cpath = "build-demo/?.so;" .. package.cpath
require "vorlix"
local luasql = require "luasql.sqlite3"

local M = {}

-- The stream as an SQL BLOB literal. string.format takes up to 64 bytes a
-- call (a byte a call would cost a Lua call a byte).
function M.blob(stream)
  local parts, n = {"X'"}, #stream
  for i = 1, n, 64 do
    local j = math.min(i + 63, n)
    parts[#parts + 1] = ("%02X"):rep(j - i + 1):format(stream:byte(i, j))
  end
  parts[#parts + 1] = "'"
  return table.concat(parts)
end

function M.open(path)
  local env = assert(luasql.sqlite3())
  local conn = assert(env:connect(path))
  assert(conn:execute("CREATE TABLE IF NOT EXISTS saves (slot INTEGER PRIMARY KEY, state BLOB NOT NULL)"))
  return conn, env
end

-- Saves `value` under the number `slot`; `constants` as for marshal.encode.
-- Returns the stream's length.
function M.save(conn, slot, value, constants)
  local stream = marshal.encode(value, constants)
  assert(conn:execute(("INSERT OR REPLACE INTO saves (slot, state) VALUES (%d, %s)"):format(slot, M.blob(stream))))
  return #stream
end

-- The value saved under `slot`, or nil when there is none.
function M.load(conn, slot, constants)
  local cursor = assert(conn:execute(("SELECT state FROM saves WHERE slot = %d"):format(slot)))
  local stream = cursor:fetch()
  cursor:close()
  if stream == nil then return nil end
  return marshal.decode(stream, constants)
end

if not (arg and arg[0] and arg[0]:find("sqlite_store%.lua$")) then return M end

-- The demo: states made by examples/game_state.lua (the same for Redis).
local script_dir = arg[0]:match("^(.*)/[^/]*$") or "."
local game = dofile(script_dir .. "/game_state.lua")
local rows = tonumber(arg[1]) or 10000
local path = arg[2] or (os.tmpname() .. ".db")
local conn, env = M.open(path)

-- One transaction for all the rows: SQLite commits each statement otherwise.
conn:setautocommit(false)
local bytes = 0
for slot = 1, rows do
  bytes = bytes + M.save(conn, slot, game.state(slot), game.constants)
end
conn:commit()
conn:setautocommit(true)
print(("saved %d game states, %d bytes of streams, as BLOBs"):format(rows, bytes))

-- Back: every row in one scan, and one slot by itself.
local cursor = assert(conn:execute("SELECT slot, state FROM saves ORDER BY slot"))
local slot, stream = cursor:fetch()
local loaded = 0
while slot do
  game.check(marshal.decode(stream, game.constants), tonumber(slot))
  loaded = loaded + 1
  slot, stream = cursor:fetch()
end
cursor:close()
assert(loaded == rows, "every row comes back")
game.check(M.load(conn, 1, game.constants), 1)
print(("loaded %d game states: cycles, sharing, closures, hooks, zero bytes, -0 and inf exact"):format(loaded))

conn:close()
env:close()
if not arg[2] then os.remove(path) end
