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

print("\n-- lfs")
print("current directory: " .. lfs.currentdir())
