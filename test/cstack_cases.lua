-- marshal on small C stacks: the cases that cstack_tests (pthreads and
-- makecontext fibers of 64 to 256 KiB) and cstack_main.sh (the main thread
-- under `ulimit -s 64`) run. Each case raises unless every call ends in the
-- right value or in a clean "nesting too deep" error (nested_clones: any
-- clean error); usable() checks the state afterwards. A crash or a hang
-- fails the process that runs it.
local S = require "stream"

local encode, decode, clone = marshal.encode, marshal.decode, marshal.clone
local max_depth = 10000
local C = {}

local function check(cond, what) if not cond then error(what, 2) end end

-- A clean nesting error, raised by marshal itself.
local function nesting_error(what, ok, err)
  check(not ok, what .. ": returned a value")
  check(type(err) == "string" and err:find("nesting too deep", 1, true), what .. ": " .. tostring(err))
end

-- levels tables, each holding the next at [1] (or as its key, keyed = true).
local function chain(levels, keyed, bottom)
  local v = bottom or {}
  for _ = 2, levels do v = keyed and {[v] = true} or {v} end
  return v
end

-- The levels of a chain, and what is at its bottom.
local function descend(v, keyed)
  local levels = 1
  while true do
    local inner = keyed and next(v) or v[1]
    if type(inner) ~= "table" then return levels, inner end
    v, levels = inner, levels + 1
  end
end

