-- Saving and loading a game state with cycles and closures, to a file in a
-- save directory made with lfs.
-- Run from the clone after make demo (or with LUA_CPATH naming a build).
package.cpath = "build-demo/?.so;" .. package.cpath
require "vorlix"

local base = os.tmpname()              -- a fresh name for this process
local dir = base .. "-saves"
assert(lfs.mkdir(dir))
local path = dir .. "/slot1.sav"

-- The state: rooms that point at each other, a player inside one of them,
-- and a scheduled event that is a closure over part of the state.
local hall = {name = "hall", items = {"torch"}}
local vault = {name = "vault", items = {"gold", "gold", "map"}}
hall.exits = {north = vault}
vault.exits = {south = hall}                 -- a cycle between the rooms
local player = {name = "Mira", room = hall, hp = 31}
local log = {}
local state = {
  rooms = {hall, vault},
  player = player,
  turn = 12,
  on_turn = function(turn)                   -- captures player and log
    if turn % 10 == 0 then player.hp = player.hp + 1 end
    log[#log + 1] = "turn " .. turn
  end,
}

local f = assert(io.open(path, "wb"))
f:write(marshal.encode(state))
f:close()
print(("saved %d bytes to %s"):format(lfs.attributes(path, "size"), path))

-- Later, or in another process: load it back.
f = assert(io.open(path, "rb"))
local loaded = marshal.decode(f:read("*a"))
f:close()

assert(loaded.player.room == loaded.rooms[1], "the player is in the loaded hall")
assert(loaded.rooms[1].exits.north.exits.south == loaded.rooms[1], "the cycle is kept")
loaded.on_turn(20)
print(("loaded: %s in the %s, hp %d after the turn hook (the original still has %d)"):format(
  loaded.player.name, loaded.player.room.name, loaded.player.hp, player.hp))

for file in lfs.dir(dir) do
  if file ~= "." and file ~= ".." then os.remove(dir .. "/" .. file) end
end
assert(lfs.rmdir(dir))
os.remove(base)
