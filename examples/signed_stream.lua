-- A stream from elsewhere (a cookie, a message queue, a cache another
-- program writes) authenticated before it is decoded: marshal.decode runs
-- the functions a stream carries, so a stream that anyone else could have
-- written must not reach it. The writer appends an HMAC-SHA256 of the
-- stream under a key that only trusted programs hold; the reader checks
-- it first, and decodes nothing that fails. Uses luaossl (Debian:
-- lua-luaossl):
--   lua5.1 examples/signed_stream.lua    (or luajit)
-- Run from the clone after make demo (or with LUA_CPATH naming a build).
package.cpath = "build-demo/?.so;" .. package.cpath
require "vorlix"
local hmac = require "openssl.hmac"

local mac_size = 32  -- SHA-256

local function mac_of(key, stream)
  return hmac.new(key, "sha256"):final(stream)
end

-- Compares every byte, so the time taken does not tell how many matched.
local function same(a, b)
  if #a ~= #b then return false end
  local diff = 0
  for i = 1, #a do
    if a:byte(i) ~= b:byte(i) then diff = diff + 1 end
  end
  return diff == 0
end

-- The sealed form: the MAC, then the stream.
local function seal(key, value)
  local stream = marshal.encode(value)
  return mac_of(key, stream) .. stream
end

-- The value, or nil and why: nothing is decoded unless the MAC matches.
local function open(key, sealed)
  if #sealed < mac_size then return nil, "too short" end
  local mac, stream = sealed:sub(1, mac_size), sealed:sub(mac_size + 1)
  if not same(mac, mac_of(key, stream)) then return nil, "bad MAC: not written with this key" end
  return marshal.decode(stream)
end

local key = "a secret of 32 bytes or more, kept out of the stream"
local session = {user = "mira", roles = {"player"}, expires = 1893456000}
local sealed = seal(key, session)
local copy = assert(open(key, sealed))
print(copy.user, copy.roles[1], copy.expires)                 --> mira	player	1893456000
assert(copy.user == "mira" and copy.roles[1] == "player")

-- One byte changed anywhere, or another key: refused before any decode.
local flipped = sealed:sub(1, 40) .. string.char((sealed:byte(41) + 1) % 256) .. sealed:sub(42)
print(open(key, flipped))                                     --> nil	bad MAC: not written with this key
print(open("another key", sealed))                            --> nil	bad MAC: not written with this key
assert(open(key, flipped) == nil and open("another key", sealed) == nil)
-- A stream that carries code, written by someone without the key.
local forged = ("\0"):rep(mac_size) .. marshal.encode(function() os.exit(1) end)
print(open(key, forged))                                      --> nil	bad MAC: not written with this key
assert(select(2, open(key, forged)) == "bad MAC: not written with this key")
