-- Benchmark contestants: marshal and the peers that this host can load.
--
-- Each entry has encode(value) -> string and decode(string) -> value, the
-- library functions themselves wherever their calling form allows, so that
-- no Lua wrapper adds to a call's cost.
local M = {}

require "vorlix"

M.marshal = {name = "marshal", label = "marshal", encode = marshal.encode, decode = marshal.decode}

-- The baseline, built beside vorlix.so as vorlix_floor: the least work of
-- any serializer on the Lua C API, for the reference-free data sets. The
-- shared measuring stick (../shared/floor/floor.c, which also sets the
-- global `floor`) where the build found it, else bench/floor.c.
local floor = require "vorlix_floor"
M.floor = {name = "floor", label = "floor", encode = floor.walk, decode = floor.read}
if rawget(_G, "floor") == floor then
  M.floor.source = "the shared floor (../shared/floor/floor.c)"
  -- Its walk recurses with two stack slots a level and does not look at
  -- what lua_checkstack answers: past the 8000 slots that Lua grants a C
  -- function, it would push beyond its stack. The deepest linked list it
  -- walks inside them (a level takes its key and value: 1 + 2 * (d - 1) +
  -- 4 <= 8000) is its limit, not probed.
  M.floor.depth_limit = 3998
else
  M.floor.source = "bench/floor.c (the shared floor was not beside the source directory)"
end

local function load(module)
  local ok, lib = pcall(require, module)
  if ok then return lib end
  return nil
end

-- The peers in the order of the report, with the reason when one is missing.
M.peers = {}
M.missing = {}

local function add(name, label, make)
  local entry = make()
  if entry then
    entry.name, entry.label = name, label
    M.peers[#M.peers + 1] = entry
    M[name] = entry
  else
    M.missing[#M.missing + 1] = name
  end
end

add("cjson", "lua-cjson", function()
  local cjson = load "cjson"
  if not cjson then return nil end
  -- The defaults: 14 significant digits, nesting up to 1000 levels.
  return {encode = cjson.encode, decode = cjson.decode}
end)

add("mpack", "lua-mpack", function()
  local mpack = load "mpack"
  if not mpack then return nil end
  return {encode = mpack.pack, decode = mpack.unpack}
end)

add("MessagePack", "lua-MessagePack", function()
  local mp = load "MessagePack"
  if not mp then return nil end
  return {encode = mp.pack, decode = mp.unpack}
end)

-- Built by scripts/bench-deps.sh (make bench runs it) into the build
-- directory, where there is a way to its C file.
add("cmsgpack", "lua-cmsgpack", function()
  local cmsgpack = load "cmsgpack"
  if not cmsgpack then return nil end
  return {encode = cmsgpack.pack, decode = cmsgpack.unpack, version = cmsgpack._VERSION}
end)

if type(jit) == "table" then  -- LuaJIT's own library
  add("string.buffer", "string.buffer", function()
    local buffer = load "string.buffer"
    if not buffer then return nil end
    return {encode = buffer.encode, decode = buffer.decode}
  end)
end

-- marshal first, the floor where it applies, then the peers that can carry
-- the data set and are loaded.
function M.for_set(set)
  local list = {M.marshal}
  if set.floor then list[2] = M.floor end
  for _, name in ipairs(set.peers) do
    if M[name] then list[#list + 1] = M[name] end
  end
  return list
end

return M
