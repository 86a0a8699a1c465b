-- Profile summary: reads `callgrind_annotate --tree=calling --inclusive=yes`
-- output of one marshal call profile and prints where its instructions go,
-- by the operations that an optimisation of the serializer would target.
--   callgrind_annotate --tree=calling --inclusive=yes --threshold=100 F | lua5.1 bench/profile_summary.lua
--
-- A bucket is the inclusive cost of the calls to one function (from any
-- caller, or from the callers named), so buckets may nest: the memcpy of
-- buffer_grow's realloc is in "buffer growth" and not again under memcpy.

-- calls[caller][callee] = inclusive Ir of the caller's calls to it.
local calls, total = {}, nil
local current

local function short(name)
  name = name:gsub("^%S-:", "", 1)          -- file: prefix (or ???:)
  name = name:gsub("%s*%[.*%]%s*$", "")      -- [object] suffix
  name = name:gsub("%(anonymous namespace%)::", "")
  name = name:gsub("%(.*$", "")              -- parameter list
  name = name:gsub("'%d+$", "")              -- recursion level
  return name
end

for line in io.lines() do
  local cost, mark, rest = line:match("^%s*([%d,]+) %(%s*[%d.]+%%%)%s+([*>]?)%s*(.*)$")
  if cost then
    cost = tonumber((cost:gsub(",", "")))
    if rest:find("PROGRAM TOTALS", 1, true) then
      total = cost
    elseif mark == "*" then
      current = short(rest)
      calls[current] = calls[current] or {}
    elseif mark == ">" and current then
      local callee = short((rest:gsub("%s*%([%d,]+x%)", "")))
      local row = calls[current]
      row[callee] = (row[callee] or 0) + cost
    end
  elseif line == "" then
    current = nil
  end
end
if not total then error("profile_summary: no PROGRAM TOTALS line in the input") end

-- The cost of calls to `callee`, from the callers that pass `from` (all if nil).
local function cost_of(callee, from)
  local sum = 0
  for caller, row in pairs(calls) do
    if caller ~= callee and row[callee] and (not from or from[caller]) then sum = sum + row[callee] end
  end
  return sum
end

local function set(...)
  local s = {}
  for _, v in ipairs({...}) do s[v] = true end
  return s
end

local encoder_code = set("encode_value", "encode_pairs", "encode_table_body", "encode_function",
  "encode_hooked", "encode_walk", "put_reference", "number_value", "put_kind", "put_byte",
  "open_piece", "close_length", "encode_entry", "encode_object", "encode_stream", "marshal_encode",
  "marshal_clone")
local decoder_code = set("decode_value", "decode_pairs", "decode_function", "decode_hooked",
  "decode_stream", "enter", "push_reference", "store_reference", "take", "take_window",
  "marshal_decode", "marshal_clone")
local marshal_code = {}
for k in pairs(encoder_code) do marshal_code[k] = true end
for k in pairs(decoder_code) do marshal_code[k] = true end

local function sum_of(names, from)
  local n = 0
  for _, name in ipairs(names) do n = n + cost_of(name, from) end
  return n
end

local buckets = {
  {"reference lookups (lua_rawget of the reference table)", cost_of("lua_rawget", encoder_code)},
  {"numbering (lua_rawset into the reference table)", cost_of("lua_rawset", encoder_code)},
  {"decoder's reference stores (lua_rawseti)", cost_of("lua_rawseti", decoder_code)},
  {"encoder's upvalue tables (lua_rawseti)", cost_of("lua_rawseti", encoder_code)},
  {"decoder's reference reads (lua_rawgeti)", cost_of("lua_rawgeti", decoder_code)},
  {"__persist lookups (luaL_getmetafield)", cost_of("luaL_getmetafield", marshal_code)},
  {"traversal (lua_next)", cost_of("lua_next", marshal_code)},
  {"reading values (lua_type, lua_tolstring, lua_tonumber, lua_toboolean)",
   sum_of({"lua_type", "lua_tolstring", "lua_tonumber", "lua_toboolean"}, marshal_code)},
  {"stack shuffling (lua_pushvalue, lua_settop, lua_gettop, lua_insert, lua_replace, lua_checkstack)",
   sum_of({"lua_pushvalue", "lua_settop", "lua_gettop", "lua_insert", "lua_replace", "lua_checkstack"},
          marshal_code)},
  {"buffer blocks: free (buffer_free)", cost_of("buffer_free")},
  {"buffer growth (buffer_reserve)", cost_of("buffer_reserve")},
  {"memcpy from marshal's own code (buffer_write: string bytes, small fields)",
   cost_of("__memcpy_avx_unaligned_erms", marshal_code)},
  {"result string (lua_pushlstring in encode_walk)", cost_of("lua_pushlstring", set("encode_walk"))},
  {"strings pushed by the decoder (lua_pushlstring)", cost_of("lua_pushlstring", decoder_code)},
  {"numbers, booleans, nil pushed (lua_pushnumber, lua_pushboolean, lua_pushnil)",
   sum_of({"lua_pushnumber", "lua_pushboolean", "lua_pushnil"}, marshal_code)},
  {"new tables (lua_createtable)", cost_of("lua_createtable", marshal_code)},
  {"filling tables (lua_settable, lua_rawset in the decoder)",
   sum_of({"lua_settable", "lua_rawset"}, decoder_code)},
  {"the protected walk (lua_pcall, lua_pushcclosure)", 0},
  {"function bodies (lua_dump, lua_load)", sum_of({"lua_dump", "lua_load"}, marshal_code)},
  {"function details (lua_getinfo, lua_getupvalue, lua_setupvalue)",
   sum_of({"lua_getinfo", "lua_getupvalue", "lua_setupvalue"}, marshal_code)},
}
-- The protected call's own cost, without the walk it runs.
do
  local pcall_cost = cost_of("lua_pcall", set("encode_stream"))
  local walk = cost_of("encode_walk")
  buckets[19][2] = math.max(0, pcall_cost - walk) + cost_of("lua_pushcclosure", set("encode_stream"))
end

local listed = 0
table.sort(buckets, function(a, b) return a[2] > b[2] end)
print(("%14s  %5s  %s"):format("Ir", "share", "operation"))
for _, b in ipairs(buckets) do
  if b[2] > 0 then
    print(("%14d  %4.1f%%  %s"):format(b[2], 100 * b[2] / total, b[1]))
    listed = listed + b[2]
  end
end
print(("%14d  %4.1f%%  %s"):format(total - listed, 100 * (total - listed) / total,
  "the rest: marshal's own code (tag switch, buffer_write's inline copies), Lua API entry costs"))
print(("%14d  100%%   total"):format(total))

-- Costs inside the operations above, from every caller: how much of them is
-- Lua's table growth, its collector and its string interning.
print()
print("of which, from any caller:")
for _, b in ipairs({
  {"table growth (resize: rebuilt tables and the reference table)", cost_of("resize")},
  {"garbage collector steps (luaC_step)", cost_of("luaC_step")},
  {"string interning (luaS_newlstr)", cost_of("luaS_newlstr")},
  {"C heap (malloc, realloc, free)", cost_of("malloc") + cost_of("realloc") + cost_of("free")},
}) do
  print(("%14d  %4.1f%%  %s"):format(b[2], 100 * b[2] / total, b[1]))
end
