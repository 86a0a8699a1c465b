-- A tour of vorlix: lua5.1 examples/demo.lua, or luajit
-- (make demo runs it under both).
-- Run from the clone after make demo (or with LUA_CPATH naming a build).
package.cpath = "build-demo/?.so;" .. package.cpath
require "vorlix"

print(("vorlix demo under %s"):format(type(jit) == "table" and jit.version or _VERSION))

print("\n-- marshal")
-- A game state with a cycle, a shared table and a closure over an upvalue.
local world = {name = "Ardenwood", turn = 7}
local hero = {name = "Mira", hp = 31, world = world}
world.hero = hero                      -- a cycle: world -> hero -> world
local bag = {"lamp", "rope"}
hero.bag, hero.spare = bag, bag        -- one table reached twice
local steps = 0
hero.walk = function(n) steps = steps + n return steps end

local stream = marshal.encode(world)
print(("encoded the world into %d bytes"):format(#stream))
local copy = marshal.decode(stream)
print("cycle kept:      ", copy.hero.world == copy)
print("sharing kept:    ", copy.hero.bag == copy.hero.spare, copy.hero.bag ~= bag)
print("closure restored:", copy.hero.walk(2), copy.hero.walk(3), "(the original has walked", steps .. ")")

-- Values both sides already hold travel as references to a constants table.
local shared = {print, string}
local call = marshal.clone({say = print, lib = string}, shared)
print("constants kept:  ", call.say == print, call.lib == string)

-- __persist: a value that describes how to rebuild itself.
local function point(x, y)
  return setmetatable({x = x, y = y}, {__persist = function(p)
    local px, py = p.x, p.y
    return function() return {x = px, y = py, restored = true} end
  end})
end
local p = marshal.clone({a = point(3, 4)}).a
print("hooked value:    ", p.x, p.y, p.restored)

local small = marshal.encode({ok = true})
print("stream bytes:    ", (small:gsub(".", function(c) return ("%02X "):format(c:byte()) end)))

print("\n-- string")
local function show(s)
  return '"' .. (s:gsub("\r", "\\r"):gsub("\n", "\\n")) .. '"'
end
local line = "   move north  \r\n"
print("line   " .. show(line))
print("trim   " .. show(line:trim()))
print("trim_l " .. show(line:trim_l()))
print("trim_r " .. show(line:trim_r()))
print("trim_w " .. show(line:trim_w()))

print("\n-- table")
local pack = {"lamp", "rope", gold = 12}
print("keys   " .. table.concat(table.keys(pack), " "))
print("values " .. table.concat(table.values(pack), " "))
print(("size   %d (the length operator says %d)"):format(table.size(pack), #pack))
print("random", table.random(pack))  -- the same pick in every fresh process

print("\n-- lfs")
print("current directory: " .. lfs.currentdir())
