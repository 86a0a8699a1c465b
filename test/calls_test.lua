-- What one marshal call owns: its arguments, the constants as the call
-- starts, errors raised inside it, and calls nested in its hooks and
-- restore functions.
local t = require "harness"
local S = require "stream"
require "vorlix"

local encode, decode, clone = marshal.encode, marshal.decode, marshal.clone

t.case("arguments after the constants are ignored", function()
  local extras = {"a3", 3, true, {}, print, coroutine.create(function() end)}
  -- A hooked table whose restore function holds the table itself: inside
  -- its own record it is a reference to an index not yet entered.
  local me = setmetatable({}, {__persist = function(v)
    return function() return {self = v} end
  end})
  local hooked = encode(me)
  for _, extra in ipairs(extras) do
    local what = type(extra)
    t.eq(decode(S.stream(S.ref(1)), nil, extra, extra), nil, what .. ": reference before entry")
    t.eq(decode(S.stream(S.ref(8)), nil, 3, 4, 5, 6, 7, 8, 9, 10, extra), nil, what .. ": reference 8")
    t.eq(decode(S.stream(S.ref(3)), {"c"}, extra, extra, extra), nil, what .. ": past the constants")
    t.eq(decode(hooked, nil, "a3", extra).self, nil, what .. ": a hook's own value")
    t.eq(decode(S.stream(S.ref(1)), {"c"}, extra), "c", what .. ": a constant")
  end
end)

t.case("constants are what the table held as the call started", function()
  local ct = {"t"}
  local c = {ct}
  c[2] = function() c[1] = {"other"} return "r" end
  local h = setmetatable({}, {__persist = function() return c[2] end})
  t.eq(clone({h, ct}, c)[2][1], "t", "replaced during clone")

  -- The same through decode, and an entry removed instead of replaced.
  local kept = {}
  local consts = {kept, false}
  consts[2] = function() consts[1] = nil return "r" end
  local stream = encode({setmetatable({}, {__persist = function() return consts[2] end}), kept}, consts)
  local back = decode(stream, consts)
  t.truthy(back[2] == kept, "removed during decode")
  t.eq(consts[1], nil, "the restore function ran")
end)

t.case("errors leave the call as they were raised", function()
  local function hook() error("from the hook") end
  local v = setmetatable({}, {__persist = hook})
  local line = debug.getinfo(hook, "S").linedefined
  local frame = "calls_test.lua:" .. line
  for _, op in ipairs({"encode", "clone"}) do
    local ok, trace = xpcall(function() return marshal[op]({v}) end, debug.traceback)
    t.eq(ok, false)
    t.truthy(trace:find(frame .. ": from the hook", 1, true), op .. ": message: " .. trace)
    t.truthy(trace:find("in function <[^>]*" .. frame:gsub("%p", "%%%0") .. ">"), op .. ": hook's frame: " .. trace)
  end
  local function restore() error("from the restore function") end
  local stream = encode(setmetatable({}, {__persist = function() return restore end}))
  frame = "calls_test.lua:" .. debug.getinfo(restore, "S").linedefined
  local ok, trace = xpcall(function() return decode(stream) end, debug.traceback)
  t.eq(ok, false)
  t.truthy(trace:find(frame .. ": from the restore function", 1, true), trace)
  t.truthy(trace:find("in function <[^>]*" .. frame:gsub("%p", "%%%0") .. ">"), "restore function's frame: " .. trace)
  -- The module's own messages still name the caller's line.
  local co = coroutine.create(function() end)
  local err = select(2, pcall(function() local r = encode(co) return r end))
  t.truthy(err:find("^.-calls_test%.lua:%d+: invalid value type %(thread%)$"), err)
end)

t.case("every level reserves the stack it uses", function()
  -- An upvalue table holding a value with a metatable is the most a level
  -- pushes (the table, a key, a value, the metatable and its field); the
  -- API-checked host aborts where a level reserves less.
  local u = setmetatable({}, {})
  local function f() return u end
  local hooked = setmetatable({}, {__persist = function() return f end})
  -- (The copies of u have no metatable: metatables are not written.)
  t.eq(type(clone({{{{f}}}})[1][1][1][1]()), "table")
  local copy = clone({f, {u, {f}}})
  t.truthy(copy[1]() == copy[2][1] and copy[2][2][1] == copy[1])
  -- The hook's restore function f is called on decoding: it gives u's copy.
  local back = clone({{{hooked, f}}})
  t.truthy(back[1][1][1] == back[1][1][2]())
end)

