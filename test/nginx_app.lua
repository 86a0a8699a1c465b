-- vorlix inside nginx's Lua module: the handlers that test/nginx_test.sh
-- serves from two worker processes. A value with a cycle, shared tables, a
-- closure and a hooked table goes through marshal.encode into a
-- lua_shared_dict, and comes back through marshal.decode in whichever
-- worker answers, which checks every part of it.
assert(require "vorlix" == true)
local encode, decode = marshal.encode, marshal.decode
local M = {}

-- The hooked value: a point whose restore function calls the global
-- constructor, so that a decoded point has the decoding worker's metatable.
local point_mt = {}
function vorlix_nginx_point(x, y) return setmetatable({x = x, y = y}, point_mt) end
point_mt.__persist = function(p)
  local x, y = p.x, p.y
  return function() return vorlix_nginx_point(x, y) end
end

-- Payload bytes of value `id` (worker-local copies, built once).
local payloads = {}
local function payload(size, id)
  local key = size .. ":" .. id
  local s = payloads[key]
  if not s then
    local unit = string.format("%08x|", id) .. "vorlix in nginx, "
    s = string.rep(unit, math.ceil(size / #unit)):sub(1, size)
    payloads[key] = s
  end
  return s
end

function M.value(size, id)
  local shared = {"shared", id = id}
  local v = {shared = shared, again = shared, payload = payload(size, id), id = id}
  v.me = v
  v.list = {v, shared, {shared}}
  local calls = 0
  v.counter = function()
    calls = calls + 1
    return calls, shared
  end
  v.hooked = vorlix_nginx_point(id, -id)
  return v
end

-- Raises unless v is a copy of M.value(size, id) whose closure was never
-- called; calls it.
function M.check(v, size, id)
  assert(type(v) == "table" and v.me == v, "the cycle")
  assert(v.id == id and v.shared.id == id and v.shared[1] == "shared", "the shared table")
  assert(v.again == v.shared and v.list[1] == v and v.list[2] == v.shared and v.list[3][1] == v.shared,
    "the sharing")
  local calls, shared = v.counter()
  assert(calls == 1 and shared == v.shared, "the closure's upvalues")
  assert(v.counter() == 2, "the closure's own count")
  assert(getmetatable(v.hooked) == point_mt and v.hooked.x == id and v.hooked.y == -id, "the hooked value")
  assert(#v.payload == size and v.payload == payload(size, id), "the payload")
end

local function streams()
  return assert(ngx.shared.vorlix_streams, "no lua_shared_dict vorlix_streams")
end

local function store(key, s)
  local ok, err = streams():set(key, s)
  if not ok then error("lua_shared_dict set " .. key .. ": " .. tostring(err)) end
end

-- GET /save: the reference value (1 KiB of payload) into the dict.
function M.save()
  store("reference", encode(M.value(1024, 7)))
  ngx.say("saved by ", ngx.worker.pid())
end

-- GET /load: the reference value decoded and checked by this worker.
function M.load()
  local s = assert(streams():get("reference"), "nothing saved")
  M.check(decode(s), 1024, 7)
  ngx.say("checked by ", ngx.worker.pid())
end

-- GET /jit: whether this worker's LuaJIT compiles.
function M.jit()
  ngx.say(jit.status() and "on" or "off")
end

-- GET /mix: the load run. Each request of a worker takes the next of 40
-- slots, whose value has 100 B to 1 MiB of payload; it encodes a new value
-- into the slot (every other request, or when the slot is empty), else
-- decodes what is there, from either worker, and checks it. The reply is
-- the same two bytes every time (ab counts a reply of another length as a
-- failure); a failed check raises, which nginx answers with 500 and logs.
local sizes = {100, 1024, 16384, 131072, 1048576}
local requests = 0
function M.mix()
  requests = requests + 1
  local slot = requests % 40
  local size = sizes[slot % #sizes + 1]
  local key = "slot" .. slot
  local s = streams():get(key)
  if s == nil or requests % 2 == 0 then
    store(key, encode(M.value(size, slot)))
  else
    M.check(decode(s), size, slot)
  end
  ngx.print("ok")
end

-- GET /timer: a value whose hooks start timers while the collector runs
-- full cycles. ngx.timer.at makes the timer's coroutine on the main Lua
-- state from C, where no Lua frame runs, and with these settings a step of
-- the collector there can finish a cycle, finalisers and all; the value
-- must come back whole.
local function nothing() end
local timer_mt = {__persist = function(v)
  -- A cycle ends here, so that the next allocation, the timer's coroutine
  -- on the main state, starts the next one there.
  collectgarbage()
  local ok, err = ngx.timer.at(0, nothing)
  if not ok then error("ngx.timer.at: " .. tostring(err)) end
  local id = v.id
  return function() return {id = id} end
end}
function M.timer()
  collectgarbage("setpause", 100)
  collectgarbage("setstepmul", 100000)
  local v = {}
  for i = 1, 8 do
    v[2 * i - 1] = payload(16384, i)
    v[2 * i] = setmetatable({id = i}, timer_mt)
  end
  local back = decode(encode(v))
  for i = 1, 8 do
    assert(back[2 * i - 1] == v[2 * i - 1] and back[2 * i].id == i, "the value around the timers")
  end
  ngx.print("ok")
end

-- GET /failing: 50 encodes of a value with 1 MiB of payload whose hook
-- raises, each from 250 Lua frames deep; what they leave is the
-- collector's to free, at its own pace.
local refused = setmetatable({}, {__persist = function() error("refused") end})
local failing_value = {string.rep("f", 2 ^ 20), refused}
local function deeper(n, f)
  if n == 0 then return f() end
  local ok = deeper(n - 1, f)
  return ok
end
function M.failing()
  for _ = 1, 50 do
    local ok = deeper(250, function() return pcall(encode, failing_value) end)
    assert(not ok, "the failing encode gave a stream")
  end
  ngx.print("ok")
end

return M
