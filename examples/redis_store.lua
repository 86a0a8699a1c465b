-- Saved game states in Redis, through redis-lua (Debian: lua-redis, with
-- redis-server for the server):
--   lua5.1 examples/redis_store.lua [HOST:PORT [ROWS]]
-- saves ROWS states (10000) under the keys vorlix:save:1 ... on the server
-- at HOST:PORT (127.0.0.1:6379), loads every one back and checks it:
-- cycles, sharing, a closure, a hooked value, zero bytes, -0 and the
-- infinities; then deletes its keys. `require "redis_store"` gives save and
-- load alone.
--
-- Redis strings are binary-safe and redis-lua sends every argument with
-- its length, so a stream goes in and comes back as it is: no escaping.
-- Run from the clone after make demo (or with LUA_CPATH naming a build).
package.cpath = "build-demo/?.so;" .. package.cpath
require "vorlix"
local redis = require "redis"

local M = {}

function M.key(slot) return "vorlix:save:" .. slot end

-- Saves `value` under the number `slot`; `constants` as for marshal.encode.
-- Returns the stream's length.
function M.save(client, slot, value, constants)
  local stream = marshal.encode(value, constants)
  client:set(M.key(slot), stream)
  return #stream
end

-- The value saved under `slot`, or nil when there is none.
function M.load(client, slot, constants)
  local stream = client:get(M.key(slot))
  if stream == nil then return nil end
  return marshal.decode(stream, constants)
end

if not (arg and arg[0] and arg[0]:find("redis_store%.lua$")) then return M end

-- The demo: states made by examples/game_state.lua (the same for SQLite).
local script_dir = arg[0]:match("^(.*)/[^/]*$") or "."
local game = dofile(script_dir .. "/game_state.lua")
local host, port = (arg[1] or "127.0.0.1:6379"):match("^(.*):(%d+)$")
assert(host, "usage: redis_store.lua [HOST:PORT [ROWS]]")
local rows = tonumber(arg[2]) or 10000
local client = redis.connect(host, tonumber(port))

-- A pipeline sends a batch of commands at once and then reads their replies.
local bytes, batch = 0, 1000
for first = 1, rows, batch do
  client:pipeline(function(p)
    for slot = first, math.min(first + batch - 1, rows) do
      local stream = marshal.encode(game.state(slot), game.constants)
      bytes = bytes + #stream
      p:set(M.key(slot), stream)
    end
  end)
end
print(("saved %d game states, %d bytes of streams, in Redis at %s:%s"):format(rows, bytes, host, port))

local loaded = 0
for first = 1, rows, batch do
  local keys = {}
  for slot = first, math.min(first + batch - 1, rows) do keys[#keys + 1] = M.key(slot) end
  for i, stream in ipairs(client:mget(unpack(keys))) do
    game.check(marshal.decode(stream, game.constants), first + i - 1)
    loaded = loaded + 1
  end
end
assert(loaded == rows, "every key comes back")
game.check(M.load(client, 1, game.constants), 1)
print(("loaded %d game states: cycles, sharing, closures, hooks, zero bytes, -0 and inf exact"):format(loaded))

for first = 1, rows, batch do
  local keys = {}
  for slot = first, math.min(first + batch - 1, rows) do keys[#keys + 1] = M.key(slot) end
  client:del(unpack(keys))
end
client:quit()
