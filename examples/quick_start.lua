-- The README's first example: run from the clone after make demo, with
-- lua5.1 examples/quick_start.lua (or luajit).
package.cpath = "build-demo/?.so;" .. package.cpath
assert(require "vorlix" == true)

print(("  hello  "):trim())            --> hello
print(("  go north"):trim_w())         --> go
print(table.size({1, 2, x = 3}))       --> 3

local hero = {name = "Mira", bag = {"lamp", "rope"}}
hero.self = hero                       -- cycles and sharing are kept
local stream = marshal.encode(hero)    -- a binary string, for a file, a socket, a database
local copy = marshal.decode(stream)
print(copy.name, copy.bag[2], copy.self == copy)   --> Mira	rope	true
print(lfs.attributes(".", "mode"))     --> directory
