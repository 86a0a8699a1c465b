-- What marshal calls hold in memory: what failed calls leave, the encoder
-- call objects' finaliser in the hands of Lua code, constants tables whose
-- length is far above what they hold, and the resident memory of a large
-- value.
local t = require "harness"
local S = require "stream"
require "vorlix"

local encode, decode, clone = marshal.encode, marshal.decode, marshal.clone

-- Resident memory in KiB, or nil where /proc is missing or the figures mean
-- nothing here (valgrind, the sanitizers: VORLIX_NO_RSS is set).
local function resident(field)
  if os.getenv("VORLIX_NO_RSS") then return nil end
  local f = io.open("/proc/self/status", "r")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  local kib = text:match((field or "VmRSS") .. ":%s*(%d+)")
  return kib and tonumber(kib)
end

local function skip(what)
  io.stderr:write("skipped: ", what, " (no /proc/self/status, or not measured under this host)\n")
end

local failing = setmetatable({}, {__persist = function() error("no") end})

t.case("failed encodes do not pile up their buffers", function()
  local base = resident()
  if not base then return skip("resident growth of failing encodes") end
  local v = {string.rep("x", 2 ^ 20), failing}
  local bound = 200 * 1024  -- KiB; one call's peak is about 2 MiB
  local ops = {encode = encode, clone = clone}
  for name, op in pairs(ops) do
    for i = 1, 3000 do
      local ok, err = pcall(op, v)
      t.eq(ok, false, name)
      local grown = resident() - base
      if grown > bound then
        error(string.format("%s: %d KiB more resident after %d failed calls", name, grown, i))
      end
      if i == 1 then t.truthy(err:find("no", 1, true), name .. ": " .. err) end
    end
  end
end)

t.case("calls nested in hooks: failures inside a running call", function()
  local base = resident()
  local big = string.rep("y", 2 ^ 20)
  -- Each hook of the outer value makes failing calls of its own, from the
  -- same place and from a deeper one, while the outer call holds its buffers.
  local function hook(self)
    for _ = 1, 200 do
      t.eq(pcall(encode, {big, failing}), false)
      t.eq(pcall(function() return pcall(clone, {big, failing}) end), true)
    end
    local inner = encode({big, self.n})
    return function() return {n = marshal.decode(inner)[2]} end
  end
  local mt = {__persist = hook}
  local v = {}
  for i = 1, 5 do v[i] = setmetatable({n = i}, mt) end
  v.big = big
  local back = decode(encode(v))
  for i = 1, 5 do t.eq(back[i].n, i, "hooked value " .. i) end
  t.eq(back.big, big)
  if base then
    local grown = resident() - base
    t.truthy(grown < 200 * 1024, grown .. " KiB more resident")
  end
end)

t.case("a hook's error keeps its frames after the loop", function()
  -- After many failed calls have been freed by later ones, an error still
  -- leaves the call as it was raised.
  for _ = 1, 50 do pcall(encode, {failing}) end
  local ok, trace = xpcall(function() return encode({failing}) end, debug.traceback)
  t.eq(ok, false)
  t.truthy(trace:find("memory_test.lua:%d+: no"), trace)
  t.truthy(trace:find("in function <[^>]*memory_test.lua:%d+>"), trace)
end)

