-- The game states that examples/sqlite_store.lua and redis_store.lua save:
-- state(i) makes the i-th, check(value, i) raises unless `value` is the
-- i-th come back whole. Each holds what a store must give back exactly:
-- rooms in a cycle, a table reached from two places, a closure over the
-- player, a hooked value (a position with a metatable, which a stream does
-- not carry: its hook rebuilds it), zero bytes in strings, -0 and the
-- infinities. Both sides pass `constants`, so the restore function refers
-- to the loader's own `position` instead of carrying a copy.
local M = {}

local zero = 0
local negzero = -1 / math.huge   -- a division: Lua 5.1 folds a literal -0.0 into 0

local Position = {}
Position.__index = Position
function Position:moved(dx, dy) return M.position(self.x + dx, self.y + dy) end

function M.position(x, y)
  return setmetatable({x = x, y = y}, Position)
end

Position.__persist = function(p)
  local x, y, position = p.x, p.y, M.position
  return function() return position(x, y) end
end

M.constants = {M.position}

function M.state(i)
  local hall = {name = "hall", items = {"torch"}}
  local vault = {name = "vault", items = {"gold\0coin", "map #" .. i}}
  hall.exits = {north = vault}
  vault.exits = {south = hall}                  -- a cycle
  local player = {name = "player " .. i, room = hall, hp = 30 + i % 7}
  local log = {}
  return {
    slot = i,
    rooms = {hall, vault},                      -- hall is reached twice
    player = player,
    at = M.position(i, -i),
    scores = {best = 1 / zero, worst = -1 / zero, start = negzero, ratio = i / 7},
    on_turn = function(turn)                    -- a closure over player and log
      player.hp = player.hp - 1
      log[#log + 1] = "turn " .. turn
      return player.hp, #log
    end,
  }
end

function M.check(s, i)
  assert(type(s) == "table" and s.slot == i, "the slot")
  local hall, vault = s.rooms[1], s.rooms[2]
  assert(hall.exits.north == vault and vault.exits.south == hall, "the cycle")
  assert(s.player.room == hall, "the sharing")
  assert(vault.items[1] == "gold\0coin" and vault.items[2] == "map #" .. i, "the zero byte")
  assert(getmetatable(s.at) == Position and s.at.x == i and s.at.y == -i, "the hooked value")
  assert(s.at:moved(1, 1).x == i + 1, "its methods")
  local sc = s.scores
  assert(sc.best == 1 / zero and sc.worst == -1 / zero, "the infinities")
  assert(sc.start == 0 and 1 / sc.start == -1 / zero, "-0")
  assert(sc.ratio == i / 7, "every bit of a double")
  local hp, turns = s.on_turn(1)
  assert(hp == 29 + i % 7 and turns == 1 and s.player.hp == hp, "the closure, over the loaded player")
end

return M
