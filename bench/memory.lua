-- Peak C heap of one call per data set and serializer, under PUC Lua 5.1 with
-- bench/heapmeter.c preloaded (make bench-memory builds and runs it):
--   LD_PRELOAD=BUILD/heapmeter.so LUA_CPATH='BUILD/?.so;;' lua5.1 bench/memory.lua
--
-- One call on the first variant of each data set. The collector is stopped
-- for the call, so a figure is every byte the call allocated and had not
-- freed itself at its peak: its result, its scratch buffers and tables, and
-- its garbage (a serializer that frees its scratch memory at once is not
-- charged for it twice). The originals are collected before decoding, as in
-- bench.lua. "held after" is what stays allocated once the call returns:
-- the stream, or the decoded value (with any uncollected garbage). A
-- serializer that keeps a buffer between calls (lua-cjson keeps its encode
-- buffer) is not charged for it.
local script_dir = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
package.path = script_dir .. "/?.lua;" .. package.path

local workloads = require "workloads"
local serializers = require "serializers"

local ok, meter = pcall(require, "heapmeter")
if not ok or not meter.active() then
  error("memory.lua: run it with heapmeter.so in LD_PRELOAD and on LUA_CPATH (make bench-memory)", 0)
end
if type(jit) == "table" then
  error("memory.lua: LuaJIT's allocator bypasses malloc; run it under lua5.1", 0)
end

local function measure(fn, input)
  collectgarbage("collect")
  collectgarbage("stop")
  meter.start()
  local result = fn(input)
  local peak, held = meter.read()
  collectgarbage("restart")
  return result, peak, held
end

local function kib(n) return ("%.1f"):format(n / 1024) end

print("Peak C heap of one call (KiB, malloc_usable_size bytes, collector stopped for the call).")
print()
print("| data set | serializer | stream KiB | encode peak | encode held after | decode peak | decode held after (the value) | encode peak / stream | decode peak / value |")
print("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
for _, set in ipairs(workloads.sets) do
  for _, s in ipairs(serializers.for_set(set)) do
    local data = workloads.build(set, false)[1]
    local stream, enc_peak, enc_held = measure(s.encode, data)
    data = nil
    local value, dec_peak, dec_held = measure(s.decode, stream)
    value = nil
    print(("| %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f |"):format(set.title, s.label, kib(#stream),
      kib(enc_peak), kib(enc_held), kib(dec_peak), kib(dec_held), enc_peak / #stream, dec_peak / dec_held))
  end
  local data = workloads.build(set, false)[1]
  local _, clone_peak, clone_held = measure(marshal.clone, data)
  print(("| %s | marshal.clone (peak, held after) | - | %s | %s | - | - | - | - |"):format(set.title,
    kib(clone_peak), kib(clone_held)))
end