-- A stream of levels nested tables, each holding the next at [1]; the
-- innermost table's body is leaf (entries as bytes). Built in one pass, so
-- that 10^5 levels take no more than their bytes.
local key1 = string.char(S.NUMBER) .. S.f64(1)
local function deep_stream(levels, leaf)
  local parts = {S.MAGIC}
  for k = levels, 1, -1 do
    local body = #leaf + (k - 1) * (#key1 + 6)
    parts[#parts + 1] = S.head(S.TABLE, S.VAL, body) .. (k > 1 and key1 or "")
  end
  parts[#parts + 1] = leaf
  return table.concat(parts)
end

-- A function entry whose body is Lua source, with no upvalues.
local function source_entry(source)
  return S.head(S.FUNCTION, S.VAL, #source) .. source .. S.u32(0)
end

function C.tables()
  for _, keyed in ipairs({false, true}) do
    local what = keyed and "chain of keys" or "chain"
    local v = chain(max_depth, keyed)
    local s = encode(v)
    check(descend(decode(s), keyed) == max_depth, what .. ": decode")
    check(descend(clone(v), keyed) == max_depth, what .. ": clone")
    local deeper = chain(max_depth + 1, keyed)
    nesting_error(what .. ": encode", pcall(encode, deeper))
    nesting_error(what .. ": clone", pcall(clone, deeper))
  end
end

function C.closures()
  local function closures(n)
    local f = function() return 0 end
    for _ = 2, n do
      local g = f
      f = function() return g() + 1 end
    end
    return f
  end
  local f = closures(max_depth - 1)
  check(decode(encode(f))() == max_depth - 2, "decode")
  check(clone(f)() == max_depth - 2, "clone")
  nesting_error("encode", pcall(encode, closures(max_depth + 1)))
end

-- Hooked tables and userdata in turn, each one's restore function holding
-- the next as its upvalue: a hook record and a function per link.
local link_mt = {}
function cstack_link(inner, kind)  -- a global: restore functions reach it by name
  if kind == "table" then return setmetatable({inner = inner}, link_mt) end
  local v = newproxy(true)
  getmetatable(v).__persist = link_mt.__persist
  debug.setfenv(v, {inner = inner})
  return v
end
local function inner_of(v)
  return type(v) == "table" and v.inner or debug.getfenv(v).inner
end
link_mt.__persist = function(v)
  local inner, kind = inner_of(v), type(v)
  return function() return cstack_link(inner, kind) end
end

function C.hooked()
  local links = (max_depth - 2) / 2  -- 2 levels a link, and the plain table at the bottom
  local v = {}
  for i = 1, links do v = cstack_link(v, i % 2 == 0 and "table" or "userdata") end
  local function count(x)
    local n = 0
    while type(x) ~= "table" or getmetatable(x) do x, n = inner_of(x), n + 1 end
    return n
  end
  check(count(decode(encode(v))) == links, "decode")
  check(count(clone(v)) == links, "clone")
  nesting_error("encode", pcall(encode, cstack_link(v, "table")))
end

function C.streams()
  local leaf = key1 .. string.char(S.STRING) .. S.u32(4) .. "leaf"
  local levels, bottom = descend(decode(deep_stream(max_depth, leaf)))
  check(levels == max_depth and bottom == "leaf", "hand-built")
  nesting_error("hand-built, one more", pcall(decode, deep_stream(max_depth + 1, leaf)))
  nesting_error("hand-built, 10^5", pcall(decode, deep_stream(100000, leaf)))
  -- The same, cut short at its end: the length fields lie.
  local ok, err = pcall(decode, deep_stream(1500, leaf):sub(1, -3))
  check(not ok and err:find("bad code", 1, true), "cut short: " .. tostring(err))
  local s = encode(chain(max_depth, false, {"leaf"}))
  check(select(2, descend(decode(s))) == "leaf", "from encode")
end

-- Restore functions that decode: each of depth values, 1900 levels deep,
-- holds at its bottom a hooked value whose restore function decodes the
-- stream of the value below (a global, so that no stream holds another).
function C.restore_decodes()
  local depth = 5
  cstack_streams = {[0] = encode("bottom")}
  for k = 1, depth do
    local hooked = setmetatable({}, {__persist = function()
      return function() return marshal.decode(cstack_streams[k - 1]) end
    end})
    cstack_streams[k] = encode(chain(1900, false, {hooked}))
  end
  -- Each restored value is the next chain.
  local levels, bottom = descend(decode(cstack_streams[depth]))
  check(levels == 1900 * depth and bottom == "bottom", "levels " .. levels)
  cstack_streams = nil
end

-- Hooks that encode: the hook of the value at the bottom of 1900 levels
-- encodes another such value, depth times.
function C.hooks_encode()
  local depth, streams = 5, {}
  local function deep(k)
    local hooked = setmetatable({}, {__persist = function()
      if k > 1 then streams[k - 1] = encode(deep(k - 1)) end
      return function() return k end
    end})
    return chain(1900, false, {hooked})
  end
  streams[depth] = encode(deep(depth))
  for k = 1, depth do
    check(select(2, descend(decode(streams[k]))) == k, "stream " .. k)
  end
end

-- A function body may be Lua source: the parser runs on the decoder's stack.
-- A source that parses at the top of this stack parses under any depth.
local function load_under(levels, source, result)
  assert(loadstring(source))
  local v = decode(deep_stream(levels, key1 .. source_entry(source)))
  local got_levels, f = descend(v)
  check(got_levels == levels and f() == result, levels .. " levels")
end

function C.loader_parens()
  local source = "return " .. ("("):rep(195) .. "1" .. (")"):rep(195)
  -- The function takes a level too. Past some 3500 levels the walk goes on
  -- in a frame of its own, a C call of the 200 that PUC Lua's parser counts
  -- as syntax levels too: a source this close to that limit parses within
  -- the first frame's levels, a shallower one under any depth.
  for _, levels in ipairs({200, 800, 3000}) do load_under(levels, source, 1) end
  local shallower = "return " .. ("("):rep(150) .. "1" .. (")"):rep(150)
  load_under(max_depth - 1, shallower, 1)
  -- Too deep for the parser anywhere: its own error, under any depth.
  local too_deep = "return " .. ("("):rep(300) .. "1" .. (")"):rep(300)
  local message = select(2, loadstring(too_deep))
  local ok, err = pcall(decode, deep_stream(1000, key1 .. source_entry(too_deep)))
  check(not ok and err:find(message:match("[^:]*$"), 1, true), "too deep: " .. tostring(err))
end

function C.loader_functions()
  local source = ("local function f() "):rep(195) .. ("end "):rep(195) .. "return 2"
  for _, levels in ipairs({400, 800, 1600, max_depth - 1}) do load_under(levels, source, 2) end
end

-- Calls nested in calls: a restore function (or a hook) that clones a
-- value whose restore function (or hook) clones again, depth calls deep
-- (2000 calls take LuaJIT more than 1 MiB of C stack). Each ends in its
-- value or in a clean Lua error (of any text), and the state works after it.
local nested_mt = {
  -- The calls nest as the values are decoded.
  restore = {__persist = function(v)
    local k = v.k
    return function() return {depth = cstack_nested_clone("restore", k - 1).depth + 1} end
  end},
  -- The calls nest as the values are encoded.
  hook = {__persist = function(v)
    local depth = cstack_nested_clone("hook", v.k - 1).depth + 1
    return function() return {depth = depth} end
  end},
}
function cstack_nested_clone(side, k)  -- a global: restore functions reach it by name
  if k == 0 then return marshal.clone({depth = 0}) end
  return marshal.clone(setmetatable({k = k}, nested_mt[side]))
end

function C.nested_clones()
  for _, depth in ipairs({1, 5, 20, 100, 1000, 2000}) do
    for _, side in ipairs({"restore", "hook"}) do
      local what = side .. " side, " .. depth .. " calls deep"
      local ok, v = pcall(cstack_nested_clone, side, depth)
      if ok then
        check(type(v) == "table" and v.depth == depth, what .. ": " .. tostring(type(v) == "table" and v.depth))
      else
        check(type(v) == "string", what .. ": an error that is not a string: " .. tostring(v))
      end
      C.usable()
    end
  end
end

-- Afterwards the state still works.
function C.usable()
  local v = {1, "two", {three = 3}}
  local back = decode(encode(v))
  check(back[1] == 1 and back[2] == "two" and back[3].three == 3, "round trip")
  check(descend(clone(chain(100))) == 100, "clone")
end

return C
