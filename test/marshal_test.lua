-- marshal.encode, decode and clone: stream bytes, round trips, references,
-- functions, hooks, errors and malformed streams.
local t = require "harness"
local S = require "stream"
local same = require("compare").same
require "vorlix"

local hex, unhex = t.hex, t.unhex
local encode, decode, clone = marshal.encode, marshal.decode, marshal.clone

local function message(fn, ...)
  local ok, err = pcall(fn, ...)
  if ok then error("expected an error, got none", 2) end
  return err
end

-- -0 from a division at run time: Lua 5.1 folds a literal -0.0 into 0, and
-- LuaJIT on arm64 negates a local 0 into +0.
local zero = 0
local negzero, inf = -1 / math.huge, 1 / zero

t.case("golden streams", function()
  local self = {}
  self.self = self
  local other = {}
  -- More constants than the encoder keeps beside the stack: the numbering
  -- by address takes over, and the highest position still wins.
  local many = {}
  for i = 1, 12 do many[i] = {} end
  many[12], many[11] = many[3], many[9]
  local rows = {
    {"nil", nil, nil, "8E 00"},
    {"true", true, nil, "8E 01 01"},
    {"false", false, nil, "8E 01 00"},
    {"one", 1, nil, "8E 03 00 00 00 00 00 00 F0 3F"},
    {"-0.0", negzero, nil, "8E 03 00 00 00 00 00 00 00 80"},
    {"inf", inf, nil, "8E 03 00 00 00 00 00 00 F0 7F"},
    {"-inf", -inf, nil, "8E 03 00 00 00 00 00 00 F0 FF"},
    {"abc", "abc", nil, "8E 04 03 00 00 00 61 62 63"},
    {"abc as a constant", "abc", {"abc"}, "8E 04 03 00 00 00 61 62 63"},
    {"a\\0b", "a\0b", nil, "8E 04 03 00 00 00 61 00 62"},
    {"empty table", {}, nil, "8E 05 02 00 00 00 00"},
    {"self table", self, nil, "8E 05 02 0F 00 00 00 04 04 00 00 00 73 65 6C 66 05 01 01 00 00 00"},
    {"self table after one constant", self, {other},
     "8E 05 02 0F 00 00 00 04 04 00 00 00 73 65 6C 66 05 01 02 00 00 00"},
    {"self table after x, nil, y", self, {other, nil, print},
     "8E 05 02 0F 00 00 00 04 04 00 00 00 73 65 6C 66 05 01 04 00 00 00"},
    {"table as a constant", self, {self}, "8E 05 01 01 00 00 00"},
    {"table at two positions takes the highest", self, {self, other, self}, "8E 05 01 03 00 00 00"},
    {"positions 3 and 12 of 12 take the highest", many[3], many, "8E 05 01 0C 00 00 00"},
    {"positions 9 and 11 of 12 take the highest", many[9], many, "8E 05 01 0B 00 00 00"},
    {"C function as a constant", print, {print}, "8E 06 01 01 00 00 00"},
    {"array", {true, false}, nil,
     "8E 05 02 16 00 00 00 03 00 00 00 00 00 00 F0 3F 01 01 03 00 00 00 00 00 00 00 40 01 00"},
  }
  for _, row in ipairs(rows) do
    local name, value, constants, expected = row[1], row[2], row[3], row[4]
    t.eq(hex(encode(value, constants)), expected, name)
  end
end)

-- The hand-built streams of these tests and the inspector's mean what they
-- say only while the builder writes what the encoder writes.
t.case("the stream builder writes what encode writes", function()
  for _, x in ipairs({0, negzero, 1, -1.5, 0.1, 2 ^ 53, -(2 ^ 53), 1e308, 2.2250738585072014e-308,
                      2.225073858507201e-308, 4.9e-324, -4.9e-324, inf, -inf, math.pi}) do
    t.eq(hex(S.stream(S.number(x))), hex(encode(x)), string.format("%.17g", x))
  end
  for _, v in ipairs({true, false, "", "a\0b", string.rep("x", 300)}) do
    t.eq(S.stream(S.value(v)), encode(v), tostring(v))
  end
  t.eq(S.stream(S["nil"]()), encode(nil))
  local self = {}
  self.self = self
  t.eq(hex(S.stream(S.table{S.string("self"), S.ref(1)})), hex(encode(self)), "self table")
  local nested = {}
  for _ = 2, 3 do nested = {nested} end
  t.eq(hex(S.stream(S.nested(3))), hex(encode(nested)), "nested tables")
  local function f() return 1 end
  local hooked = setmetatable({}, {__persist = function() return f end})
  t.eq(hex(S.stream(S.hook(S.fn(string.dump(f))))), hex(encode(hooked)), "hooked table")
  t.eq(hex(S.stream(S.ref(2, S.FUNCTION))), hex(encode(print, {{}, print})), "a constant")
end)

