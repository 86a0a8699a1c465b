-- The stores of the examples (examples/sqlite_store.lua, redis_store.lua)
-- with what a user saves in them: random value graphs (test/values.lua:
-- cycles, sharing, closures, hooked tables and userdata, constants, -0,
-- infinities, NaN, zero bytes) must come back as the same graph
-- (test/compare.lua), and streams of every byte value and of a megabyte
-- whole. Run as
--   HOST stores_test.lua sqlite
--   HOST stores_test.lua redis HOST:PORT   (test/store_run.sh starts the server)
-- VORLIX_STORE_SEEDS sets the number of graphs (default 1000).
local t = require "harness"
local values = require "values"
local compare = require "compare"
require "vorlix"

local store_name, address = arg[1], arg[2]
local seeds = tonumber(os.getenv("VORLIX_STORE_SEEDS")) or 1000

local store, conn
if store_name == "sqlite" then
  store = require "sqlite_store"
  conn = store.open(":memory:")
elseif store_name == "redis" then
  store = require "redis_store"
  local host, port = assert((address or ""):match("^(.*):(%d+)$"))
  conn = require("redis").connect(host, tonumber(port))
else
  error("usage: stores_test.lua sqlite | redis HOST:PORT")
end

t.case(store_name .. ": random graphs come back as the same graph", function()
  for seed = 1, seeds do
    local v, c = values.build(values.prng(seed))
    store.save(conn, seed, v, c)
    t.truthy(compare.same(v, store.load(conn, seed, c), c), "seed " .. seed)
  end
  -- And again after the whole run is in: no row took another's place.
  for seed = 1, seeds, 7 do
    local v, c = values.build(values.prng(seed))
    t.truthy(compare.same(v, store.load(conn, seed, c), c), "seed " .. seed .. ", loaded again")
  end
end)

t.case(store_name .. ": streams of every byte, and of a megabyte", function()
  local bytes = {}
  for b = 0, 255 do bytes[#bytes + 1] = string.char(b) end
  local every = table.concat(bytes)
  local zero = 0
  -- value, what it is
  local rows = {
    {every, "the 256 byte values"},
    {every:reverse() .. "'\0'" .. every, "quotes between zero bytes"},
    {("\0"):rep(1000), "a thousand zero bytes"},
    {"", "the empty string"},
    {{s = every, n = -1 / math.huge, [every] = 1 / zero}, "a table of them"},
    {("x\0'"):rep(2 ^ 20 / 3), "a string of a megabyte"},
  }
  for i, r in ipairs(rows) do
    local slot = seeds + i
    store.save(conn, slot, r[1])
    t.truthy(compare.same(r[1], store.load(conn, slot)), r[2])
  end
end)

t.case(store_name .. ": a slot saved again holds the new value; an empty slot loads nil", function()
  local slot = seeds + 100
  store.save(conn, slot, {"first"})
  store.save(conn, slot, {"second"})
  t.eq(store.load(conn, slot)[1], "second")
  t.eq(store.load(conn, seeds + 101), nil)
end)

if store_name == "sqlite" then
  t.case("sqlite: a stream goes in as a BLOB of its own length", function()
    store.save(conn, 1, {"a\0b", "'"})
    local cursor = assert(conn:execute("SELECT typeof(state), length(state), hex(state) FROM saves WHERE slot = 1"))
    local kind, length, hex = cursor:fetch()
    cursor:close()
    local stream = marshal.encode({"a\0b", "'"})
    t.eq(kind, "blob")
    t.eq(tonumber(length), #stream)
    t.eq(hex, t.hex(stream):gsub(" ", ""), "the bytes")
    t.eq(store.blob("\0\255'"), "X'00FF27'")
    -- What the BLOB literal stands in for: LuaSQL's escape stops at a zero byte.
    t.eq(conn:escape("a\0b'"), "a", "conn:escape of a zero byte")
  end)
else
  t.case("redis: the streams are the strings the server holds", function()
    store.save(conn, 1, {"a\0b"})
    t.eq(conn:strlen(store.key(1)), #marshal.encode({"a\0b"}))
    t.eq(conn:get(store.key(1)), marshal.encode({"a\0b"}))
  end)
  -- The server is the test's own (store_run.sh stops it), but leave it empty.
  for slot = 1, seeds + 101 do conn:del(store.key(slot)) end
  t.eq(conn:dbsize(), 0, "keys left on the server")
  conn:quit()
end

t.done()
