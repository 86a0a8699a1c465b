-- __persist for a userdata handle: a handle to something outside Lua (here
-- a stand-in registry of open connections) is saved as how to reopen it.
-- Run from the clone after make demo (or with LUA_CPATH naming a build).
package.cpath = "build-demo/?.so;" .. package.cpath
require "vorlix"

local connections = {}     -- handle -> {host = ..., port = ...}
local open

local handle_meta = {}
handle_meta.__index = {
  address = function(h) local c = connections[h] return c.host .. ":" .. c.port end,
}
-- The hook returns the restore function: a closure over the plain data
-- needed to reopen the connection. The stream carries the closure, not the
-- userdata.
handle_meta.__persist = function(h)
  local c = connections[h]
  local host, port = c.host, c.port
  return function() return open(host, port) end
end

-- `open` is passed as a constant, so the restore closure refers to the
-- receiver's own function instead of carrying a copy of it.
function open(host, port)
  local h = newproxy(true)
  local meta = getmetatable(h)
  for k, v in pairs(handle_meta) do meta[k] = v end
  connections[h] = {host = host, port = port}
  return h
end

local db = open("db.internal", 5432)
local session = {user = "mira", primary = db, fallback = db}

local stream = marshal.encode(session, {open})
local back = marshal.decode(stream, {open})
assert(type(back.primary) == "userdata" and back.primary ~= db)
assert(back.primary == back.fallback, "one handle, restored once")
print("reopened " .. back.primary:address() .. " for " .. back.user)
