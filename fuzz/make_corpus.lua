-- Writes the seed corpus of the fuzz targets into OUT/decode and
-- OUT/roundtrip. A decode input is a constants byte (odd: the harness's
-- constants table) and a stream.
-- usage: lua5.1 make_corpus.lua OUT test/marshal_test.lua
require "vorlix"
local values = require "values"
local out, golden = ...

local written = {decode = 0, roundtrip = 0}
local function write(target, bytes)
  written[target] = written[target] + 1
  local f = assert(io.open(("%s/%s/seed-%04d"):format(out, target, written[target]), "wb"))
  f:write(bytes)
  f:close()
end
for _, dir in ipairs({out, out .. "/decode", out .. "/roundtrip"}) do lfs.mkdir(dir) end

-- Every hex stream of the marshal tests: golden streams, malformed ones.
local text = assert(io.open(golden, "rb")):read("*a")
for hex in text:gmatch('"(8E[%x ]*)"') do
  local stream = hex:gsub("%s", ""):gsub("%x%x", function(b) return string.char(tonumber(b, 16)) end)
  write("decode", "\0" .. stream)
  write("decode", "\1" .. stream)
end

-- Streams built by hand, with function bodies as source text (the harness
-- refuses precompiled ones).
local function u32(n)
  return string.char(n % 256, math.floor(n / 256) % 256, math.floor(n / 65536) % 256,
                     math.floor(n / 16777216))
end
local function entry(v) return marshal.encode(v):sub(2) end  -- a plain value's entry
local function tab(body) return "\5\2" .. u32(#body) .. body end
local function fn(source, upvalues) return "\6\2" .. u32(#source) .. source .. u32(#upvalues) .. upvalues end
local function hooked(tag, restore) local r = entry(1) .. restore return tag .. "\3" .. u32(#r) .. r end
local function ref(tag, i) return tag .. "\1" .. u32(i) end
local function deep(n)
  local s = tab("")
  for _ = 2, n do s = tab(entry(1) .. s) end
  return s
end

local built = {
  fn("return 1", ""),
  fn("", entry(1) .. entry("ignored")),
  fn("return +", ""),
  tab(entry("f") .. fn("local t = {} return t", "") .. entry("again") .. ref("\6", 1)),
  hooked("\5", fn("return {x = 1}", "")),
  hooked("\7", fn("return newproxy(true)", "")),
  hooked("\5", ref("\6", 2)),
  tab(entry("a") .. hooked("\5", fn("return {}", "")) .. entry("b") .. ref("\5", 1) .. entry("c") .. ref("\5", 2)),
  hooked("\5", fn("return setmetatable({}, {__persist = function() return function() return 7 end end})", "")),
  hooked("\5", fn("local a, b = 1, {} return function() return a, b end", "")),
  tab(ref("\5", 1) .. ref("\7", 3) .. entry(0 / 0) .. entry("nan") .. entry("\0") .. entry(-(0 * -1))),
  tab(entry(1) .. ref("\5", 4) .. entry(2) .. ref("\6", 2)),
  deep(2000),
  deep(2001),
}
for _, stream in ipairs(built) do
  write("decode", "\0\142" .. stream)
  write("decode", "\1\142" .. stream)
end

-- Encoded random graphs (their own constants stand in for the harness's).
for seed = 1, 150 do
  local v, c = values.build(values.prng(seed))
  write("decode", (c and "\1" or "\0") .. marshal.encode(v, c))
end

-- Round trips: the builder's draws come from the bytes.
local draw = values.prng(20240101)
for _ = 1, 100 do
  local bytes = {}
  for j = 1, 16 * draw(32) do bytes[j] = string.char(draw(256) - 1) end
  write("roundtrip", table.concat(bytes))
end
print(("seed corpus in %s: %d decode inputs, %d roundtrip inputs"):format(out, written.decode, written.roundtrip))