t.case("encode arguments", function()
  local v = {1, "x", {y = true}}
  local s = encode(v)
  t.eq(encode(v, nil), s)
  t.eq(encode(v, {}), s)
  t.eq(encode(v, nil, "ignored", 5), s)
  t.eq(hex(encode()), "8E 00")
  t.eq(hex(encode(nil)), "8E 00")
  -- a shared subtable is written once, then referenced
  local sub = {}
  local shared = encode({sub, sub})
  local _, refs = hex(shared):gsub("05 01 02 00 00 00", "")
  t.eq(refs, 1, "one reference to the shared subtable")
end)

t.case("string lengths around the first buffer", function()
  t.eq(#encode(string.rep("x", 122)), 128)
  t.eq(#encode(string.rep("x", 123)), 129)
  local big = string.rep("0123456789", 100000)
  t.eq(decode(encode(big)), big)
  -- Past the block that the first long string sized, the stream doubles.
  local after = decode(encode({big, string.rep("a", 40000), big .. "!", n = 3}))
  t.eq(after[1], big)
  t.eq(after[2], string.rep("a", 40000))
  t.eq(after[3], big .. "!")
  t.eq(after.n, 3)
  -- A string alone is written on the C stack up to Lua's buffer size (8 KiB
  -- with glibc), and by the walk past it, into the call's first block of
  -- 32 KiB or a block that its entry sizes: the same bytes either way, and
  -- the same as the string's entry inside a table.
  for _, n in ipairs({8180, 8185, 8186, 8187, 8188, 8192, 8200, 16378, 16379, 16380, 16400, 32761, 32762,
                      32763, 32768, 65536}) do
    local s = string.rep("y", n - 1) .. "z"
    t.eq(encode(s), S.stream(S.string(s)), n)
    t.eq(encode({s}):sub(-(n + 5)), S.string(s), n)
    t.eq(decode(encode(s)), s, n)
  end
end)

t.case("round trips", function()
  local shared = {name = "shared"}
  local cyclic = {}
  cyclic.me = cyclic
  cyclic[cyclic] = cyclic
  local values = {
    0, negzero, inf, -inf, zero / zero, 2 ^ 53, -(2 ^ 53) + 1, 2 ^ 53 + 2, 1e-300, 4.9e-324, math.pi,
    "", "\0", "a\0b\0", string.rep("\255\0", 1000), true, false,
    {}, {1, 2, 3, nil, 5}, {[1.5] = "x", [-1] = "y", [true] = false, [false] = true},
    {{{{"deep"}}}}, {a = shared, b = {shared, shared}}, cyclic,
    {[{}] = 1, [{1}] = {2}}, {[shared] = shared},
    {1, "two", [3] = {three = 3}, [{}] = {}},
  }
  for i = 1, #values do
    local v = values[i]
    t.truthy(same(decode(encode(v)), v), "decode(encode(#" .. i .. "))")
    t.truthy(same(clone(v), v), "clone(#" .. i .. ")")
  end
  local copy = clone(cyclic)
  t.truthy(copy ~= cyclic and copy.me == copy and copy[copy] == copy, "cycles close on the copy")
  local pair = clone({shared, shared})
  t.truthy(pair[1] == pair[2] and pair[1] ~= shared, "sharing kept, table copied")
end)

t.case("references to values rebuilt long before", function()
  -- 100 tables, then each again: the second occurrences name values
  -- entered many tables earlier.
  local v = {}
  for i = 1, 100 do v[i] = {i} end
  for i = 1, 100 do v[100 + i] = v[i] end
  local back = decode(encode(v))
  local kept = true
  for i = 1, 100 do
    if back[100 + i] ~= back[i] or back[i][1] ~= i then kept = false end
  end
  t.truthy(kept, "each second occurrence is its first")
  -- A hooked value's index is reserved before its record, whose 40 tables
  -- are entered first; the restored value is stored at the reserved index
  -- after them and is then named again.
  local parts = {}
  for i = 1, 40 do parts[i] = {i} end
  local hooked = setmetatable({}, {__persist = function()
    return function() return {restored = parts} end
  end})
  local w = {}
  for i = 1, 10 do w[i] = {} end
  w[11], w[12], w[13] = hooked, hooked, parts[40]
  local r = clone(w)
  t.truthy(r[11] and r[12] == r[11], "the restored value, named again")
  t.eq(r[13], r[11].restored[40])
  t.eq(#r[11].restored, 40)
end)

-- Past its first 264 values (the anchors' and eight chunks' worth) the
-- decoder keeps a value for later references only where an entry of the
-- stream names one past them; it reads the stream for such entries once.
-- Each row puts the only such reference where one level or another of the
-- walk reads it: a scan that missed it would give nil there.
t.case("references past the first values, wherever the stream holds them", function()
  local function many(n)
    local v = {}
    for i = 1, n do v[i] = {i} end
    return v
  end
  local rows = {
    {"an array's value", function(v) v[#v + 1] = v[1]; v[#v + 1] = v[300] end,
     function(v, back) return back[301] == back[1] and back[302] == back[300] end},
    {"a key", function(v) v[#v + 1] = {[v[300]] = "k"} end,
     function(v, back) return back[301][back[300]] == "k" end},
    {"a function's upvalue", function(v)
       local shared = v[299]
       v[#v + 1] = function() return shared end
     end,
     function(v, back) return back[301]() == back[299] end},
    {"a hook record", function(v)
       local far = v[298]
       v[#v + 1] = setmetatable({}, {__persist = function() return function() return {far} end end})
     end,
     function(v, back) return back[301][1] == back[298] end},
    -- The hooked value's index is reserved before its record is read: it is
    -- the first past the first values here (the root and 263 tables come
    -- before it), and its restore function the second.
    {"a restored value, named again", function(v)
       local hooked = setmetatable({}, {__persist = function() return function() return {"restored"} end end})
       v[#v + 1] = hooked; v[#v + 1] = hooked
     end,
     function(v, back) return back[264][1] == "restored" and back[265] == back[264] end, 263},
    {"the bottom of a list 5000 deep, past a segment", function(v)
       local node = {v[297]}
       for _ = 1, 5000 do node = {next = node} end
       v[#v + 1] = node
     end,
     function(v, back)
       local node = back[301]
       while node.next do node = node.next end
       return node[1] == back[297]
     end},
    {"no reference at all", function() end,
     function(v, back) return #back == 300 and back[300][1] == 300 and back[1] ~= back[2] end},
  }
  for _, row in ipairs(rows) do
    local v = many(row[4] or 300)
    row[2](v)
    t.truthy(row[3](v, decode(encode(v))), row[1] .. ", decoded")
    t.truthy(row[3](v, clone(v)), row[1] .. ", cloned")
  end
  -- References to constants alone, past the first values, name the constants.
  local c = {}
  local v = many(300)
  for i = 1, 300 do v[i][2] = c end
  local back = decode(encode(v, {c}), {c})
  local all = true
  for i = 1, 300 do all = all and back[i][2] == c and back[i][1] == i end
  t.truthy(all, "every reference names the constant")
  -- A reference to a value not yet entered, past the first values, is nil.
  local body = {}
  for i = 1, 300 do body[#body + 1] = S.number(i); body[#body + 1] = S.table{} end
  body[#body + 1] = S.number(301); body[#body + 1] = S.ref(400)
  back = decode(S.stream(S.table(body)))
  t.truthy(back[300] and back[301] == nil, "a reference forward is nil")
end)

-- A stream of few values for its bytes (long strings) keeps every value
-- without reading the stream for references; one that grows dense later
-- reads it then, and keeps what it kept before as well.
t.case("references past the first values among long strings", function()
  local long = ("x"):rep(1024)
  for _, dense in ipairs({0, 2000}) do
    local v = {}
    for i = 1, 300 do v[i] = {i, long} end
    for i = 301, 300 + dense do v[i] = {i} end
    v[#v + 1] = v[280]
    for _, back in ipairs({decode(encode(v)), clone(v)}) do
      t.truthy(back[#back] == back[280] and back[280][1] == 280, dense .. " small tables after the long strings")
    end
  end
end)

-- Streams of more than the first values that go wrong after them: the
-- decoder's own errors, whatever the scan for references read.
t.case("malformed streams past the first values", function()
  local body = {}
  for i = 1, 300 do body[#body + 1] = S.number(i); body[#body + 1] = S.table{S.number(1), S.ref(2)} end
  local good = table.concat(body)
  local rows = {
    {"bad code", S.stream(S.cut(S.table(good), 3))},
    {"bad code", S.stream(S.head(S.TABLE, S.VAL, #good + 9), good, S.cut(S.number(1), 1))},
    {"bad code", S.stream(S.table(good .. S.number(301) .. S.head(S.TABLE, S.VAL, 99)))},
    {"bad code", S.stream(S.table(good .. S.number(301) .. "\9"))},
    -- a function body without the length of its upvalue entries
    {"bad code", S.stream(S.table(good .. S.number(301) .. S.head(S.FUNCTION, S.VAL, 8) .. "return 1"))},
    {"bad encoded data", S.stream(S.table(good .. S.number(301) .. S.head(S.TABLE, 4, 0)))},
  }
  for _, row in ipairs(rows) do
    local err = message(decode, row[2])
    t.truthy(err:find(row[1], 1, true), row[1] .. ": " .. err)
  end
end)

-- Every numbered value stays alive until the call ends, though a hook
-- drops the last reference to it and collects: a table made after that may
-- take its address, and must still be written as a table of its own. The
-- values dropped are past the anchors (thousands: many chunks of the
-- numbered list), and, in a value deep enough for the walk to go on in a
-- segment, numbered there too.
t.case("values that a hook drops stay numbered apart from new ones", function()
  -- make() builds the value dropped, to which nothing else refers, and
  -- may give a function that cuts off more of it; the tables before it fill
  -- the anchors, so that it is numbered in the list.
  local function dropped_then_made(make)
    local holder = {}
    local v = {}
    for i = 1, 8 do v[i] = {} end
    local cut
    v[9], cut = make()
    v[10] = setmetatable({}, {__persist = function()
      v[9] = nil
      if cut then cut() end
      collectgarbage() collectgarbage()
      for j = 1, 3000 do holder[j] = {fresh = j} end
      return function() return "restored" end
    end})
    v[11] = holder
    local back = decode(encode(v))
    local apart = true
    for j = 1, 3000 do
      if type(back[11][j]) ~= "table" or back[11][j].fresh ~= j then apart = false end
    end
    return apart
  end
  t.truthy(dropped_then_made(function()
    local wide = {}
    for i = 1, 3000 do wide[i] = {i} end
    return wide
  end), "3000 tables side by side")
  t.truthy(dropped_then_made(function()
    -- The levels below 4000, numbered in the segment, are cut off from
    -- those above it as well.
    local deep = {}
    local level, cut_at = deep, nil
    for depth = 1, 4500 do
      for k = 1, 8 do level[k] = {k} end
      level.next = {}
      if depth == 4000 then cut_at = level end
      level = level.next
    end
    return deep, function() cut_at.next = nil end
  end), "4500 levels of 9 tables each")
end)

t.case("constants", function()
  local A, B = {"A"}, {"B"}
  -- reference to index 2 yields B itself; the first rebuilt table takes 3
  local s = S.stream(S.table{S.number(1), S.ref(2), S.string(""), S.ref(3)})
  local v = decode(s, {A, B})
  t.eq(v[1], B)
  t.eq(v[""], v)
  -- constants come back as themselves
  local c = {}
  local copy = clone({c, {c}}, {c})
  t.eq(copy[1], c)
  t.eq(copy[2][1], c)
  -- a constants table of another length shifts every later index
  local stream = encode({x = {}}, {A})
  t.truthy(same(decode(stream, {A}), {x = {}}))
  local sub = {}
  local shifted = decode(encode({sub, sub}, {A}), {A, B})
  t.truthy(shifted[1] ~= shifted[2], "indices moved by one")
  -- userdata and C functions travel as constants
  local u = newproxy(false)
  local back = clone({u, print, u}, {u, print})
  t.eq(back[1], u); t.eq(back[2], print); t.eq(back[3], u)
  -- a NaN or a number among the constants does not get in the way
  t.truthy(same(clone({1, 2}, {0 / 0, 5}), {1, 2}))
end)

t.case("references to nothing yield nil", function()
  for _, case in ipairs({
    {"index 0", S.ref(0), nil},
    {"not yet entered", S.ref(7), nil},
    {"constant hole", S.ref(2), {1, nil, 3}},
  }) do
    t.eq(decode(S.stream(case[2]), case[3]), nil, case[1])
  end
  t.eq(decode(S.stream(S.ref(1, S.FUNCTION)), {"s"}), "s", "a reference yields any constant")
end)

t.case("functions", function()
  local function fact(n) if n <= 1 then return 1 end return n * fact(n - 1) end
  local f = clone(fact)
  t.truthy(f ~= fact)
  t.eq(f(10), 3628800)
  t.eq(debug.getupvalue ~= nil and select(2, debug.getupvalue(f, 1)), f, "holds itself")

  local gap, tab = nil, {1}
  local function g() return gap, tab end
  local g2 = clone(g)
  local a, b = g2()
  t.eq(a, nil); t.truthy(same(b, {1}) and b ~= tab)

  local count = 0
  local function inc() count = count + 1 return count end
  local function get() return count end
  local pair = clone({inc, get})
  t.eq(pair[1](), 1); t.eq(pair[1](), 2); t.eq(pair[2](), 0, "upvalues are copied, not joined")

  local box = {n = 0}
  local function put() box.n = box.n + 1 end
  local function read() return box.n end
  local both = clone({put, read})
  both[1](); both[1]()
  t.eq(both[2](), 2, "a shared upvalue table stays shared")

  local chunk = assert(loadstring("return 40 + 2"))
  t.eq(clone(chunk)(), 42)
  _G.vorlix_marker = "global"
  t.eq(clone(function() return vorlix_marker end)(), "global", "rebuilt functions see the globals")

  -- a body of length 0 is an empty chunk
  local empty = decode(S.stream(S.fn("")))
  t.eq(type(empty), "function")
  t.eq(select("#", empty()), 0)
end)

t.case("a function body the loader rejects", function()
  local err = message(decode, S.stream(S.fn("\27Lu")))
  t.truthy(err:find("marshal", 1, true), err)
  err = message(decode, S.stream(S.fn("retur")))
  t.truthy(err:find("marshal", 1, true), err)
end)

t.case("encoder errors", function()
  local hook_table = setmetatable({}, {__persist = function() return {} end})
  local hook_c = setmetatable({}, {__persist = function() return print end})
  local co = coroutine.create(function() end)
  local rows = {
    {"bad argument #2 to encode (expected table)", encode, 1, 5},
    {"bad argument #2 to encode (expected table)", clone, 1, "x"},
    {"invalid value type (thread)", encode, co},
    {"invalid value type (thread)", encode, co, {co}},
    {"invalid value type (thread)", encode, {a = {b = {co}}}},
    {"attempt to persist a C function '", encode, print},
    {"attempt to encode userdata (no __persist hook)", encode, newproxy(false)},
    {"attempt to encode userdata (no __persist hook)", encode, {{{newproxy(true)}}}},
    {"__persist must return a function", encode, hook_table},
    {"attempt to persist a C function '", encode, hook_c},
  }
  for _, row in ipairs(rows) do
    local fn = row[2]
    local err = message(function() local r = fn(row[3], row[4]) return r end)
    t.truthy(err:find(row[1], 1, true) and err:find("^.-marshal_test%.lua:%d+: "), err)
  end
  t.eq(hex(encode(hook_c, {print})), "8E 05 03 0F 00 00 00 03 00 00 00 00 00 00 F0 3F 06 01 01 00 00 00")
  local u = newproxy(false)
  t.eq(hex(encode(u, {u})), "8E 07 01 01 00 00 00")
end)

t.case("errors from hooks pass through unchanged", function()
  local reason = {}
  local v = setmetatable({}, {__persist = function() error(reason) end})
  local ok, err = pcall(encode, {v})
  t.eq(ok, false); t.eq(err, reason)
  local w = setmetatable({}, {__persist = 42})
  err = message(encode, {w})
  t.truthy(err:find("attempt to call", 1, true), err)
  local s = encode(setmetatable({}, {__persist = function() return function() error(reason) end end}), {reason})
  ok, err = pcall(decode, s, {reason})
  t.eq(err, reason)
end)

t.case("decoder errors", function()
  local valid = encode({1})
  local rows = {
    {"bad header", ""},
    {"bad header", "", 5},
    {"bad magic", "\1"},
    {"bad magic", "x" .. valid},
    {"bad argument #2 to decode (expected table)", valid, 5},
    {"bad code", S.MAGIC},
    {"bad code", S.stream("\2")},  -- light userdata
    {"bad code", S.stream("\9")},
    {"bad code", S.stream("\255")},
    {"bad code", S.stream(S.cut(S.boolean(true), 1))},
    {"bad code", S.stream(S.cut(S.number(0), 5))},
    {"bad code", S.stream(S.cut(S.string("abcd"), 1))},
    -- a string cut short by the end of the table body around it
    {"bad code", S.stream(S.head(S.TABLE, S.VAL, 5), S.cut(S.string("x"), 1))},
    {"bad code", S.stream(S.table{S.number(1)})},  -- a key without its value
    {"bad code", S.stream(S.head(S.TABLE, S.VAL, 7), S.string("abc"), S.boolean(true))},
    {"bad code", S.stream(S.cut(S.ref(1), 2))},
    -- a string of the longest length, 4294967295 bytes, with three of them
    -- there: at the top, and as a key in a table body that holds the rest
    {"bad code", S.stream(string.char(S.STRING) .. S.u32(2 ^ 32 - 1) .. "abc")},
    {"bad code", S.stream(S.table(string.char(S.STRING) .. S.u32(2 ^ 32 - 1) .. "abc"))},
    {"bad encoded data", S.stream(S.head(S.TABLE, 4))},
    {"bad encoded data", S.stream(S.head(S.TABLE, 0, 0))},
  }
  for _, row in ipairs(rows) do
    local err = message(function() local r = decode(row[2], row[3]) return r end)
    t.truthy(err:find(row[1], 1, true) and err:find("^.-marshal_test%.lua:%d+: "),
             hex(row[2]) .. ": " .. err)
  end
  t.truthy(message(function() local r = marshal.decode(nil) return r end):find("bad argument #1 to 'decode' (string expected, got nil)", 1, true))
  local NIL = S["nil"]()
  t.truthy(message(decode, S.stream(S.table{NIL, NIL})):find("table index is nil", 1, true))
  t.truthy(message(decode, S.stream(S.table{S.number(0 / 0), NIL})):find("table index is NaN", 1, true))
  t.truthy(message(decode, S.stream(S.hook(NIL))):find("attempt to call", 1, true))
end)

t.case("decoder edge cases", function()
  for _, row in ipairs({
    {S["nil"](), nil}, {"\8", nil}, {S["nil"]() .. "\255\255\1", nil},  -- a thread tag; bytes after the value
    {S.boolean(5), true}, {S.boolean(false), false}, {S.string(""), ""},
  }) do
    t.eq(decode(S.stream(row[1])), row[2], hex(row[1]))
  end
  t.truthy(same(decode(S.stream(S.table{})), {}))
  -- any boolean byte but 0 is true, in a table body as at the top
  for _, byte in ipairs({2, 5, 255}) do
    local body = decode(S.stream(S.table{S.number(1), S.boolean(byte), S.string("k"), S.boolean(byte),
      S.number(2), S.boolean(0)}))
    t.truthy(body[1] == true and body.k == true and body[2] == false, "boolean byte " .. byte)
  end
  -- the empty table still takes an index: the reference names it
  local v = decode(S.stream(S.table{S.string("a"), S.table{}, S.string("b"), S.ref(2)}))
  t.eq(v.a, v.b)
  -- a userdata entry of another kind is nil, and reading goes on after its kind byte
  v = decode(S.stream(S.table{S.string("a"), S.head(S.USERDATA, S.VAL), S.string("b"), S.boolean(true)}))
  t.eq(v.a, nil); t.eq(v.b, true)
  -- a number is taken in its string form
  t.truthy(message(decode, 142):find("bad magic", 1, true))
end)

t.case("a -0.0 key is kept as the host keeps it", function()
  local s = S.stream(S.table{S.number(negzero), S.boolean(true)})
  local v = decode(s)
  local k = next(v)
  local stored = {}
  stored[negzero] = true  -- LuaJIT turns a -0.0 key into 0; PUC Lua keeps it
  t.eq(1 / k, 1 / next(stored), "the key's sign")
  t.eq(v[0], true)
  t.eq(hex(encode(v)), hex(encode(stored)), "encoded again")
  if not t.is_luajit then t.eq(hex(encode(v)), hex(s), "the same bytes") end
end)

t.case("hooks", function()
  local made = 0
  local function point(x, y)
    return setmetatable({x = x, y = y}, {__persist = function(p)
      made = made + 1
      local px, py = p.x, p.y
      return function() return point(px, py) end
    end})
  end
  local p = point(3, 4)
  local copy = clone({p, p, {p}})
  t.eq(made, 1, "the hook runs once")
  t.truthy(copy[1] == copy[2] and copy[3][1] == copy[1], "one restored object")
  t.eq(copy[1].x, 3); t.eq(copy[1].y, 4)
  t.truthy(copy[1] ~= p)

  -- userdata
  local handles = {}
  local function handle(id)
    local u = newproxy(true)
    handles[u] = id
    getmetatable(u).__persist = function(self)
      local n = handles[self]
      return function() return handle(n) end
    end
    return u
  end
  local h = handle(7)
  local back = clone({first = h, again = h}, {handle})
  t.eq(type(back.first), "userdata")
  t.eq(handles[back.first], 7)
  t.eq(back.again, back.first)

  -- a restore closure that captures the value itself: it meets itself
  -- inside its own record, which decodes to nil
  local loop = setmetatable({}, {})
  getmetatable(loop).__persist = function(v)
    return function() return {was = v} end
  end
  local r = clone({loop, loop, after = {}})
  t.eq(type(r[1]), "table"); t.eq(r[2], r[1])
  t.eq(r[1].was, nil)

  -- references after a hook record still name the right values
  local shared = {}
  local s = encode({a = point(1, 2), b = shared, c = shared, d = {shared}})
  local d = decode(s)
  t.truthy(d.b == d.c and d.d[1] == d.b and d.a.x == 1)

  -- a hook may itself use marshal; each call keeps its own numbering
  local inner = setmetatable({}, {__persist = function()
    local saved = encode({{}, {}})
    return function() return marshal.decode(saved) end
  end})
  local nested = clone({inner, shared, shared})
  t.truthy(nested[2] == nested[3] and #nested[1] == 2)
end)

-- A stream of `n` tables, each the value of key 1 in the one around it.
local function deep_stream(n) return S.stream(S.nested(n)) end

t.case("pairs are stored raw, whatever a restore function does to their table", function()
  -- The hooked value at position 1 is rebuilt while its table's body is
  -- still being read; its restore function gives that table a __newindex
  -- (and an __index), which the pairs that follow do not go through.
  local outer = {}
  local hook = setmetatable({}, {__persist = function()
    return function()
      setmetatable(outer, {
        __newindex = function(t, k, v) newindex_seen[#newindex_seen + 1] = k rawset(t, k, "changed") end,
        __index = function() return "from __index" end,
      })
      return "restored"
    end
  end})
  outer[1] = hook
  for i = 2, 6 do outer[i] = i * 10 end
  outer.key = "v"
  newindex_seen = {}
  local back = decode(encode(outer))
  t.eq(back[1], "restored")
  t.truthy(getmetatable(back), "the restore function ran on the table being read")
  for i = 2, 6 do t.eq(rawget(back, i), i * 10, "pair " .. i) end
  t.eq(rawget(back, "key"), "v")
  t.eq(#newindex_seen, 0, "pairs that went through __newindex")
  newindex_seen = nil
end)

t.case("nesting depth", function()
  -- The limit, far past what one C function's Lua stack holds: a walk goes
  -- on in frames of its own.
  local max_depth = 10000
  local function list(n)
    local l = {}
    for i = 1, n do l = {next = l, i} end
    return l
  end
  for _, n in ipairs({1000, 4000, max_depth - 1}) do
    local l = list(n)
    local back = decode(encode(l))
    local depth = 0
    while back do depth = depth + 1; back = back.next end
    t.eq(depth, n + 1)
    t.truthy(same(clone(l), l))
  end
  t.truthy(same(decode(deep_stream(max_depth)), decode(encode(decode(deep_stream(max_depth))))))
  local too_deep = ("nesting too deep (more than %d levels)"):format(max_depth)
  local deep = list(100000)
  t.truthy(message(function() local r = encode(deep) return r end):find("marshal_test%.lua:%d+: " .. too_deep:gsub("%p", "%%%0")))
  t.truthy(message(function() local r = decode(deep_stream(max_depth + 1)) return r end):find("marshal_test%.lua:%d+: " .. too_deep:gsub("%p", "%%%0")))
  t.truthy(message(clone, deep):find(too_deep, 1, true))
  t.truthy(message(decode, deep_stream(max_depth + 1)):find(too_deep, 1, true))
  t.truthy(message(decode, deep_stream(100000)):find(too_deep, 1, true))
  local fn = function() end
  for _ = 1, max_depth + 1000 do local inner = fn; fn = function() return inner end end
  t.truthy(message(encode, fn):find(too_deep, 1, true))
end)

t.case("truncated and corrupted streams", function()
  local shared = {}
  local samples = {
    encode({1, "two", {three = true, [4.5] = {shared, shared}}, n = negzero}),
    encode(setmetatable({}, {__persist = function() return function() return 1 end end})),
    encode({function(x) return x end, shared}),
    deep_stream(20),
  }
  -- A stream cut anywhere is short of a byte the decoder needs before it
  -- builds anything it could call.
  for n, s in ipairs(samples) do
    for i = 0, #s - 1 do
      local err = message(function() local r = decode(s:sub(1, i)) return r end)
      t.eq(err:match("^.-marshal_test%.lua:%d+: (.*)$"), i == 0 and "bad header" or "bad code",
           "sample " .. n .. ", prefix of " .. i .. " bytes: " .. err)
    end
  end
  -- every byte replaced, in streams without function bodies
  for _, s in ipairs({samples[1], samples[4]}) do
    for i = 2, #s do
      for _, b in ipairs({0, 1, 2, 3, 5, 8, 0x7F, 0xFF}) do
        local ok, err = pcall(decode, s:sub(1, i - 1) .. string.char(b) .. s:sub(i + 1))
        t.truthy(ok or type(err) == "string")
      end
    end
  end
end)

t.case("streams move between hosts", function()
  local value = {1, negzero, inf, "x\0y", {nested = {true, false}}, [2.5] = "half"}
  value.self = value
  local stream = encode(value)
  -- VORLIX_LUA51_CPATH and VORLIX_LUAJIT_CPATH give the hosts their own
  -- vorlix.so where they are of another architecture than this one.
  local others = {{os.getenv("VORLIX_LUA51"), os.getenv("VORLIX_LUA51_CPATH")},
    {os.getenv("VORLIX_LUAJIT"), os.getenv("VORLIX_LUAJIT_CPATH")}}
  t.truthy(others[1][1] and others[2][1], "VORLIX_LUA51 and VORLIX_LUAJIT name the hosts")
  for _, other in ipairs(others) do
    local host = other[1]
    local saved = t.host
    t.host = host
    local out = t.run(([[
      package.cpath = %q
      require "vorlix"
      local v = marshal.decode(%q)
      io.write(marshal.encode(v) == %q and "same" or "different", " ", tostring(v.self == v), " ", tostring(v[5].nested[1]))
    ]]):format(other[2] or package.cpath, stream, stream))
    t.host = saved
    t.eq(out, "same true true", host)
  end
end)

t.done()
