-- Writes the seed corpus of the fuzz targets into OUT/decode and
-- OUT/roundtrip. A decode input is a constants byte (odd: the harness's
-- constants table) and a stream.
-- usage: lua5.1 make_corpus.lua OUT test/marshal_test.lua
require "vorlix"
local values = require "values"
local S = require "stream"
local out, golden = ...

local written = {decode = 0, roundtrip = 0}
local function write(target, bytes)
  written[target] = written[target] + 1
  local f = assert(io.open(("%s/%s/seed-%04d"):format(out, target, written[target]), "wb"))
  f:write(bytes)
  f:close()
end
for _, dir in ipairs({out, out .. "/decode", out .. "/roundtrip"}) do lfs.mkdir(dir) end

-- Every hex stream of the marshal tests: the golden streams.
local text = assert(io.open(golden, "rb")):read("*a")
for hex in text:gmatch('"(8E[%x ]*)"') do
  local stream = hex:gsub("%s", ""):gsub("%x%x", function(b) return string.char(tonumber(b, 16)) end)
  write("decode", "\0" .. stream)
  write("decode", "\1" .. stream)
end

-- Streams built by hand (test/stream.lua), with function bodies as source
-- text (the harness refuses precompiled ones), and malformed ones of the
-- shapes the decoder tests use.
local fn, ref, hook, tab, value = S.fn, S.ref, S.hook, S.table, S.value
local built = {
  fn("return 1"),
  fn("", {value(1), value("ignored")}),
  fn("return +"),
  tab{value("f"), fn("local t = {} return t"), value("again"), ref(1, S.FUNCTION)},
  hook(fn("return {x = 1}")),
  hook(fn("return newproxy(true)"), S.USERDATA),
  hook(ref(2, S.FUNCTION)),
  tab{value("a"), hook(fn("return {}")), value("b"), ref(1), value("c"), ref(2)},
  hook(fn("return setmetatable({}, {__persist = function() return function() return 7 end end})")),
  hook(fn("local a, b = 1, {} return function() return a, b end")),
  tab{ref(1), ref(3, S.USERDATA), value(0 / 0), value("nan"), value("\0"), value(-(0 * -1))},
  tab{value(1), ref(4), value(2), ref(2, S.FUNCTION)},
  S.nested(10000),
  S.nested(10001),
  "", "\2", "\8", "\9", "\255", S.boolean(5), value(""), value(nil) .. "\255\255\1",
  ref(0), ref(2), ref(7), fn(""), fn("\27Lu"), fn("retur"),
  tab{value(1), ref(2), value(""), ref(3)},
  tab{value("a"), tab{}, value("b"), ref(2)},
  tab{value(0 / 0), value(nil)},
  string.char(S.NUMBER, 0, 0, 0, 0, 0, 0, 0xF8, 0xFF),  -- a NaN with its sign bit set
  tab{value("a"), S.head(S.USERDATA, S.VAL), value("b"), value(true)},
  -- malformed: cut short, lengths that overrun, kinds of the wrong type
  S.cut(value(true), 1),
  S.cut(value(0), 5),
  S.cut(value("abcd"), 1),
  S.head(S.TABLE, S.VAL, 5) .. S.cut(value("x"), 1),
  tab{value(1)},
  S.head(S.TABLE, S.VAL, 7) .. value("abc") .. value(true),
  S.cut(ref(1), 2),
  S.head(S.TABLE, 4),
  S.head(S.TABLE, 0, 0),
  tab{value(nil), value(nil)},
  hook(value(nil)),
  tab{value("a"), S.head(S.TABLE, S.VAL, 2)} .. "\0\0",
  fn("", {value(1), S.head(S.FUNCTION, S.VAL, 1)}) .. "\0",
}
for _, entry in ipairs(built) do
  write("decode", "\0" .. S.stream(entry))
  write("decode", "\1" .. S.stream(entry))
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
