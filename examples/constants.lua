-- Constants: values that both sides already hold are sent as references.
-- C functions cannot be written at all, and shared tables (a library, a
-- registry of item kinds) should not be copied into every message.
-- Run from the clone after make demo (or with LUA_CPATH naming a build).
package.cpath = "build-demo/?.so;" .. package.cpath
require "vorlix"

local kinds = {sword = {damage = 7}, shield = {armor = 3}}   -- known to both sides
local constants = {print, kinds, kinds.sword, kinds.shield}

local message = {
  item = kinds.sword,              -- travels as a reference to position 3
  report = print,                  -- a C function: only possible as a constant
  extra = {note = "copied as usual"},
}

local stream = marshal.encode(message, constants)
print(("%d bytes, with the item kind and print sent as references"):format(#stream))

-- The receiver passes a constants table with the same values at the same
-- positions and gets its own objects back.
local received = marshal.decode(stream, constants)
assert(received.item == kinds.sword and received.report == print)
assert(received.extra ~= message.extra and received.extra.note == "copied as usual")
received.report("received item with damage " .. received.item.damage)

-- Without the constant, a C function is refused.
local ok, err = pcall(marshal.encode, {report = print})
print("without constants: " .. tostring(err))
assert(not ok)
