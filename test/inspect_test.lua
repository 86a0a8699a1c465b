-- vorlix-inspect on hand-built streams: the printed tree, the faults it names
-- with their byte offsets, and every truncation of the well-formed streams.
local t = require "harness"
local S = require "stream"

local inspect = assert(os.getenv("VORLIX_INSPECT"), "VORLIX_INSPECT names the vorlix-inspect program")

local MAGIC, ONE, TWO = S.MAGIC, S.number(1), S.number(2)
local str, tbl, fn, ref, u32 = S.string, S.table, S.fn, S.ref, S.u32
local TABLE, FUNCTION, USERDATA = S.TABLE, S.FUNCTION, S.USERDATA

-- -0 from a division at run time: Lua 5.1 folds a literal -0.0 into 0, and
-- LuaJIT on arm64 negates a local 0 into +0.
local zero = 0
local negzero = -1 / math.huge

-- Runs the inspector on `bytes`, from a file or (stdin true) from standard
-- input; returns its exit status, standard output and standard error.
local function run(bytes, args, stdin)
  local input = os.tmpname()
  local f = assert(io.open(input, "wb"))
  f:write(bytes)
  f:close()
  local command = t.quote(inspect) .. " " .. (args or "") .. (stdin and " -" or " " .. t.quote(input))
  local status, out, err = t.execute(command, stdin and input or nil)
  os.remove(input)
  return status, out, err
end

-- The offset and message of a fault report, or nil when stderr holds none.
local function fault(stderr)
  local offset, message = stderr:match("^vorlix%-inspect: [^\n]-: offset (%d+): ([^\n]*)\n$")
  return tonumber(offset), message
end