-- Nested calls end in a value or a clean error however deep they go, on
-- either host: each runs in a child process so that a crash fails the case.
local function clean_error(out, what, or_value)
  if or_value and out == "true" then return end
  t.truthy(out:match("^false ") and (out:find("nesting too deep", 1, true) or out:find("stack overflow", 1, true)),
    what .. ": " .. out)
end

t.case("nested encodes share the C stack", function()
  local out = t.run(([[
    package.cpath = %q
    require "vorlix"
    -- Nearly 2000 levels, the innermost hooked; its hook encodes another.
    local function deep(k)
      local v = setmetatable({}, {__persist = function()
        if k > 0 then marshal.encode(deep(k - 1)) end
        return function() end
      end})
      for _ = 1, 1990 do v = {v} end
      return v
    end
    local ok, err = pcall(marshal.encode, deep(1000))
    io.write(tostring(ok), " ", tostring(err))
  ]]):format(package.cpath))
  clean_error(out, "encode")
end)

t.case("nested decodes share the C stack", function()
  local out = t.run(([[
    package.cpath = %q
    require "vorlix"
    -- Nearly 2000 levels, the innermost hooked; its restore function
    -- decodes the stream of the level below (a global, so that no stream
    -- holds the others).
    streams = {[0] = marshal.encode(1)}
    for k = 1, 150 do
      local v = setmetatable({}, {__persist = function()
        return function() return marshal.decode(streams[k - 1]) end
      end})
      for _ = 1, 1990 do v = {v} end
      streams[k] = marshal.encode(v)
    end
    local ok, err = pcall(marshal.decode, streams[150])
    io.write(tostring(ok), ok and "" or " " .. tostring(err))
  ]]):format(package.cpath))
  -- 150 calls are within Lua's own limit of nested C calls, and a call's
  -- walk takes the same C stack at any depth: the value comes back.
  clean_error(out, "decode", true)
end)

t.case("many shallow nested calls", function()
  local out = t.run(([[
    package.cpath = %q
    require "vorlix"
    local function nest(k)
      return setmetatable({}, {__persist = function()
        if k > 0 then marshal.clone(nest(k - 1)) end
        return function() end
      end})
    end
    local ok, err = pcall(marshal.encode, nest(1000))
    io.write(tostring(ok), ok and "" or " " .. tostring(err))
  ]]):format(package.cpath))
  clean_error(out, "clone", true)
end)

-- A call that an error ended is not counted among the calls that run:
-- failures at every depth of protected calls, in coroutines, and inside a
-- hook, then calls nested 15 deep in hooks still run.
t.case("failed calls leave no count of nested calls behind", function()
  local failing = setmetatable({}, {__persist = function() error("refused") end})
  local function nest(depth, f)
    if depth == 0 then return f() end
    local ok, result = pcall(nest, depth - 1, f)
    if not ok then error(result, 0) end
    return result
  end
  local function nested_value(k)
    if k == 0 then return {0} end
    return setmetatable({}, {__persist = function()
      local inner = marshal.clone(nested_value(k - 1))
      return function() return inner end
    end})
  end
  local fail = function() return pcall(encode, {failing}) end
  for round = 1, 100 do
    t.eq(nest(round % 7, fail), false)
    t.eq(coroutine.wrap(function() return nest(round % 3, fail) end)(), false)
    local inside_hook = setmetatable({}, {__persist = function()
      for _ = 1, 20 do t.eq(fail(), false) end
      return function() return "after failures" end
    end})
    t.eq(clone({inside_hook})[1], "after failures")
    -- 15 calls nested below one: within the limit of 16.
    local ok, v = pcall(nest, (round * 3) % 7, function() return clone(nested_value(15)) end)
    t.truthy(ok, "round " .. round .. ": " .. tostring(v))
  end
  t.raises("more than 16 marshal calls nested", clone, nested_value(16))
end)

t.done()
