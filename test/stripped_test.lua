-- Functions of precompiled chunks, with and without their debug
-- information: PUC Lua keeps no upvalue names for stripped code (luac -s)
-- and so can neither read nor set those upvalues; LuaJIT can.
local t = require "harness"
local S = require "stream"
require "vorlix"

local encode, decode, clone = marshal.encode, marshal.decode, marshal.clone

local source = [[
local a, b = {1}, "two"
return function() return a, b end
]]

-- VORLIX_LUAC where the compiler of this host is not beside VORLIX_LUA51
-- (a host of another architecture).
local function luac()
  local lua = os.getenv("VORLIX_LUA51") or "lua5.1"
  return os.getenv("VORLIX_LUAC") or (lua:match("^(.*/)") or "") .. "luac5.1"
end

local function slurp(path)
  local f = assert(io.open(path, "rb"))
  local s = f:read("*a")
  f:close()
  return s
end

-- The chunk of `code`, precompiled and stripped as a game ships it.
local function stripped(code)
  if t.is_luajit then return string.dump(assert(loadstring(code)), true) end
  local src, out = os.tmpname(), os.tmpname()
  local f = assert(io.open(src, "wb"))
  f:write(code)
  f:close()
  assert(t.shell(("%s -s -o %s %s"):format(t.quote(luac()), t.quote(out), t.quote(src))) == 0, "luac5.1 -s failed")
  local chunk = slurp(out)
  os.remove(src)
  os.remove(out)
  return chunk
end

local function closure(chunk) return assert(loadstring(chunk))() end

local strip_error = "without debug information (stripped bytecode)"

t.case("closures of unstripped precompiled code keep their upvalues", function()
  local f = closure(string.dump(assert(loadstring(source))))
  for _, g in ipairs({decode(encode(f)), clone(f)}) do
    local a, b = g()
    t.eq(a[1], 1)
    t.eq(b, "two")
  end
end)

t.case("closures of stripped code", function()
  local chunk = stripped(source)
  local f = closure(chunk)
  if t.is_luajit then
    for _, g in ipairs({decode(encode(f)), clone(f)}) do
      local a, b = g()
      t.eq(a[1], 1)
      t.eq(b, "two")
    end
  else
    for _, op in ipairs({encode, clone}) do
      local err = t.raises("cannot read upvalue 1 of a function " .. strip_error, op, {f})
      t.truthy(not err:find("\n"), err)
    end
  end
  -- A stripped function without upvalues has nothing to lose.
  local main = assert(loadstring(chunk))
  t.eq(type(decode(encode(main))), "function")
end)

t.case("a stream that holds upvalues of a stripped body", function()
  -- The body of a stripped function with two upvalues, as string.dump
  -- writes it: a dump keeps what the prototype has.
  local body = string.dump(closure(stripped(source)))
  local both = S.stream(S.fn(body, {S.number(1), S.string("x"), S.number(2), S.string("y")}))
  local none = S.stream(S.fn(body))
  if t.is_luajit then
    t.eq(select(2, decode(both)()), "y")
  else
    t.raises("cannot set upvalue 1 of a function " .. strip_error, decode, both)
    -- An upvalue the stream does not hold is nil either way.
    local a, b = decode(none)()
    t.eq(a, nil)
    t.eq(b, nil)
  end
end)

t.case("a precompiled stripped script", function()
  -- What a game runs: the whole script precompiled, the module required
  -- from inside it.
  local script = ([[
    package.cpath = %q
    require "vorlix"
    local f = (function() %s end)()
    local ok, s = pcall(marshal.encode, f)
    if ok then
      local a, b = marshal.decode(s)()
      io.write("ok ", a[1], " ", b)
    else
      io.write("error ", s)
    end
  ]]):format(package.cpath, source)
  local chunk
  if t.is_luajit then
    chunk = string.dump(assert(loadstring(script)), true)
  else
    chunk = stripped(script)
  end
  local out = t.run(chunk)
  if t.is_luajit then
    t.eq(out, "ok 1 two")
  else
    t.truthy(out:find("^error [^\n]*cannot read upvalue 1 of a function " .. strip_error:gsub("%p", "%%%0") .. "$"), out)
  end
end)

t.done()