-- Expected tree text from rows {offset, depth, text}.
local function tree(rows)
  local out = {}
  for _, r in ipairs(rows) do
    out[#out + 1] = string.format("%6d  %s%s\n", r[1], ("  "):rep(r[2]), r[3])
  end
  return table.concat(out)
end

local function expect_tree(bytes, rows, args)
  local status, out, err = run(bytes, args)
  t.eq(err, "", "stderr")
  t.eq(out, tree(rows), "tree")
  t.eq(status, 0, "exit status")
end

-- What the tree view and --json's "chunk" member say of a body that this
-- host's string.dump wrote, by the layout its header gives: one row per
-- layout of the hosts the suite runs on (x86-64, i386, arm64, s390x).
local LAYOUTS = {
  -- PUC Lua 5.1: signature, version, format, then byte order and sizes
  ["\27Lua\81\0\1\4\8\4\8\0"] = {"PUC Lua 5.1 bytecode, little-endian, int 4, size_t 8, Instruction 4, lua_Number 8, "
    .. "floating point", "PUC Lua 5.1 built with that layout, a 64-bit build such as lua5.1 on amd64, not LuaJIT",
    '{"kind":"lua51","format":0,"little_endian":true,"int":4,"size_t":8,"instruction":4,"number":8,"integral":false'},
  ["\27Lua\81\0\1\4\4\4\8\0"] = {"PUC Lua 5.1 bytecode, little-endian, int 4, size_t 4, Instruction 4, lua_Number 8, "
    .. "floating point", "PUC Lua 5.1 built with that layout, a 32-bit build such as lua5.1 on i386, not LuaJIT",
    '{"kind":"lua51","format":0,"little_endian":true,"int":4,"size_t":4,"instruction":4,"number":8,"integral":false'},
  ["\27Lua\81\0\0\4\8\4\8\0"] = {"PUC Lua 5.1 bytecode, big-endian, int 4, size_t 8, Instruction 4, lua_Number 8, "
    .. "floating point", "PUC Lua 5.1 built with that layout, not LuaJIT",
    '{"kind":"lua51","format":0,"little_endian":false,"int":4,"size_t":8,"instruction":4,"number":8,"integral":false'},
  -- LuaJIT 2.1: signature, format 2, flags (8: FR2, the GC64 frame layout)
  ["\27LJ\2\8"] = {"LuaJIT 2.1 bytecode, format 2, little-endian, with debug information, FR2",
    "LuaJIT 2.1 in GC64 mode, such as Debian 12's luajit and OpenResty's on amd64, not PUC Lua",
    '{"kind":"luajit","version":2,"big_endian":false,"stripped":false,"ffi":false,"fr2":true,"flags":8'},
  ["\27LJ\2\0"] = {"LuaJIT 2.1 bytecode, format 2, little-endian, with debug information",
    "LuaJIT 2.1 without GC64 mode, not PUC Lua",
    '{"kind":"luajit","version":2,"big_endian":false,"stripped":false,"ffi":false,"fr2":false,"flags":0'},
}
local header = string.dump(function() end):sub(1, t.is_luajit and 5 or 12)
local layout = LAYOUTS[header] or error("no row for this host's bytecode header " .. t.hex(header))
local CHUNK = layout[1] .. "; loads on " .. layout[2]
local CHUNK_JSON = layout[3] .. ',"loads_on":"' .. layout[2] .. '"}'

-- The table whose key "self" refers to itself.
local SELF = t.unhex("8E 05 02 0F 00 00 00 04 04 00 00 00 73 65 6C 66 05 01 01 00 00 00")

-- A cyclic table holding a closure whose upvalues are the table and the
-- closure itself; the body is a real dump, so the chunk kind is checked too.
local function closure_stream()
  local cycle, f = {}, nil
  f = function() return cycle, f end
  local body = string.dump(f)
  local upvalues = {ONE, ref(1), TWO, ref(2, FUNCTION)}
  return S.stream(tbl{str("self"), ref(1), str("f"), fn(body, upvalues)}), #body
end

-- A table holding a hooked userdata, a second reference to it, a hooked table
-- whose restore function is the first one's, and a reference to that table.
-- With c constants the outer table takes c + 1; key "k" names constant 1.
local function hook_stream(c)
  local body = {
    str("u"), S.hook(fn("return 1"), USERDATA),
    str("v"), ref(c + 2, USERDATA),
    str("t"), S.hook(ref(c + 3, FUNCTION)),
    str("w"), ref(c + 4),
  }
  if c > 0 then body[#body + 1], body[#body + 2] = str("k"), ref(1) end
  return S.stream(tbl(body))
end

t.case("a table that refers to itself", function()
  expect_tree(SELF, {
    {0, 0, "magic 8E"},
    {1, 0, "table VAL #1, body 15 bytes"},
    {7, 1, 'key: string 4 bytes "self"'},
    {16, 1, "val: table REF #1 -> the table at offset 1 (enclosing)"},
  })
end)

t.case("a cyclic table with a closure", function()
  local stream, c = closure_stream()
  local up = 28 + 6 + c
  expect_tree(stream, {
    {0, 0, "magic 8E"},
    {1, 0, "table VAL #1, body " .. (#stream - 7) .. " bytes"},
    {7, 1, 'key: string 4 bytes "self"'},
    {16, 1, "val: table REF #1 -> the table at offset 1 (enclosing)"},
    {22, 1, 'key: string 1 byte "f"'},
    {28, 1, "val: function VAL #2, body " .. c .. " bytes (" .. CHUNK .. ")"},
    {up, 2, "upvalues, 30 bytes"},
    {up + 4, 3, "key: number 1"},
    {up + 13, 3, "val: table REF #1 -> the table at offset 1 (enclosing)"},
    {up + 19, 3, "key: number 2"},
    {up + 28, 3, "val: function REF #2 -> the function at offset 28 (enclosing)"},
  })
end)

t.case("hooked values take an index as their entry begins", function()
  for _, c in ipairs({0, 2}) do
    local rows = {
      {0, 0, "magic 8E"},
      {1, 0, "table VAL #" .. (c + 1) .. ", body " .. (#hook_stream(c) - 7) .. " bytes"},
      {7, 1, 'key: string 1 byte "u"'},
      {13, 1, "val: userdata HOOK #" .. (c + 2) .. ", record 27 bytes"},
      {19, 2, "key: number 1"},
      {28, 2, "val: function VAL #" .. (c + 3) .. ", body 8 bytes (source text; loads on every host)"},
      {42, 3, "upvalues, 0 bytes"},
      {46, 1, 'key: string 1 byte "v"'},
      {52, 1, "val: userdata REF #" .. (c + 2) .. " -> the userdata (hooked) at offset 13"},
      {58, 1, 'key: string 1 byte "t"'},
      {64, 1, "val: table HOOK #" .. (c + 4) .. ", record 15 bytes"},
      {70, 2, "key: number 1"},
      {79, 2, "val: function REF #" .. (c + 3) .. " -> the function at offset 28"},
      {85, 1, 'key: string 1 byte "w"'},
      {91, 1, "val: table REF #" .. (c + 4) .. " -> the table (hooked) at offset 64"},
    }
    if c > 0 then
      rows[#rows + 1] = {97, 1, 'key: string 1 byte "k"'}
      rows[#rows + 1] = {103, 1, "val: table REF #1 -> constant 1"}
    end
    expect_tree(hook_stream(c), rows, c > 0 and ("--constants " .. c) or nil)
  end
end)

t.case("scalars", function()
  local long = ("x"):rep(63) .. "yz"
  -- entry (hex or bytes), printed text
  local rows = {
    {S["nil"](), "nil"},
    {S.boolean(true), "boolean true"},
    {S.boolean(false), "boolean false"},
    {S.boolean(5), "boolean true (byte 05)"},
    {ONE, "number 1"},
    {S.number(-1.5), "number -1.5"},
    {S.number(0.1), "number 0.10000000000000001"},
    {S.number(negzero), "number -0"},
    {S.number(0), "number 0"},
    {S.number(1 / zero), "number inf"},
    {S.number(-1 / zero), "number -inf"},
    {S.number(0 / zero), "number nan (bits 7FF8000000000000)"},
    {"03 01 00 00 00 00 00 F0 FF", "number nan (bits FFF0000000000001)"},
    {S.number(4.9e-324), "number 4.9406564584124654e-324"},
    {S.number(1.7976931348623157e308), "number 1.7976931348623157e+308"},
    {S.number(2 ^ 53), "number 9007199254740992"},
    {str(""), 'string 0 bytes ""'},
    {str("abc"), 'string 3 bytes "abc"'},
    {str('\0\n\r\t"\\\127\255 ~'), 'string 10 bytes "\\x00\\n\\r\\t\\"\\\\\\x7F\\xFF ~"'},
    {str(long), 'string 65 bytes "' .. ("x"):rep(63) .. 'y"...'},
    {str(long:sub(1, 64)), 'string 64 bytes "' .. long:sub(1, 64) .. '"'},
    {tbl{}, "table VAL #1, body 0 bytes"},
    {fn(""), "function VAL #1, body 0 bytes (empty chunk; loads on every host)"},
    {ref(0), "table REF #0 -> nothing (index 0; decodes as nil)"},
    {ref(1), "table REF #1 -> nothing numbered yet (decodes as nil)"},
    {ref(1, FUNCTION), "function REF #1 -> nothing numbered yet (decodes as nil)"},
    {ref(4294967295, USERDATA), "userdata REF #4294967295 -> nothing numbered yet (decodes as nil)"},
  }
  for _, r in ipairs(rows) do
    local entry = r[1]:find("^%x%x[ %x]*$") and t.unhex(r[1]) or r[1]
    local status, out, err = run(MAGIC .. entry)
    local first = out:match("^     0  magic 8E\n     1  ([^\n]*)\n")
    t.eq(first, r[2], t.hex(entry))
    t.eq(err, "", "stderr of " .. t.hex(entry))
    t.eq(status, 0, "exit status of " .. t.hex(entry))
  end
end)

t.case("--full shows long strings whole; standard input reads as a file does", function()
  local long = ("ab"):rep(50)
  local status, out = run(MAGIC .. str(long), "--full")
  t.eq(status, 0)
  t.eq(out, tree({{0, 0, "magic 8E"}, {1, 0, 'string 100 bytes "' .. long .. '"'}}))
  local _, from_file = run(SELF)
  local s2, from_stdin = run(SELF, nil, true)
  t.eq(s2, 0)
  t.eq(from_stdin, from_file)
  t.eq(from_stdin, tree({
    {0, 0, "magic 8E"},
    {1, 0, "table VAL #1, body 15 bytes"},
    {7, 1, 'key: string 4 bytes "self"'},
    {16, 1, "val: table REF #1 -> the table at offset 1 (enclosing)"},
  }))
end)

t.case("a reference to a table read earlier, and --constants", function()
  local stream = S.stream(tbl{str("a"), tbl{}, str("b"), ref(3), str("c"), ref(2)})
  local status, out = run(stream, "--constants 1")
  t.eq(status, 0)
  t.truthy(out:find("    13    val: table VAL #3, body 0 bytes\n", 1, true), out)
  t.truthy(out:find("val: table REF #3 -> the table at offset 13\n", 1, true), out)
  t.truthy(out:find("val: table REF #2 -> the table at offset 1 (enclosing)\n", 1, true), out)
end)

t.case("a hook record of another shape is noted", function()
  for _, record in ipairs({"", {TWO, fn("")}, {ONE, str("f")}, {ONE, fn(""), TWO, S["nil"]()}}) do
    local stream = S.stream(S.hook_record(record, USERDATA))
    local status, out = run(stream)
    t.eq(status, 0, t.hex(stream))
    t.truthy(out:find("\n          note: a hook record holds one pair: the number 1 and the restore function\n",
      1, true), out)
  end
  local _, out = run(S.stream(S.hook(fn(""), USERDATA)))
  t.truthy(not out:find("note:", 1, true), out)
end)

t.case("malformed streams name the offset of the fault", function()
  local cut, head, stream = S.cut, S.head, S.stream
  -- stream (hex or bytes), offset, start of the message
  local rows = {
    {"", 0, "empty input: a stream begins with the marker byte 8E"},
    {"7F 00", 0, "bad magic byte 7F"},
    {"00", 0, "bad magic byte 00"},
    {MAGIC, 1, "truncated: the type tag needs 1 byte, the stream has 0 left"},
    {stream("\2"), 1, "bad type tag 02: a light userdata is never written"},
    {stream("\8"), 1, "bad type tag 08: a thread is never written"},
    {stream("\9"), 1, "bad type tag 09"},
    {stream("\255"), 1, "bad type tag FF"},
    {stream(cut(S.boolean(true), 1)), 2, "truncated: the boolean byte needs 1 byte, the stream has 0 left"},
    {stream(cut(ONE, 1)), 2, "truncated: the number needs 8 bytes, the stream has 7 left"},
    {stream(cut(str("abc"), 5)), 2, "truncated: the string length needs 4 bytes, the stream has 2 left"},
    {stream(cut(str("abc"), 1)), 6, "truncated: the string needs 3 bytes, the stream has 2 left"},
    {stream("\4", u32(4294967295)), 6, "truncated: the string needs 4294967295 bytes, the stream has 0 left"},
    {stream("\5"), 2, "truncated: the entry kind needs 1 byte"},
    {stream(head(TABLE, 0)), 2, "bad entry kind 00 for a table (expected 01 REF, 02 VAL or 03 HOOK)"},
    {stream(head(TABLE, 4)), 2, "bad entry kind 04 for a table"},
    {stream(head(FUNCTION, S.HOOK, 0)), 2, "bad entry kind 03 for a function (expected 01 REF or 02 VAL)"},
    {stream(head(USERDATA, S.VAL, 0)), 2, "bad entry kind 02 for a userdata (expected 01 REF or 03 HOOK)"},
    {stream(cut(ref(1), 1)), 3, "truncated: the reference index needs 4 bytes, the stream has 3 left"},
    {SELF:sub(1, 8), 7, "truncated: the table body needs 15 bytes, the stream has 1 left"},
    {stream(head(FUNCTION, S.VAL, 255)), 7, "truncated: the function body needs 255 bytes, the stream has 0 left"},
    {stream(cut(fn(""), 4)), 7, "truncated: the upvalue table length needs 4 bytes, the stream has 0 left"},
    {stream(cut(fn("", {ONE}), 9)), 11, "truncated: the upvalue table needs 9 bytes"},
    {stream(cut(S.hook_record({ONE}, USERDATA), 8)), 7,
      "truncated: the hook record needs 9 bytes, the stream has 1 left"},
    -- A table body that ends after a key, before its value.
    {stream(tbl{str("")}), 12,
      "sub-stream overrun: the type tag needs 1 byte, the table body (bytes 7..11) has 0 left"},
    -- A string that runs past the end of its table body, though the stream holds the bytes.
    {stream(head(TABLE, S.VAL, 6), str("self"), "\0"), 12,
      "sub-stream overrun: the string needs 4 bytes, the table body (bytes 7..12) has 1 left"},
    -- A nested table body longer than the body that holds it.
    {stream(tbl{str("a"), head(TABLE, S.VAL, 2)}, "\0\0"), 19,
      "sub-stream overrun: the table body needs 2 bytes, the table body (bytes 7..18) has 0 left"},
    -- A function body longer than the upvalue table that holds it.
    {stream(fn("", {ONE, head(FUNCTION, S.VAL, 1)}), "\0"), 26,
      "sub-stream overrun: the function body needs 1 byte, the upvalue table (bytes 11..25) has 0 left"},
    -- A bad entry kind deep inside a hook record.
    {stream(S.hook(head(FUNCTION, 4))), 17, "bad entry kind 04 for a function"},
    {stream(S["nil"](), "\0\1"), 2, "2 bytes after the value"},
    {SELF .. "\0", 22, "1 byte after the value"},
  }
  for _, r in ipairs(rows) do
    local stream = r[1]:find("^[ %x]*$") and t.unhex(r[1]) or r[1]
    local status, _, err = run(stream)
    local offset, message = fault(err)
    t.eq(status, 1, "exit status of " .. t.hex(stream))
    t.eq(offset, r[2], "offset for " .. t.hex(stream) .. " (" .. err .. ")")
    t.eq(message and message:sub(1, #r[3]), r[3], "message for " .. t.hex(stream))
  end
end)

t.case("the tree goes as far as the stream reads, and trailing bytes are listed", function()
  local status, out = run(S.stream(S.head(TABLE, S.VAL, 10), str("self"), S.cut(ref(1), 3)))
  t.eq(status, 1)
  t.eq(out, tree({
    {0, 0, "magic 8E"},
    {1, 0, "table VAL #1, body 10 bytes"},
    {7, 1, 'key: string 4 bytes "self"'},
  }))
  local trailing = S.stream(S["nil"](), ("\1"):rep(17))
  status, out = run(trailing)
  t.eq(status, 1)
  t.eq(out, tree({
    {0, 0, "magic 8E"},
    {1, 0, "nil"},
    {2, 0, "trailing 17 bytes:" .. (" 01"):rep(16) .. " ..."},
  }))
end)

-- A well-formed stream reads cleanly, and every proper prefix of it is a
-- truncation fault at an offset within the prefix: never a crash, never a
-- tree that passes for whole.
local function check_prefixes(stream)
  t.eq((run(stream)), 0, "whole stream " .. t.hex(stream))
  for n = 0, #stream - 1 do
    local status, _, err = run(stream:sub(1, n))
    local offset, message = fault(err)
    local what = "prefix of " .. n .. " bytes of " .. t.hex(stream)
    t.eq(status, 1, "exit status, " .. what)
    t.truthy(offset and offset <= n, "offset within the prefix, " .. what .. ": " .. err)
    local expected = n == 0 and "empty input" or "truncated: "
    t.eq(message:sub(1, #expected), expected, "message, " .. what)
  end
end

t.case("every prefix of a well-formed stream is a clean truncation fault", function()
  for _, stream in ipairs({SELF, (closure_stream()), hook_stream(0),
      S.stream(ONE), S.stream(str("abc"))}) do
    check_prefixes(stream)
  end
end)

t.case("streams from marshal.encode", function()
  require "vorlix"
  local cycle = {n = 0.1}
  local function f() return cycle, f end
  cycle.self, cycle.f = cycle, f
  local stream = marshal.encode(cycle)
  local status, out, err = run(stream)
  t.eq(status, 0, err)
  t.truthy(out:find("^     0  magic 8E\n     1  table VAL #1, body " .. (#stream - 7) .. " bytes\n"), out)
  t.truthy(out:find("val: table REF #1 %-> the table at offset 1 %(enclosing%)\n"), out)
  t.truthy(out:find("val: function VAL #2, body " .. #string.dump(f) .. " bytes (" .. CHUNK .. ")\n", 1, true), out)
  t.truthy(out:find("val: function REF #2 %-> the function at offset %d+ %(enclosing%)\n"), out)
  t.truthy(out:find("val: number 0.10000000000000001\n", 1, true), out)
  check_prefixes(stream)

  -- Hooked values, and constants: print and a table at positions 1 and 2.
  local function persist() return function() return 1 end end
  local ud = newproxy(true)
  getmetatable(ud).__persist = persist
  local hooked = setmetatable({}, {__persist = persist})
  local shared = {}
  stream = marshal.encode({ud, ud, hooked, hooked, print, shared}, {print, shared})
  status, out, err = run(stream, "--constants 2")
  t.eq(status, 0, err)
  local ud_at, ud_index = out:match("(%d+)    val: userdata HOOK #(%d+), record")
  local hooked_at, hooked_index = out:match("(%d+)    val: table HOOK #(%d+), record")
  t.truthy(ud_at and hooked_at, out)
  t.truthy(out:find("val: userdata REF #" .. ud_index .. " -> the userdata (hooked) at offset " .. ud_at .. "\n",
    1, true), out)
  t.truthy(out:find("val: table REF #" .. hooked_index .. " -> the table (hooked) at offset " .. hooked_at .. "\n",
    1, true), out)
  t.truthy(out:find("val: function REF #1 -> constant 1\n", 1, true), out)
  t.truthy(out:find("val: table REF #2 -> constant 2\n", 1, true), out)
  t.truthy(out:find("\n     1  table VAL #3, body ", 1, true), out)
  t.truthy(not out:find("note:", 1, true), out)
  check_prefixes(stream)
end)

-- The nesting limit of encode, decode and the inspector.
local max_depth = 10000

t.case("nesting up to max_depth reads; one level more is a fault", function()
  local function nested(levels) return S.stream(S.nested(levels)) end
  t.eq((run(nested(max_depth))), 0, max_depth .. " nested tables")
  local status, _, err = run(nested(max_depth + 1))
  local offset, message = fault(err)
  t.eq(status, 1)
  -- Each level is a 6-byte table head and a 9-byte key; the fault is at the
  -- start of the innermost body.
  t.eq(offset, 1 + max_depth * 15 + 6, "offset of the innermost body")
  t.truthy(message:find("deeper than max_depth (" .. max_depth, 1, true), message)
end)

-- --json: the stream as one JSON value, read as marshal.decode reads it.
require "vorlix"
local cjson = require "cjson"
cjson.decode_invalid_numbers(false)  -- NaN or Infinity written bare is an error

-- The deepest stream the decoder reads, and its JSON, written out here: it
-- nests deeper (three JSON levels a table) than the parser's Lua stack goes.
local DEEP = S.stream(S.nested(max_depth))
-- Its tables are numbered from `first` on.
local function deep_json(first)
  local out = {}
  for i = 1, max_depth - 1 do out[i] = '{"table":' .. first + i - 1 .. ',"pairs":[[1,' end
  out[max_depth] = '{"table":' .. first + max_depth - 1 .. ',"pairs":[]}' .. (']]}'):rep(max_depth - 1) .. "\n"
  return table.concat(out)
end

-- Runs --json on `bytes`; returns the exit status, whether the output
-- parses as JSON, the parsed value (or the parser's message), the output and
-- standard error.
local function json(bytes, args)
  local status, out, err = run(bytes, "--json " .. (args or ""))
  local ok, value = pcall(cjson.decode, out)
  return status, ok, value, out, err
end

t.case("--json writes each kind of entry as its JSON value", function()
  -- entry (hex or bytes), JSON text
  local rows = {
    {S["nil"](), "null"},
    {S.boolean(true), "true"},
    {S.boolean(false), "false"},
    {S.boolean(5), "true"},
    {ONE, "1"},
    {S.number(-1.5), "-1.5"},
    {S.number(0.1), "0.1"},
    {S.number(1 / 3), "0.3333333333333333"},
    {S.number(0), "0"},
    {S.number(negzero), '{"number":"-0"}'},
    {S.number(1 / zero), '{"number":"inf"}'},
    {S.number(-1 / zero), '{"number":"-inf"}'},
    {S.number(0 / zero), '{"number":"nan"}'},
    {"03 01 00 00 00 00 00 F0 FF", '{"number":"nan"}'},
    {S.number(2 ^ 53), "9007199254740992"},
    {S.number(-(2 ^ 53 + 2)), "-9007199254740994"},
    {S.number(1e20), "1e+20"},
    {S.number(4.9e-324), "4.94065645841247e-324"},
    {S.number(1.7976931348623157e308), "1.7976931348623157e+308"},
    {str(""), '""'},
    {str('\0\1\b\f\n\r\t\31 "\\/\127~'), '"\\u0000\\u0001\\u0008\\u000c\\n\\r\\t\\u001f \\"\\\\/\\u007f~"'},
    {str("caf\195\169 \226\130\172 \240\157\132\158"), '"caf\195\169 \226\130\172 \240\157\132\158"'},
    {str("\255"), '{"bytes_hex":"ff"}'},
    {str("a\192\128"), '{"bytes_hex":"61c080"}'},            -- an overlong form
    {str("\237\160\128"), '{"bytes_hex":"eda080"}'},         -- a surrogate
    {str("\244\144\128\128"), '{"bytes_hex":"f4908080"}'},   -- above U+10FFFF
    {str("\226\130"), '{"bytes_hex":"e282"}'},               -- cut short
    {str(("x"):rep(100)), '"' .. ("x"):rep(100) .. '"'},    -- no --full needed
    {tbl{}, '{"table":1,"pairs":[]}'},
    {tbl{ONE, TWO, str("k"), tbl{}, S.boolean(true), S["nil"]()},
     '{"table":1,"pairs":[[1,2],["k",{"table":2,"pairs":[]}],[true,null]]}'},
    {fn("return 1"), '{"function":1,"body_bytes":8,"chunk":{"kind":"source","loads_on":"every host"},"upvalues":[]}'},
    -- the decoder reads any kind but a reference as a function body
    {S.head(FUNCTION, S.HOOK, 0) .. u32(0), '{"function":1,"body_bytes":0,"chunk":{"kind":"empty","loads_on":"every host"},"upvalues":[]}'},
    {fn("", {ONE, ref(1, FUNCTION)}), '{"function":1,"body_bytes":0,"chunk":{"kind":"empty","loads_on":"every host"},"upvalues":[[1,{"ref":1}]]}'},
    {ref(0), '{"ref":0}'},
    {ref(4294967295, USERDATA), '{"ref":4294967295}'},
    {S.hook(fn("")), '{"hook":1,"type":"table","pairs":[[1,{"function":2,"body_bytes":0,'
      .. '"chunk":{"kind":"empty","loads_on":"every host"},"upvalues":[]}]]}'},
    {S.hook_record({}, USERDATA), '{"hook":1,"type":"userdata","pairs":[]}'},
    -- a userdata of any other kind, and a thread, decode as nil
    {S.head(USERDATA, S.VAL), "null"},
    {S.head(USERDATA, 0), "null"},
    {S.head(USERDATA, 255), "null"},
    {"08", "null"},
  }
  for _, r in ipairs(rows) do
    local entry = r[1]:find("^%x%x[ %x]*$") and t.unhex(r[1]) or r[1]
    local status, parsed, value, out, err = json(MAGIC .. entry)
    t.eq(out, r[2] .. "\n", t.hex(entry))
    t.truthy(parsed, "JSON for " .. t.hex(entry) .. ": " .. tostring(value))
    t.eq(err, "", "stderr of " .. t.hex(entry))
    t.eq(status, 0, "exit status of " .. t.hex(entry))
  end
end)

t.case("--json numbers read back as the doubles the stream holds", function()
  local numbers = {0.1, 1 / 3, -2.5e-310, 4.9e-324, 2 ^ 53 + 2, 1e17, 123456789.125, -1e300, 5e-324 * 3, 2 ^ -1022}
  local entries = {}
  for i, x in ipairs(numbers) do entries[#entries + 1] = S.number(i) .. S.number(x) end
  local status, _, value = json(S.stream(tbl(table.concat(entries))))
  t.eq(status, 0)
  for i, x in ipairs(numbers) do t.eq(value.pairs[i][2], x, "number " .. i) end
end)

t.case("--json numbers tables, functions and hooks as the decoder does", function()
  t.eq(select(4, json(SELF)), '{"table":1,"pairs":[["self",{"ref":1}]]}\n')
  local stream, c = closure_stream()
  t.eq(select(4, json(stream)), '{"table":1,"pairs":[["self",{"ref":1}],["f",{"function":2,"body_bytes":' .. c ..
    ',"chunk":' .. CHUNK_JSON .. ',"upvalues":[[1,{"ref":1}],[2,{"ref":2}]]}]]}\n')
  local status, _, value, out, err = json(hook_stream(2), "--constants 2")
  t.eq(status, 0, err)
  local pairs = value.pairs
  t.eq(value.table, 3)
  t.truthy(out:find('["u",{"hook":4,"type":"userdata","pairs":[[1,{"function":5,"body_bytes":8,'
    .. '"chunk":{"kind":"source","loads_on":"every host"},"upvalues":[]}]]}]', 1, true), out)
  t.eq(pairs[2][2].ref, 4)
  t.eq(pairs[3][2].hook, 6)
  t.eq(pairs[3][2].pairs[1][2].ref, 5)
  t.eq(pairs[4][2].ref, 6)
  t.eq(pairs[5][2].ref, 1)
end)

t.case("--json refuses malformed streams in the decoder's words and the cause, and writes nothing", function()
  local cut, head, stream = S.cut, S.head, S.stream
  -- stream (hex or bytes), offset, the decoder's message, the cause after it
  -- (as the tree view words it, where the tree view faults there too)
  local rows = {
    {"", 0, "bad header", "empty input (a stream begins with the marker byte 8E)"},
    {"7F 00", 0, "bad magic", "the first byte is 7F (a stream begins with 8E)"},
    {MAGIC, 1, "bad code", "truncated: the type tag needs 1 byte, the stream has 0 left"},
    {stream("\2"), 1, "bad code", "bad type tag 02 (a light userdata is never written)"},
    {stream("\9"), 1, "bad code", "bad type tag 09 (a stream holds the tags 00 to 08 but 02)"},
    {stream(cut(ONE, 1)), 2, "bad code", "truncated: the number needs 8 bytes, the stream has 7 left"},
    {stream(cut(str("abc"), 1)), 6, "bad code", "truncated: the string needs 3 bytes, the stream has 2 left"},
    {stream("\4", u32(4294967295)), 6, "bad code",
      "truncated: the string needs 4294967295 bytes, the stream has 0 left"},
    {stream(head(TABLE, 0)), 2, "bad encoded data",
      "bad entry kind 00 for a table (expected 01 REF, 02 VAL or 03 HOOK)"},
    {stream(head(TABLE, 4, 0)), 2, "bad encoded data",
      "bad entry kind 04 for a table (expected 01 REF, 02 VAL or 03 HOOK)"},
    {SELF:sub(1, 8), 7, "bad code", "truncated: the table body needs 15 bytes, the stream has 1 left"},
    {stream(cut(ref(1), 1)), 3, "bad code", "truncated: the reference index needs 4 bytes, the stream has 3 left"},
    {stream(cut(fn(""), 4)), 7, "bad code", "truncated: the upvalue table length needs 4 bytes, the stream has 0 left"},
    {stream(head(FUNCTION, S.VAL, 255)), 7, "bad code",
      "truncated: the function body needs 255 bytes, the stream has 0 left"},
    {stream(cut(S.hook_record({ONE}, USERDATA), 8)), 7, "bad code",
      "truncated: the hook record needs 9 bytes, the stream has 1 left"},
    {stream(tbl{str("")}), 12, "bad code",
      "sub-stream overrun: the type tag needs 1 byte, the table body (bytes 7..11) has 0 left"},
    {stream(head(TABLE, S.VAL, 6), str("self"), "\0"), 12, "bad code",
      "sub-stream overrun: the string needs 4 bytes, the table body (bytes 7..12) has 1 left"},
    {stream(fn("", {ONE, head(FUNCTION, S.VAL, 1)}), "\0"), 26, "bad code",
      "sub-stream overrun: the function body needs 1 byte, the upvalue table (bytes 11..25) has 0 left"},
    {stream(S.hook(tbl{str("")})), 27, "bad code",
      "sub-stream overrun: the type tag needs 1 byte, the table body (bytes 22..26) has 0 left"},
    {stream(S.nested(max_depth + 1)), 1 + max_depth * 15 + 6, "nesting too deep (more than " .. max_depth .. " levels)"},
  }
  for _, r in ipairs(rows) do
    local bytes = r[1]:find("^[ %x]*$") and t.unhex(r[1]) or r[1]
    local status, _, _, out, err = json(bytes)
    local offset, message = fault(err)
    local what = t.hex(bytes:sub(1, 40))
    t.eq(status, 1, "exit status of " .. what)
    t.eq(out, "", "output for " .. what)
    t.eq(offset, r[2], "offset for " .. what .. " (" .. err .. ")")
    t.eq(message, r[4] and r[3] .. ": " .. r[4] or r[3], "message for " .. what)
    local ok, decoded = pcall(marshal.decode, bytes)
    t.eq(ok, false, "the decoder refuses " .. what)
    t.eq(decoded, r[3], "the decoder's message for " .. what)
    -- A truncation or an overrun is worded as the tree view words it.
    if r[4] and r[4]:find("^[ts][ru][ub]") then
      local tree_status, _, tree_err = run(bytes)
      t.eq(tree_status, 1, "the tree view's status for " .. what)
      t.eq(select(2, fault(tree_err)), r[4], "the tree view's cause for " .. what)
    end
  end
  local status, _, _, out = json(DEEP)
  t.eq(status, 0, max_depth .. " nested tables")
  t.truthy(out == deep_json(1), "the JSON of the deepest stream")
end)

-- Function bodies are named by the header they begin with; a stream holds
-- the body as lua_dump wrote it, so these headers stand for dumps of other
-- builds (32-bit, big-endian, LuaJIT 2.0, stripped, FFI, without GC64).
t.case("a function body names its bytecode and the hosts that load it, in both views", function()
  local lua51 = "\27Lua\81\0"
  local PUC64 = "PUC Lua 5.1 built with that layout, a 64-bit build such as lua5.1 on amd64, not LuaJIT"
  local GC64 = "LuaJIT 2.1 in GC64 mode, such as Debian 12's luajit and OpenResty's on amd64"
  -- body, the tree view's words, the JSON "chunk" member but its "loads_on"
  local rows = {
    {lua51 .. "\1\4\8\4\8\0rest",
     "PUC Lua 5.1 bytecode, little-endian, int 4, size_t 8, Instruction 4, lua_Number 8, floating point; loads on "
       .. PUC64,
     '"kind":"lua51","format":0,"little_endian":true,"int":4,"size_t":8,"instruction":4,"number":8,"integral":false'},
    {lua51 .. "\1\4\4\4\8\0",
     "PUC Lua 5.1 bytecode, little-endian, int 4, size_t 4, Instruction 4, lua_Number 8, floating point; loads on "
       .. "PUC Lua 5.1 built with that layout, a 32-bit build such as lua5.1 on i386, not LuaJIT",
     '"kind":"lua51","format":0,"little_endian":true,"int":4,"size_t":4,"instruction":4,"number":8,"integral":false'},
    {lua51 .. "\0\4\8\4\8\0",
     "PUC Lua 5.1 bytecode, big-endian, int 4, size_t 8, Instruction 4, lua_Number 8, floating point; loads on "
       .. "PUC Lua 5.1 built with that layout, not LuaJIT",
     '"kind":"lua51","format":0,"little_endian":false,"int":4,"size_t":8,"instruction":4,"number":8,"integral":false'},
    {lua51 .. "\1\4\8\4\4\1",
     "PUC Lua 5.1 bytecode, little-endian, int 4, size_t 8, Instruction 4, lua_Number 4, integral; loads on "
       .. "PUC Lua 5.1 built with that layout, not LuaJIT",
     '"kind":"lua51","format":0,"little_endian":true,"int":4,"size_t":8,"instruction":4,"number":4,"integral":true'},
    {"\27Lua\81\1\1\4\8\4\8\0",
     "PUC Lua 5.1 bytecode, format 1, little-endian, int 4, size_t 8, Instruction 4, lua_Number 8, floating point; "
       .. "loads on none: format 1 is not the official 0",
     '"kind":"lua51","format":1,"little_endian":true,"int":4,"size_t":8,"instruction":4,"number":8,"integral":false'},
    {lua51 .. "\1\4", "PUC Lua 5.1 bytecode; loads on none: the header is cut short", '"kind":"lua51"'},
    {"\27Lua\82\0", "bytecode of another Lua version, version byte 0x52; loads on neither PUC Lua 5.1 nor LuaJIT",
     '"kind":"other-lua","version":82'},
    {"\27LJ\2\8\5=stdin",
     "LuaJIT 2.1 bytecode, format 2, little-endian, with debug information, FR2; loads on " .. GC64 .. ", not PUC Lua",
     '"kind":"luajit","version":2,"big_endian":false,"stripped":false,"ffi":false,"fr2":true,"flags":8'},
    {"\27LJ\2\14",
     "LuaJIT 2.1 bytecode, format 2, little-endian, stripped, FFI, FR2; loads on " .. GC64 .. ", with its FFI, "
       .. "not PUC Lua",
     '"kind":"luajit","version":2,"big_endian":false,"stripped":true,"ffi":true,"fr2":true,"flags":14'},
    {"\27LJ\2\3",
     "LuaJIT 2.1 bytecode, format 2, big-endian, stripped; loads on LuaJIT 2.1 without GC64 mode, not PUC Lua",
     '"kind":"luajit","version":2,"big_endian":true,"stripped":true,"ffi":false,"fr2":false,"flags":3'},
    {"\27LJ\1\2", "LuaJIT 2.0 bytecode, format 1, little-endian, stripped; loads on LuaJIT 2.0, not PUC Lua",
     '"kind":"luajit","version":1,"big_endian":false,"stripped":true,"ffi":false,"fr2":false,"flags":2'},
    {"\27LJ\2\144\1",
     "LuaJIT 2.1 bytecode, format 2, little-endian, with debug information, unknown flags 0x90; loads on no "
       .. "LuaJIT known: unknown flags",
     '"kind":"luajit","version":2,"big_endian":false,"stripped":false,"ffi":false,"fr2":false,"flags":144'},
    {"\27LJ\2\128", "LuaJIT bytecode; loads on none: the header is cut short", '"kind":"luajit"'},
    {"\27XY", "precompiled chunk of unknown format; loads on none known", '"kind":"unknown"'},
    {"return 1", "source text; loads on every host", '"kind":"source"'},
  }
  for _, r in ipairs(rows) do
    local stream = S.stream(fn(r[1]))
    local status, out, err = run(stream)
    t.eq(err, "", "stderr for " .. t.hex(r[1]))
    t.eq(status, 0, "exit status for " .. t.hex(r[1]))
    t.eq(out:match("\n     1  function VAL #1, body %d+ bytes %((.*)%)\n"), r[2], "tree view of " .. t.hex(r[1]))
    local json_status, parsed, value, json_out = json(stream)
    t.eq(json_status, 0, "--json status for " .. t.hex(r[1]))
    t.truthy(parsed, "--json output for " .. t.hex(r[1]) .. ": " .. json_out)
    t.eq(json_out:match('"chunk":{(.-),"loads_on"'), r[3], "--json chunk of " .. t.hex(r[1]))
    t.eq(value.chunk and value.chunk.loads_on, r[2]:match("; loads on (.*)$"), "--json loads_on of " .. t.hex(r[1]))
  end

  -- A body that the other kind of host wrote: the words that tell a user why
  -- marshal.decode refuses it here.
  local other = t.is_luajit and "lua5.1" or "luajit"
  local p = io.popen(other .. [[ -e 'io.write(string.dump(function() return 1 end))' 2>/dev/null]])
  local dumped = p:read("*a")
  p:close()
  if dumped ~= "" then
    local _, out = run(S.stream(fn(dumped)))
    local expect = t.is_luajit and "PUC Lua 5.1 bytecode, " or "LuaJIT 2.1 bytecode, "
    t.truthy(out:find("function VAL #1, body " .. #dumped .. " bytes (" .. expect, 1, true), out)
    t.truthy(out:find(t.is_luajit and "not LuaJIT)\n" or "not PUC Lua)\n", 1, true), out)
  end
end)

t.case("--json reads the value and leaves the bytes after it, as the decoder does", function()
  local status, parsed, _, out, err = json(SELF .. "\0\1")
  t.eq(status, 0)
  t.eq(out, '{"table":1,"pairs":[["self",{"ref":1}]]}\n')
  t.truthy(parsed)
  t.truthy(err:find(": offset 22: note: 2 bytes after the value, which marshal.decode does not read\n$"), err)
end)

-- The constants of the fuzz harness (fuzz/decode_fuzzer.cpp), for the seeds
-- whose first byte is odd.
local seed_constants = {{}, function() return 1 end, newproxy(true), "s", {1, 2}}

t.case("--json gives valid JSON for every stream the decoder reads, and refuses only what it refuses", function()
  -- The golden streams of the marshal and inspector tests, and the fuzz
  -- corpus's seeds, written by its own script into a scratch directory.
  local inputs = {}
  for _, file in ipairs({"marshal_test.lua", "inspect_test.lua"}) do
    local text = assert(io.open(file, "rb")):read("*a")
    for hex in text:gmatch('"(8E[%x ]*)"') do inputs[#inputs + 1] = "\0" .. t.unhex(hex) end
  end
  local dir = os.tmpname()
  os.remove(dir)
  local make_corpus = assert(loadfile("../fuzz/make_corpus.lua"))
  local real_print = print
  print = function() end  -- its summary line
  make_corpus(dir, "marshal_test.lua")
  print = real_print
  for name in lfs.dir(dir .. "/decode") do
    if name:find("^seed") then
      local path = dir .. "/decode/" .. name
      inputs[#inputs + 1] = assert(io.open(path, "rb")):read("*a")
      os.remove(path)
    end
  end
  for name in lfs.dir(dir .. "/roundtrip") do
    if name:find("^seed") then os.remove(dir .. "/roundtrip/" .. name) end
  end
  lfs.rmdir(dir .. "/decode")
  lfs.rmdir(dir .. "/roundtrip")
  lfs.rmdir(dir)
  t.truthy(#inputs > 300, "inputs: " .. #inputs)

  local read, refused = 0, 0
  for _, input in ipairs(inputs) do
    local with_constants = input:byte(1) % 2 == 1
    local stream = input:sub(2)
    local status, parsed, value, out, err = json(stream, with_constants and "--constants 5" or nil)
    local decoded, message = pcall(marshal.decode, stream, with_constants and seed_constants or nil)
    local what = t.hex(stream:sub(1, 40))
    if stream == DEEP then
      t.truthy(out == deep_json(with_constants and 6 or 1), "the JSON of the deepest stream")
    elseif status == 0 then
      read = read + 1
      t.truthy(parsed, "JSON for " .. what .. ": " .. tostring(value) .. "\n" .. out:sub(1, 200))
    else
      refused = refused + 1
      t.eq(status, 1, "exit status for " .. what)
      t.eq(out, "", "output for " .. what)
      t.eq(decoded, false, "the decoder refuses " .. what .. " too")
      local cause = select(2, fault(err))
      t.eq(cause and cause:sub(1, #message), message, "the decoder's message first for " .. what)
      t.truthy(cause == message or cause:sub(#message + 1, #message + 2) == ": ", "a cause after it for " .. what)
    end
    if decoded then t.eq(status, 0, "--json reads " .. what .. ", as the decoder does") end
  end
  t.truthy(read > 200 and refused > 10, "read " .. read .. ", refused " .. refused)
end)

t.case("usage and input errors exit with status 2", function()
  for _, args in ipairs({"--constants", "--constants -1", "--constants x", "--constants 4294967296",
      "--bogus", "a b"}) do
    local status = t.execute(t.quote(inspect) .. " " .. args)
    t.eq(status, 2, args)
  end
  local status, _, err = t.execute(t.quote(inspect) .. " /nonexistent/stream")
  t.truthy(err:find("cannot read /nonexistent/stream", 1, true), err)
  t.eq(status, 2)
end)

-- The libraries its ELF file names, read by readelf, which reads any
-- architecture's (ldd runs the file's own loader, which a host under an
-- emulator lacks). VORLIX_INSPECT_FILE names the file where VORLIX_INSPECT
-- is a wrapper that runs it. (Windows: the windows:exports test reads
-- vorlix-inspect.exe's imports.)
if not t.windows then t.case("the inspector links no Lua runtime", function()
  local file = os.getenv("VORLIX_INSPECT_FILE") or inspect
  local p = assert(io.popen(string.format("readelf -d '%s' 2>&1", file)))
  local needed = {}
  for name in p:read("*a"):gmatch("%(NEEDED%)[^%[]*%[([^%]]+)%]") do needed[#needed + 1] = name end
  p:close()
  local list = table.concat(needed, " ")
  t.truthy(list:find("libc.so", 1, true), list)
  t.truthy(not list:lower():find("lua", 1, true), list)
end) end

t.done()
