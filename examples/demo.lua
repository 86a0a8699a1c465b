-- A tour of vorlix: run with the build directory on package.cpath
-- (make demo does that, under lua5.1 and under luajit).
require "vorlix"

print(("vorlix demo under %s"):format(type(jit) == "table" and jit.version or _VERSION))

print("\n-- string")
local line = "   move north  \r\n"
print(("trim   %q"):format(line:trim()))
print(("trim_l %q"):format(line:trim_l()))
print(("trim_r %q"):format(line:trim_r()))
print(("trim_w %q"):format(line:trim_w()))

print("\n-- table")
local pack = {"lamp", "rope", gold = 12}
print("keys   " .. table.concat(table.keys(pack), " "))
print("values " .. table.concat(table.values(pack), " "))
print(("size   %d (the length operator says %d)"):format(table.size(pack), #pack))
print("random", table.random(pack))  -- the same pick in every fresh process

print("\n-- lfs")
print("current directory: " .. lfs.currentdir())
