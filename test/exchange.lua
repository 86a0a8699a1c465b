-- Streams between two hosts (Windows and Linux ones, see windows.cmake):
--   exchange.lua write FILE   writes the values below, encoded here
--   exchange.lua read FILE    decodes what another host wrote and checks it
-- Values without functions must come back exact (the same numbers to the
-- bit, the same sharing and cycles). A function's body loads where this
-- host's own loader takes the writer's bytecode (loadstring on its
-- string.dump), and then gives its value; elsewhere marshal.decode must
-- fail with the loader's message.
require "vorlix"
local mode, path = arg[1], arg[2]

local function values()
  local zero = 0
  local shared = {"shared"}
  local cycle = {name = "cycle"}
  cycle.self = cycle
  return {
    numbers = {0, -zero, 1 / 0, -1 / 0, 0 / 0, 2 ^ 53, -2 ^ 63, 1e-310, 0.1, 123456789.125},
    strings = {"", "x\0y", ("\255\1"):rep(40000), "caf\195\169"},
    booleans = {true, false},
    shared = {shared, shared, {shared}},
    cycle = cycle,
    hash = {a = 1, [2.5] = "half", [true] = "yes", [-7] = {}},
    deep = (function() local v = {} for _ = 1, 150 do v = {v} end return v end)(),
  }
end

local function fn() return 42, "from a stream" end

-- a and b equal: numbers to the bit (0 and -0, NaN), tables by structure,
-- the same sharing on both sides.
local function same(a, b, seen)
  if type(a) ~= type(b) then return false end
  if type(a) == "number" then
    if a ~= a then return b ~= b end
    return a == b and (a ~= 0 or 1 / a == 1 / b)
  end
  if type(a) ~= "table" then return a == b end
  if seen[a] ~= nil then return seen[a] == b end
  seen[a] = b
  for k, v in pairs(a) do
    local other = b[k]
    if type(k) == "table" or not same(v, other, seen) then return false end
  end
  for k in pairs(b) do
    if a[k] == nil then return false end
  end
  return true
end

if mode == "write" then
  local f = assert(io.open(path, "wb"))
  f:write(marshal.encode({values = marshal.encode(values()), fn = marshal.encode(fn), dump = string.dump(fn),
                          host = jit and jit.version or _VERSION}))
  f:close()
  return
end
assert(mode == "read", "usage: exchange.lua write|read FILE")
local f = assert(io.open(path, "rb"))
local record = marshal.decode(f:read("*a"))
f:close()
local from = record.host
assert(same(marshal.decode(record.values), values(), {}), "the values from " .. from .. " differ")
local loads, loader_error = loadstring(record.dump)
local ok, decoded = pcall(marshal.decode, record.fn)
if loads then
  assert(ok, "the function from " .. from .. ", which loadstring takes, fails: " .. tostring(decoded))
  local n, s = decoded()
  assert(n == 42 and s == "from a stream", "the function from " .. from .. " gives " .. tostring(n))
  print("values exact, the function runs (" .. from .. ")")
else
  local message = loader_error:match(".*: (.*)$") or loader_error
  assert(not ok and decoded:find(message, 1, true),
    "the function from " .. from .. ": expected the loader's '" .. message .. "', got " .. tostring(decoded))
  print("values exact, the function refused as the loader refuses it: " .. message .. " (" .. from .. ")")
end
