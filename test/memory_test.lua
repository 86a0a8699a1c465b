-- What marshal calls hold in memory: what failed calls leave, what an idle
-- state keeps, the debug library in a running call's frame, constants
-- tables whose length is far above what they hold, and the resident memory
-- of a large value.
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

-- Under valgrind and the sanitizers (where resident memory is not
-- measured), the large cases take a tenth of their calls and bytes.
local function scaled(n) return resident() and n or math.ceil(n / 10) end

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

-- Kilobytes of Lua memory after full collections: what the collector
-- counts, the module's blocks included.
local function settled_kib()
  collectgarbage()
  collectgarbage()
  return collectgarbage("count")
end

t.case("a failed call's memory goes with two collections, with no call after it", function()
  -- 8 MiB of stream in entries that grow it by doubling.
  local v, piece = {}, string.rep("x", 2 ^ 13)
  for i = 1, 2 ^ 10 do v[i] = piece end
  v[#v + 1] = failing
  local held, rss = settled_kib(), resident()
  -- From deeper on the Lua stack than the collections below: no frame
  -- decides, the collector does.
  local function deeper(n, f)
    if n == 0 then return f() end
    local ok = deeper(n - 1, f)
    return ok
  end
  for _, depth in ipairs({0, 250, 2000}) do
    -- The collector stopped, so that what the failed call left is still
    -- there to see; it would free it at its own pace.
    collectgarbage("stop")
    local ok = deeper(depth, function() return pcall(encode, v) end)
    t.eq(ok, false)
    local failed = collectgarbage("count")
    collectgarbage("restart")
    t.truthy(failed - held > 8192, ("%d deep: the failed call holds its stream: %d KiB"):format(depth, failed - held))
    local after = settled_kib()
    t.truthy(after - held < 64, ("%d deep: %d KiB still held after the collections"):format(depth, after - held))
  end
  if rss then
    local grown = resident() - rss
    t.truthy(grown < 64 * 1024, ("%d KiB more resident after the collections"):format(grown))
  end
end)

t.case("200 failed 1 MiB encodes, deep in the stack and in suspended coroutines", function()
  local v = {string.rep("f", 2 ^ 20), failing}
  local function deeper(n, f)
    if n == 0 then return f() end
    local ok = deeper(n - 1, f)
    return ok
  end
  local kib, rss = settled_kib(), resident()
  for _, depth in ipairs({250, 2000}) do
    for _ = 1, scaled(200) do t.eq(deeper(depth, function() return pcall(encode, v) end), false) end
  end
  local suspended = {}
  for i = 1, scaled(200) do
    local co = coroutine.create(function()
      deeper(250, function() return pcall(encode, v) end)
      coroutine.yield()
    end)
    assert(coroutine.resume(co))
    suspended[i] = co
  end
  local lua_grown = settled_kib() - kib
  t.truthy(lua_grown < 1024, ("%d KiB more Lua memory after the collections"):format(lua_grown))
  if rss then
    local grown = resident() - rss
    t.truthy(grown < 64 * 1024, ("%d KiB more resident after the collections"):format(grown))
  end
end)

-- Full cycles of the collector, counted by an object that each cycle
-- finalises and that makes the next one.
local function cycle_counter()
  local counter = {cycles = 0}
  local function arm()
    local u = newproxy(true)
    getmetatable(u).__gc = function()
      counter.cycles = counter.cycles + 1
      if not counter.stopped then arm() end
    end
  end
  arm()
  return counter
end

t.case("calls nested in hooks run no collection of their own", function()
  local big = string.rep("n", scaled(64) * 2 ^ 20)
  -- Hooks whose values have hooks that encode: calls nested one and two deep.
  local leaf = setmetatable({}, {__persist = function() return function() return "leaf" end end})
  local function hooked(levels)
    return setmetatable({}, {__persist = function()
      local inner = levels > 1 and encode({hooked(levels - 1)}) or encode({leaf})
      return function() return #inner end
    end})
  end
  local timings = {}
  for _, levels in ipairs({1, 2}) do
    local v = {big}
    for i = 1, 200 do v[#v + 1] = hooked(levels) end
    collectgarbage()
    local counter = cycle_counter()
    local start = os.clock()
    local s = encode(v)
    timings[levels] = os.clock() - start
    counter.stopped = true
    t.truthy(#s > #big, "the stream")
    t.truthy(counter.cycles <= 2, ("nested %d deep: %d collection cycles during the encode"):format(levels, counter.cycles))
  end
  if resident() then  -- timings mean little under valgrind and the sanitizers
    t.truthy(timings[2] < 2 * timings[1] + 0.02,
      ("nested two deep: %.3f s, one deep: %.3f s"):format(timings[2], timings[1]))
  end
end)

t.case("an idle state holds one call's blocks at most, and two collections give them back", function()
  local big = string.rep("b", 2 ^ 20)
  local deep = {}
  for i = 1, 3000 do deep = {deep, i} end
  local hooked = setmetatable({}, {__persist = function() return function() return "r" end end})
  local values = {big, deep, {hooked, {1, 2, 3}}, {f = function() return big end}}
  local before = settled_kib()
  for _ = 1, scaled(1000) do
    for _, v in ipairs(values) do decode(encode(v)) clone(v) end
    pcall(encode, {big, failing})
  end
  -- After one collection, the garbage is gone and the idle objects stay:
  -- at most one call's blocks of each kind (the 1 MiB string's stream, a
  -- 3000-deep walk's levels and numbering, a decoder's store).
  collectgarbage()
  local idle = collectgarbage("count")
  t.truthy(idle - before < 4 * 1024, ("%d KiB held after the calls"):format(idle - before))
  local after = settled_kib()
  t.truthy(after - before < 64, ("%d KiB held after two collections"):format(after - before))
end)

-- The numbered list in the encoder's frame (the slot after the constants),
-- replaced from a hook, then more values numbered: a clean error, where
-- the walk wrote into whatever stood there.
t.case("the debug library on the encoder's numbered list", function()
  local out = t.run([[
    package.path = ]] .. string.format("%q", package.path) .. [[
    require "vorlix"
    for _, replacement in ipairs({42, false, {}}) do
      local v = {}
      for i = 1, 20 do v[i] = {} end
      v[21] = setmetatable({}, {__persist = function()
        assert(type(select(2, debug.getlocal(2, 3))) == "table", "the list at slot 3")
        debug.setlocal(2, 3, replacement)
        return function() end
      end})
      for i = 22, 40 do v[i] = {} end
      local ok, err = pcall(marshal.encode, v)
      assert(not ok and err:find("marshal call state lost", 1, true), tostring(err))
    end
    print("clean")
  ]])
  t.truthy(out:find("clean", 1, true), out)
end)

-- What the debug library can do to a running call's frame, from its hook
-- or restore function: the call ends in its value or in a clean error.
t.case("the debug library in a running call's frame", function()
  -- Run in a child process: a fault here is a crash.
  local out = t.run([[
    package.path = ]] .. string.format("%q", package.path) .. [[
    require "vorlix"
    local big = string.rep("z", 300000)
    -- The userdata locals of the marshal function's frame, at level 3 from
    -- the function that calls this.
    local function frame_userdata()
      local found = {}
      for i = 1, 30 do
        local name, value = debug.getlocal(3, i)
        if not name then break end
        if type(value) == "userdata" then found[#found + 1] = i end
      end
      return found
    end
    local function collect() collectgarbage() collectgarbage() end
    -- Each at level 3: the attack, the hook or restore function, the
    -- marshal function.
    local attacks = {
      function(i) debug.setlocal(3, i, nil) collect() end,
      function(i) debug.setlocal(3, i, 42) collect() end,
      function(i) debug.setlocal(3, i, newproxy()) collect() end,
      function(i) local _, v = debug.getlocal(3, i) debug.setfenv(v, {}) collect() end,
      function(i)
        local _, v = debug.getlocal(3, i)
        local blocks = debug.getfenv(v)
        for k in pairs(blocks) do blocks[k] = nil end
        collect()
      end,
      -- Cleared and collected, then another call's object in its place,
      -- then its own again.
      function(i)
        local _, v = debug.getlocal(3, i)
        debug.setlocal(3, i, nil) collect()
        local other
        marshal.encode(setmetatable({}, {__persist = function()
          other = select(2, debug.getlocal(2, 4))
          return function() end
        end}))
        debug.setlocal(3, i, other) collect()
        debug.setlocal(3, i, v)
      end,
    }
    local attacking
    local results = {}
    for n, attack in ipairs(attacks) do
      local hooked = setmetatable({}, {__persist = function()
        if attacking then
          for _, i in ipairs(frame_userdata()) do attack(i) end
        end
        return function() return "restored" end
      end})
      local v = {big, {hooked}, big .. "2"}
      attacking = false
      local expected = marshal.encode(v)
      attacking = true
      local ok, s = pcall(marshal.encode, v)
      if ok then
        assert(s == expected, "attack " .. n .. ": another stream")
        local back = marshal.decode(s)
        assert(back[1] == big and back[2][1] == "restored" and back[3] == big .. "2", "attack " .. n)
      else
        assert(type(s) == "string" and s:find("marshal call state lost", 1, true), "attack " .. n .. ": " .. tostring(s))
      end
      results[#results + 1] = ok and "value" or "error"
      -- The decoder's frame, from a restore function, deep enough for a store.
      local deep = {}
      for i = 1, 100 do deep = {deep} end
      local restore_attacked = setmetatable({}, {__persist = function()
        return function()
          for _, i in ipairs(frame_userdata()) do attack(i) end
          debug.setlocal(2, 1, "not the stream") collect()
          return "restored"
        end
      end})
      deep[2] = restore_attacked
      ok, s = pcall(marshal.decode, marshal.encode({deep, big}))
      assert(ok or s:find("marshal call state lost", 1, true), "decode, attack " .. n .. ": " .. tostring(s))
      ok, s = pcall(marshal.clone, {deep, big})
      assert(ok or s:find("marshal call state lost", 1, true), "clone, attack " .. n .. ": " .. tostring(s))
    end
    -- Between calls, the idle objects' blocks taken away or swapped.
    local deep = {}
    for i = 1, 3000 do deep = {deep, {i}} end
    local function rounds()
      for _ = 1, 3 do
        local back = marshal.decode(marshal.encode({big, deep}))
        assert(back[1] == big, "after the blocks went")
        local d, n = back[2], 0
        while d[1] do d, n = d[1], n + 1 end
        assert(n == 3000, "the deep value after the blocks went")
      end
    end
    local function idle_blocks(change)
      -- A new idle object, kept until the next collection ends, with the
      -- blocks of a deep value and a long string.
      collect()
      marshal.encode({big, deep})
      for k, cache in pairs(debug.getregistry()) do
        if type(k) == "userdata" and type(cache) == "table" then
          for _, object in pairs(cache) do
            if type(object) == "userdata" then change(debug.getfenv(object)) end
          end
        end
      end
      collectgarbage()  -- one collection: the idle objects stay, their old blocks go
    end
    rounds()
    idle_blocks(function(blocks)  -- swapped
      local swapped = {}
      for b, block in pairs(blocks) do swapped[#swapped + 1] = block blocks[b] = nil end
      for b = 1, #swapped do blocks[b] = swapped[#swapped + 1 - b] end
    end)
    rounds()
    idle_blocks(function(blocks)  -- taken away
      for b in pairs(blocks) do blocks[b] = nil end
    end)
    rounds()
    -- Calls after all that give their values.
    assert(marshal.decode(marshal.encode({big}))[1] == big)
    print("frames ok " .. table.concat(results, " "))
  ]])
  t.truthy(out:find("frames ok", 1, true), out)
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

-- The module's cache: the table of weak values that holds an idle call
-- object of each kind (the encoder's at [1], the decoder's store of levels
-- at [2]), the marshal functions' first upvalue. LuaJIT's debug library
-- reaches it; PUC Lua keeps a C function's upvalues from Lua code, and
-- there the checks that need it are left out.
local function module_cache()
  if select("#", debug.getupvalue(marshal.decode, 1)) == 0 then return nil end
  return select(2, debug.getupvalue(marshal.decode, 1))
end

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
  local inner = encode(chain(1500, "bottom"))
  t.eq(select(1, depth(decode(inner))), 1500)
  local cache = module_cache()
  local kept = cache and cache[2]
  t.truthy(not cache or type(kept) == "userdata", "a store kept after a deep decode")
  decode(inner)
  t.truthy(not cache or cache[2] == kept, "the next deep decode takes it again")
  -- A walk deeper than the kept store moves to one of its own, and gives
  -- the kept one back.
  t.eq(select(1, depth(decode(encode(chain(5000, "bottom"))))), 5000)
  decode(inner)
  t.truthy(not cache or cache[2] == kept, "after a walk past the kept store")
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
  -- Whatever else stands in the cache's slots is left alone.
  for _, junk in ipairs(cache and {"x", newproxy(), newproxy(true), {}, 42} or {}) do
    cache[2] = junk
    t.eq(select(1, depth(decode(inner))), 1500, type(junk))
    t.eq(type(cache[2]), "userdata")
  end
end)

t.done()