t.case("a failed call's buffers go with a collection, with no call after it", function()
  local base = resident()
  if not base then return skip("resident memory of a failed encode") end
  -- 8 MiB of stream in entries that grow it by doubling, into blocks
  -- mapped for it alone: what the failed call holds shows in its resident
  -- memory (a block that one long string sizes may reuse the heap's pages).
  local v, piece = {}, string.rep("x", 2 ^ 13)
  for i = 1, 2 ^ 10 do v[i] = piece end
  v[#v + 1] = failing
  collectgarbage()
  collectgarbage()
  local held = resident()
  -- From deeper on the C stack than the collection below, in both hosts:
  -- a finaliser frees only the calls that are certainly over, those whose
  -- frames lay at or below its own.
  local function deeper(n, f)
    if n == 0 then return f() end
    local result
    string.gsub("x", "x", function() result = {deeper(n - 1, f)} end)
    return unpack(result)
  end
  t.eq(deeper(10, function() return pcall(encode, v) end), false)
  local failed = resident()
  t.truthy(failed - held > 4096, ("the failed call holds its stream: %d KiB"):format(failed - held))
  collectgarbage()
  collectgarbage()
  local after = resident()
  t.truthy(after - held < 1024, ("%d KiB still held after the collections"):format(after - held))
end)

t.case("the call objects' finaliser in the hands of Lua code", function()
  -- Run in a child process: today's faults there are crashes.
  local out = t.run([[
    package.path = ]] .. string.format("%q", package.path) .. [[
    require "vorlix"
    local object, mt
    local function find()
      -- Level 3 from here: the frame of the marshal function.
      for i = 1, 200 do
        local name, value = debug.getlocal(3, i)
        if not name then break end
        local m = type(value) == "userdata" and debug.getmetatable(value)
        if m and rawget(m, "__gc") then object, mt = value, m return end
      end
    end
    local big = string.rep("z", 300000)
    local hooked = setmetatable({}, {__persist = function()
      find()
      assert(object, "no call object in the frame of encode")
      -- The running call's object finalised by hand, through a coroutine
      -- whose body is the finaliser (LuaJIT makes one of a C function), on
      -- anything, and as the finaliser of userdata of Lua's own that take
      -- the objects' metatable; the call goes on.
      local function in_coroutine(f, v)
        local made, co = pcall(coroutine.wrap, f)
        if made then pcall(co, v) end
      end
      mt.__gc(object)
      in_coroutine(mt.__gc, object)
      for _, other in ipairs({42, io.stdout, newproxy(), newproxy(true), {}, "s"}) do
        mt.__gc(other)
      end
      for _ = 1, 3 do debug.setmetatable(newproxy(), mt) end
      collectgarbage()
      -- The registry's objects with a finaliser, called on themselves.
      for k, v in pairs(debug.getregistry()) do
        if type(k) == "userdata" and type(v) == "userdata" then
          local m = debug.getmetatable(v)
          if type(m) == "table" and type(rawget(m, "__gc")) == "function" then
            pcall(m.__gc, v)
            in_coroutine(m.__gc, v)
          end
        end
      end
      collectgarbage()
      return function() return "restored" end
    end})
    local v = {big, hooked, big .. "2", {big}}
    for round = 1, 3 do
      local back = marshal.decode(marshal.encode(v))
      assert(back[1] == big and back[2] == "restored" and back[3] == big .. "2" and back[4][1] == big)
      back = marshal.clone(v)
      assert(back[2] == "restored" and back[4][1] == big)
    end
    -- After a failed call, its object finalised by hand.
    local bad = setmetatable({}, {__persist = function()
      find()
      error("no")
    end})
    assert(not pcall(marshal.encode, {big, bad}))
    mt.__gc(object)
    mt.__gc(object)
    collectgarbage()
    assert(marshal.decode(marshal.encode({big}))[1] == big)
    print("finaliser ok")
  ]])
  t.truthy(out:find("finaliser ok", 1, true), out)
end)

-- A constants table of some 140 values whose length (#c) is a border far
-- above them: 120 positions, then positions that double from there, which
-- the length operator follows up. Each host needs its own way of building it.
local function sparse(doublings)
  local function constructor(start)
    local parts = {}
    for i = 1, 120 do parts[i] = "{" .. i .. "}" end
    local k = start
    for _ = 0, doublings do parts[#parts + 1] = "[" .. k .. "]={" .. k .. "}" k = k * 2 end
    return assert(loadstring("return {" .. table.concat(parts, ",") .. "}"))()
  end
  local function descending(start)
    local c, keys, k = {}, {}, start
    for _ = 0, doublings do keys[#keys + 1] = k k = k * 2 end
    for i = #keys, 1, -1 do c[keys[i]] = {keys[i]} end
    for i = 1, start - 1 do c[i] = {i} end
    return c
  end
  for _, c in ipairs({constructor(121), descending(129)}) do
    if #c > 2 ^ doublings then return c end
  end
  error("no way found to build a sparse constants table on this host")
end

t.case("constants: memory and time follow the values, not #constants", function()
  local c = sparse(18)  -- #c about 32 million
  local n = #c
  local top = c[n]
  -- The last position is known by its own index; a value at two positions
  -- by the higher one.
  c[7] = top
  local v = {top, c[5], c[7]}
  local base = resident()
  local started = os.clock()
  local s = encode(v, c)
  t.eq(s, encode({c[n], c[5], c[n]}, c), "the same stream whatever position 7 holds")
  local back = decode(s, c)
  t.truthy(back[1] == top and back[2] == c[5] and back[3] == top, "constants are themselves")
  t.truthy(clone(v, c)[2] == c[5], "clone")
  if base then
    local grown = resident() - base
    t.truthy(grown < 64 * 1024, grown .. " KiB more resident for " .. n .. " positions")
  end
  local took = os.clock() - started
  t.truthy(took < 0.5, string.format("%.2f s for three calls", took))

  -- Positions 1..#c only: other keys, holes and keys past the border
  -- name nothing.
  local holes = {{"one"}, nil, {"three"}, [0] = {}, [-1] = {}, [1.5] = {}, x = {}, [5] = {"past"}}
  local border = #holes
  for i = 1, 6 do
    local expected = i <= border and holes[i] or nil
    t.eq(decode(S.stream(S.ref(i)), holes), expected, "position " .. i .. " of " .. border)
  end
  -- With the same table, a constant is written as a reference.
  t.eq(#encode(holes[1], holes), #S.stream(S.ref(1)), "a constant")

  -- What encode accepts, decode with the same constants accepts: on LuaJIT
  -- a copy presized to #c (above 2^27) raised "table overflow".
  local huge = sparse(21)
  local m = #huge
  local back2 = decode(encode({huge[m], huge[1]}, huge), huge)
  t.truthy(back2[1] == huge[m] and back2[2] == huge[1], "#c = " .. m)
end)

t.case("a large string: resident memory follows its bytes", function()
  if not resident() then return skip("resident memory of a 64 MiB string") end
  -- In a fresh process, so that the peak is this call's: the buffer's part
  -- in use and the result string are the bytes needed; the rest of the
  -- buffer's doubled capacity must not become resident.
  local out = t.run([[
    require "vorlix"
    local function status(field)
      local f = io.open("/proc/self/status", "r")
      local kib = f:read("*a"):match(field .. ":%s*(%d+)")
      f:close()
      return tonumber(kib)
    end
    local s = string.rep("x", 64 * 2 ^ 20 + 64)
    collectgarbage()
    collectgarbage()
    -- Resets the peak to what is resident now (Linux 4.0 on).
    local reset = io.open("/proc/self/clear_refs", "w")
    if not (reset and reset:write("5") and reset:close()) then
      print("no reset") os.exit(0)
    end
    local base = status("VmRSS")
    local e = marshal.encode(s)
    local peak = status("VmHWM") - base
    local need = 2 * #e / 1024
    print(string.format("peak %d KiB, bytes %d KiB, %.2f", peak, need, peak / need))
  ]])
  if out:find("no reset", 1, true) then return skip("/proc/self/clear_refs cannot be written") end
  local peak, need = out:match("peak (%d+) KiB, bytes (%d+) KiB")
  t.truthy(peak, out)
  t.truthy(tonumber(peak) <= 1.25 * tonumber(need), out)
end)

t.case("deep decodes: one store of levels a state, never two calls' at once", function()
  local function chain(n, bottom)
    local v = bottom
    for i = 1, n do v = {v, i} end
    return v
  end
  -- The depth of such a chain, if every level holds its number, and its bottom.
  local function depth(v)
    local levels = {}
    while type(v) == "table" do levels[#levels + 1], v = v, v[1] end
    for d, level in ipairs(levels) do
      if level[2] ~= #levels - d + 1 then return -d end
    end
    return #levels, v
  end
  -- The registry's userdata values without a metatable, under userdata
  -- keys (the encoder keeps a table there).
  local function stores()
    local found = {}
    for k, v in pairs(debug.getregistry()) do
      if type(k) == "userdata" and type(v) == "userdata" and debug.getmetatable(v) == nil then
        found[#found + 1] = {key = k, store = v}
      end
    end
    return found
  end
  local inner = encode(chain(1500, "bottom"))
  t.eq(select(1, depth(decode(inner))), 1500)
  local kept = stores()
  t.eq(#kept, 1, "one store after a deep decode")
  decode(inner)
  t.truthy(#stores() == 1 and stores()[1].store == kept[1].store, "the next deep decode takes it again")
  -- A restore function at the bottom of a deep walk decodes deep itself:
  -- the two walks need two stores.
  local hooked = setmetatable({}, {__persist = function()
    return function() return select(1, depth(marshal.decode(inner))) end
  end})
  local outer = encode(chain(1000, hooked))
  for round = 1, 3 do
    local d, bottom = depth(decode(outer))
    t.eq(d, 1000, "outer walk, round " .. round)
    t.eq(bottom, 1500, "inner walk, round " .. round)
  end
  -- Whatever else stands under the store's key is left alone.
  local registry = debug.getregistry()
  for _, junk in ipairs({"x", newproxy(), newproxy(true), {}, 42}) do
    registry[kept[1].key] = junk
    t.eq(select(1, depth(decode(inner))), 1500, type(junk))
    t.eq(type(registry[kept[1].key]), "userdata")
  end
end)

t.done()
