-- Stream builder for the tests, the inspector's tests, the fuzz corpus and
-- the stress tests: marshal streams written piece by piece, without the
-- encoder, so that a test can say which stream it means (well-formed or not)
-- and check what the decoder and the inspector make of it.
--
-- Entries are byte strings; a stream is S.stream(entry). Lists of entries
-- (table bodies, upvalue tables, hook records) are given as arrays of
-- entries, key and value in turn, or as a byte string taken as it stands.
-- The raw pieces (u32, f64, head, cut) build what no encoder writes: a
-- length field that lies, a kind byte of the wrong type, an entry cut short.
local S = {}

S.MAGIC = "\142"

-- Type tags (Lua 5.1's type numbers) and entry kinds.
S.NIL, S.BOOLEAN, S.LIGHTUSERDATA, S.NUMBER, S.STRING = 0, 1, 2, 3, 4
S.TABLE, S.FUNCTION, S.USERDATA, S.THREAD = 5, 6, 7, 8
S.REF, S.VAL, S.HOOK = 1, 2, 3

-- An unsigned 32-bit field, little-endian.
function S.u32(n)
  assert(n >= 0 and n < 2 ^ 32 and n % 1 == 0, "u32 out of range")
  return string.char(n % 256, math.floor(n / 256) % 256, math.floor(n / 65536) % 256,
    math.floor(n / 16777216) % 256)
end

-- An IEEE 754 double, little-endian; a NaN is written as 7FF8000000000000.
function S.f64(x)
  local sign = 0
  if x < 0 or (x == 0 and 1 / x < 0) then sign, x = 128, -x end
  local exponent, mantissa  -- biased exponent, 52-bit mantissa as a whole number
  if x ~= x then
    sign, exponent, mantissa = 0, 2047, 2 ^ 51
  elseif x == math.huge then
    exponent, mantissa = 2047, 0
  elseif x == 0 then
    exponent, mantissa = 0, 0
  else
    local fraction, e = math.frexp(x)  -- x = fraction * 2^e, 0.5 <= fraction < 1
    if e + 1022 <= 0 then  -- subnormal: x / 2^-1074, in two exact steps
      exponent, mantissa = 0, x * 2 ^ 1022 * 2 ^ 52
    else
      exponent, mantissa = e + 1022, (fraction * 2 - 1) * 2 ^ 52
    end
  end
  local bytes = {}
  for i = 1, 6 do
    bytes[i] = mantissa % 256
    mantissa = (mantissa - bytes[i]) / 256
  end
  bytes[7] = mantissa + exponent % 16 * 16
  bytes[8] = sign + math.floor(exponent / 16)
  return string.char(unpack(bytes))
end

-- A type tag and entry kind, then a length or index field when n is given.
function S.head(tag, kind, n)
  return string.char(tag, kind) .. (n and S.u32(n) or "")
end

-- s without its last n bytes: an entry or stream cut short.
function S.cut(s, n)
  return s:sub(1, #s - n)
end

function S.stream(...)
  return S.MAGIC .. table.concat({...})
end

local function body(entries)
  if type(entries) == "string" then return entries end
  return table.concat(entries)
end

S["nil"] = function() return "\0" end

-- b true or false, or the byte itself (any non-zero byte reads as true).
function S.boolean(b)
  if type(b) == "number" then return string.char(S.BOOLEAN, b) end
  return string.char(S.BOOLEAN, b and 1 or 0)
end

function S.number(x) return string.char(S.NUMBER) .. S.f64(x) end

function S.string(s) return string.char(S.STRING) .. S.u32(#s) .. s end

-- The entry of a nil, boolean, number or string.
function S.value(v)
  local t = type(v)
  if t == "nil" then return S["nil"]() end
  if t == "boolean" then return S.boolean(v) end
  if t == "number" then return S.number(v) end
  if t == "string" then return S.string(v) end
  error("stream: no plain entry for a " .. t)
end

-- A table VAL entry: its pairs, key and value in turn.
function S.table(pairs)
  local b = body(pairs)
  return S.head(S.TABLE, S.VAL, #b) .. b
end

-- A REF entry to index n, a table's unless tag says otherwise.
function S.ref(n, tag)
  return S.head(tag or S.TABLE, S.REF, n)
end

-- A function VAL entry: the chunk (lua_dump output or source text) and the
-- upvalue pairs (number i, value), none when upvalues is nil.
function S.fn(chunk, upvalues)
  local u = body(upvalues or "")
  return S.head(S.FUNCTION, S.VAL, #chunk) .. chunk .. S.u32(#u) .. u
end

-- A HOOK entry, a table's unless tag says otherwise: the record is the pair
-- (1, restore), with restore a function entry (or any entry, to see what
-- the decoder makes of it).
function S.hook(restore, tag)
  return S.hook_record({S.number(1), restore}, tag)
end

-- A HOOK entry with a record of any shape.
function S.hook_record(record, tag)
  local r = body(record)
  return S.head(tag or S.TABLE, S.HOOK, #r) .. r
end

-- n tables, each the value of key 1 in the one around it, the innermost
-- empty; built in one pass (nesting by concatenation would copy the inner
-- bodies once per level).
function S.nested(n)
  local key = S.number(1)
  local level = #S.head(S.TABLE, S.VAL, 0) + #key
  local pieces = {}
  for i = 1, n do
    pieces[#pieces + 1] = S.head(S.TABLE, S.VAL, (n - i) * level)
    if i < n then pieces[#pieces + 1] = key end
  end
  return table.concat(pieces)
end

return S
