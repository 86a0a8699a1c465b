-- Benchmark driver. Two parts:
--
-- * Against the floor, per process (bench/pairs.lua, bench/worker.lua): on
--   the reference-free data sets, marshal and every peer each in a process
--   of its own beside one of the floor (bench/floor.c: the least work of
--   any serializer on the Lua C API), the two taking samples in strict
--   turns; a figure is the median of the pairs' floor time / serializer
--   time. The head of bench/pairs.lua has the method and the rule that sets
--   disturbed pairs aside. lua-cmsgpack, where scripts/bench-deps.sh could
--   build it, is timed against marshal in the same way instead: its figure
--   is lua-cmsgpack time / marshal time.
-- * In one process: marshal.encode, decode and clone beside lua-cjson,
--   lua-mpack, lua-MessagePack, lua-cmsgpack and (under LuaJIT)
--   string.buffer, as MB/s and ratios, and the linked lists by depth.
--
--   lua5.1|luajit bench/bench.lua [--quick] [--part per-process|in-process]
--       [--only SET,SET] [--pairs N] [--warmup N] [--rounds N]
--   lua5.1|luajit bench/bench.lua --profile SET:PHASE [--with NAME] [--calls N]
--
-- --pairs: pairs of samples counted per pair of processes in the
-- per-process part (7; three pairs of processes a figure), after --warmup
-- others (2), for every data set (without them the million records take
-- 3 after 1, in one pair of processes); --rounds: rounds of the in-process
-- part (11). --only: the data sets by name (workloads.lua; list4000 and
-- the like: a linked list that deep, up to marshal's depth limit).
-- vorlix.so, vorlix_floor.so and vorlix_clock.so must be on package.cpath
-- (make bench sets LUA_CPATH to the build directory, where the build puts
-- them).
--
-- Method of the per-process part
--
-- * The data sets: 100k non-integral doubles in an array; 10k records in
--   an array; 20k distinct records, one at a time (a sample is 20000 calls,
--   one on each); 500 distinct 64 KiB strings in an array; a config of
--   depth 6 and fan-out 3 (364 tables, string and integer keys); a 2000-deep
--   linked list. Then data that no one here made, read at run time (a data
--   set whose file is not there is reported as skipped): the machine's
--   package index (/var/lib/dpkg/status, one table of string fields a
--   package, in an array), a JSON document that Debian's iso-codes ships,
--   decoded by lua-cjson, a tree of small tables parsed from XKB's
--   configuration registry (xkb-data's evdev.xml: an element a table of
--   one to three keys), the word counts of Perl's perldiag.pod ({word,
--   count} pairs in an array) and a second JSON document of iso-codes, of
--   5,000 small objects (iso_3166-2.json); one 1 KiB string (20000 calls
--   a sample) and 20k distinct ones, one 16 KiB string (2000 calls) and
--   2000 distinct ones, a 1, 4 and 16 MiB string made afresh before each
--   call (a sample is one call), and one of each encoded again and again
--   (64, 16 and 4 calls a sample); 1k,
--   100k and 1M records in an array; linked lists 100 and 1000 deep, and
--   from 4000 by doubling up to marshal's depth limit (probed: the deepest
--   list that it encodes and decodes) and at it. Every round trip is
--   checked in this process first (a peer that raises an error on one is
--   reported and not timed).
-- * A worker builds its data set (for decode it makes the streams and drops
--   the originals), then times one sample per "go": a full collection
--   first, untimed, so that no earlier result is alive; then the calls,
--   each result dropped; the collector runs as usual within the sample.
--   The files that data sets read are copied once when the part starts,
--   and every worker reads the copy.
--   Time is CPU time (user and system, so page faults count); the worker
--   also reports its wall time and its minor page faults.
--
-- Method of the in-process part
--
-- * Every round trip is checked for structural equality (values, shape,
--   sharing, cycles, functions) before anything is timed; a difference
--   raises an error and the run fails. --quick does this on small data
--   sets and times one round: the smoke test in CTest.
-- * Time is CPU time (os.clock). A sample is one call for a large data set
--   (one variant) or one call on each of a data set's variants for a small
--   one; its figure is MB/s (10^6 bytes) of marshal's own stream size per
--   CPU second, so every serializer of a data set is credited with the same
--   bytes, and a ratio of two figures is the inverse ratio of their times.
-- * Each round builds the data set afresh, then times marshal's clone and
--   its encode-then-decode, then every serializer's encode, while the
--   originals are alive, then drops the originals, collects them, and times
--   every decode. Clone and encode-then-decode come first so that no stream
--   of marshal's is alive while they run: an encode whose result string
--   still exists gets it back interned, without making it. Lua interns
--   strings: a decoder that meets a string which
--   still exists only looks it up (hash and compare) instead of allocating
--   and copying it, which would flatter decoding, above all of the 64 KiB
--   blobs. With the originals collected, every string a decoder pushes is
--   made for real. Within a sample every variant has strings of its own, so
--   no call meets strings that an earlier call of the sample made.
--   Clone and encode-then-decode are timed under the same conditions (the
--   originals alive, as clone needs them), so their ratio is fair.
-- * A full collection runs before every sample and is not counted; the
--   collector runs as usual within a sample, so a serializer pays for the
--   garbage it makes while it works. A large data set's sample is one call,
--   so it too runs right after a full collection, with no earlier result of
--   its serializer alive.
-- * The floor is timed as one more serializer, in the same rounds and
--   process, for the linked lists by depth (their time per level shows what
--   depth costs). A large data set's figure here depends on what the other
--   serializers did to the C heap before it: the per-process part is the
--   one to compare with the floor.
-- * Within a round the serializers take turns in an order that rotates from
--   round to round, so that a drift of the machine's speed spreads over all
--   of them. Figures are the medians over the rounds.
local script_dir = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
package.path = script_dir .. "/?.lua;" .. package.path

local workloads = require "workloads"
local serializers = require "serializers"
local check = require "check"

local clock = os.clock

local options = {quick = false, rounds = nil, only = nil, profile = nil, with = "marshal", calls = nil,
                 part = nil, pairs = nil, warmup = nil}
do
  local i = 1
  while arg and arg[i] do
    local a = arg[i]
    if a == "--quick" then
      options.quick = true
    elseif a == "--rounds" then
      i = i + 1
      options.rounds = tonumber(arg[i])
    elseif a == "--pairs" then
      i = i + 1
      options.pairs = tonumber(arg[i])
    elseif a == "--warmup" then
      i = i + 1
      options.warmup = tonumber(arg[i])
    elseif a == "--part" then
      i = i + 1
      options.part = arg[i]
      if options.part ~= "per-process" and options.part ~= "in-process" then
        error("bench: --part takes per-process or in-process", 0)
      end
    elseif a == "--only" then
      i = i + 1
      options.only = {}
      for name in arg[i]:gmatch("[^,]+") do options.only[name] = true end
    elseif a == "--profile" then
      i = i + 1
      options.profile = arg[i]
    elseif a == "--with" then
      i = i + 1
      options.with = arg[i]
    elseif a == "--calls" then
      i = i + 1
      options.calls = tonumber(arg[i])
    else
      error("bench: unknown argument " .. a .. " (see the head of bench.lua)")
    end
    i = i + 1
  end
end

local host = type(jit) == "table" and jit.version or _VERSION
local luajit = type(jit) == "table"

-- Targets for marshal, as ratios of its figures to lua-cjson's (PUC Lua 5.1).
local cjson_targets = {
  doubles = {8, 3.5}, records = {1.6, 1.1}, record = {1.3, 1.4}, blobs = {10, 24}, config = {2.5, 1.2},
}

local list_cjson_target = {depth = 100, most = 1.5}

local function median(list)
  local sorted = {}
  for i, v in ipairs(list) do sorted[i] = v end
  table.sort(sorted)
  local n = #sorted
  if n % 2 == 1 then return sorted[(n + 1) / 2] end
  return (sorted[n / 2] + sorted[n / 2 + 1]) / 2
end

-- The timed samples. Each returns the CPU seconds of its loop; the result
-- of the last call is returned too, so that no call's work can be dropped.

local function time_encode(encode, inputs, outputs)
  collectgarbage("collect")
  local start = clock()
  for i = 1, #inputs do outputs[i] = encode(inputs[i]) end
  return clock() - start
end

local function time_decode(decode, streams)
  collectgarbage("collect")
  local sink
  local start = clock()
  for i = 1, #streams do sink = decode(streams[i]) end
  return clock() - start, sink
end

local function time_roundtrip(encode, decode, inputs)
  collectgarbage("collect")
  local sink
  local start = clock()
  for i = 1, #inputs do sink = decode(encode(inputs[i])) end
  return clock() - start, sink
end

-- Encodes every variant with every serializer, decodes it back and compares.
-- Returns the byte counts of each serializer's streams over all variants.
local function check_set(set, list)
  local data = workloads.build(set, options.quick)
  local bytes = {}
  for _, s in ipairs(list) do
    local total = 0
    for v = 1, #data do
      local stream = s.encode(data[v])
      total = total + #stream
      local diff = check.difference(data[v], s.decode(stream))
      if diff then error(("%s: %s round trip, variant %d: %s"):format(set.name, s.label, v, diff), 0) end
    end
    bytes[s.name] = total
  end
  for v = 1, #data do
    local diff = check.difference(data[v], marshal.clone(data[v]))
    if diff then error(("%s: marshal.clone, variant %d: %s"):format(set.name, v, diff), 0) end
  end
  return bytes, #data
end

local function run_set(set, rounds)
  local list = {}
  for _, s in ipairs(serializers.for_set(set)) do
    if s.name ~= "floor" or set.depth then list[#list + 1] = s end  -- the floor for the lists by depth
  end
  local bytes, variants = check_set(set, list)
  local times = {clone = {}, roundtrip = {}}
  for _, s in ipairs(list) do times[s.name] = {encode = {}, decode = {}} end

  for round = 1, rounds do
    local order = {}
    for i = 1, #list do order[i] = list[(i + round - 2) % #list + 1] end

    local data = workloads.build(set, options.quick)
    local m = serializers.marshal
    if round % 2 == 1 then
      table.insert(times.clone, (time_decode(marshal.clone, data)))
      table.insert(times.roundtrip, (time_roundtrip(m.encode, m.decode, data)))
    else
      table.insert(times.roundtrip, (time_roundtrip(m.encode, m.decode, data)))
      table.insert(times.clone, (time_decode(marshal.clone, data)))
    end
    local streams = {}
    for _, s in ipairs(order) do
      local out = {}
      table.insert(times[s.name].encode, time_encode(s.encode, data, out))
      streams[s.name] = out
    end

    data = nil  -- the originals go before anything is decoded
    collectgarbage("collect")
    for _, s in ipairs(order) do
      table.insert(times[s.name].decode, (time_decode(s.decode, streams[s.name])))
    end
  end

  local result = {set = set, list = list, bytes = bytes, variants = variants, mbs = {}, us = {}}
  local size = bytes.marshal
  local function mbs(seconds) return seconds > 0 and size / seconds / 1e6 or math.huge end
  for _, s in ipairs(list) do
    local encode, decode = median(times[s.name].encode), median(times[s.name].decode)
    result.mbs[s.name] = {encode = mbs(encode), decode = mbs(decode)}
    result.us[s.name] = {encode = encode / variants * 1e6, decode = decode / variants * 1e6}
  end
  result.clone = mbs(median(times.clone))
  result.roundtrip = mbs(median(times.roundtrip))
  result.call_us = median(times.marshal.encode) / variants * 1e6
  result.decode_call_us = median(times.marshal.decode) / variants * 1e6
  return result
end

-- Printing.

local function fmt_mbs(x)
  if x == nil then return "-" end
  if x >= 100 then return ("%.0f"):format(x) end
  if x >= 10 then return ("%.1f"):format(x) end
  return ("%.2f"):format(x)
end

local function pair(p)
  if not p then return "-" end
  return fmt_mbs(p.encode) .. " / " .. fmt_mbs(p.decode)
end

local function ratio(r, peer)
  local a, b = r.mbs.marshal, r.mbs[peer]
  if not b then return "-" end
  return ("%.2f / %.2f"):format(a.encode / b.encode, a.decode / b.decode)
end

local peer_columns = {
  {name = "floor", label = "floor"},
  {name = "cjson", label = "lua-cjson"},
  {name = "mpack", label = "lua-mpack"},
  {name = "MessagePack", label = "lua-MessagePack"},
}
if luajit then peer_columns[#peer_columns + 1] = {name = "string.buffer", label = "string.buffer"} end
peer_columns[#peer_columns + 1] = {name = "cmsgpack", label = "lua-cmsgpack"}

local function row(cells) print("| " .. table.concat(cells, " | ") .. " |") end

local function rule_for(head)
  local rule = {}
  for i = 1, #head do rule[i] = i == 1 and "---" or "---:" end
  return rule
end

-- floor time / marshal time of the medians; "-" without a floor figure.
local function floor_ratio(r, phase)
  local f = r.us.floor
  if not f then return nil end
  return f[phase] / r.us.marshal[phase]
end

-- The linked lists by depth: what each level costs as the list deepens.
local function report_depth(results)
  local lists = {}
  for _, r in ipairs(results) do
    if r.set.depth then lists[#lists + 1] = r end
  end
  if #lists == 0 then return end
  print()
  print("Linked lists by depth: encode time per call and per level (us, medians), against the")
  print(("floor and lua-cjson (target: marshal / lua-cjson <= %.1f at depth %d)."):format(
    list_cjson_target.most, list_cjson_target.depth))
  print()
  local head = {"depth", "marshal us per call, encode / decode", "marshal us per level, encode",
                "floor us per level, encode", "floor / marshal, encode / decode", "lua-cjson us per call, encode",
                "marshal / lua-cjson, encode time", "stream bytes per call"}
  row(head)
  row(rule_for(head))
  for _, r in ipairs(lists) do
    local n, m, f, c = r.set.depth, r.us.marshal, r.us.floor, r.us.cjson
    local size = r.bytes.marshal / r.variants
    row({tostring(n), ("%.1f / %.1f"):format(m.encode, m.decode), ("%.3f"):format(m.encode / n),
         f and ("%.3f"):format(f.encode / n) or "-",
         f and ("%.2f / %.2f"):format(floor_ratio(r, "encode"), floor_ratio(r, "decode")) or "-",
         c and ("%.1f"):format(c.encode) or "-", c and ("%.2f"):format(m.encode / c.encode) or "-",
         ("%.0f"):format(size)})
  end
end

local function report(results)
  print()
  print(("### %s%s"):format(host, options.quick and " (quick sizes: figures mean nothing)" or ""))
  print()
  print("Throughput, encode / decode: MB/s (10^6 bytes) of marshal's stream size per CPU second, medians.")
  print()
  local head = {"data set", "marshal bytes per call", "marshal", "marshal clone", "marshal encode+decode"}
  for _, p in ipairs(peer_columns) do head[#head + 1] = p.label end
  row(head)
  local rule = {}
  for i = 1, #head do rule[i] = i == 1 and "---" or "---:" end
  row(rule)
  for _, r in ipairs(results) do
    local cells = {r.set.title, ("%.0f"):format(r.bytes.marshal / r.variants), pair(r.mbs.marshal),
                   fmt_mbs(r.clone), fmt_mbs(r.roundtrip)}
    for _, p in ipairs(peer_columns) do cells[#cells + 1] = pair(r.mbs[p.name]) end
    row(cells)
  end

  print()
  print("marshal's figures divided by each peer's (above 1: marshal is faster), encode / decode;")
  print("clone's figure divided by encode+decode's.")
  print()
  head = {"data set"}
  for i = 2, #peer_columns do head[#head + 1] = "vs " .. peer_columns[i].label end
  if not luajit then head[#head + 1] = "target vs lua-cjson" end
  head[#head + 1] = "clone vs encode+decode"
  row(head)
  rule = {}
  for i = 1, #head do rule[i] = i == 1 and "---" or "---:" end
  row(rule)
  for _, r in ipairs(results) do
    local cells = {r.set.title}
    for i = 2, #peer_columns do cells[#cells + 1] = ratio(r, peer_columns[i].name) end
    if not luajit then
      local t = cjson_targets[r.set.name]
      cells[#cells + 1] = t and ("%.1f / %.1f"):format(t[1], t[2]) or "-"
    end
    cells[#cells + 1] = ("%.2f"):format(r.clone / r.roundtrip)
    row(cells)
  end

  print()
  print("Stream bytes per call of each serializer, and marshal's CPU time per call.")
  print()
  head = {"data set", "calls per sample", "marshal"}
  for _, p in ipairs(peer_columns) do head[#head + 1] = p.label end
  head[#head + 1] = "marshal us per call, encode / decode"
  row(head)
  rule = {}
  for i = 1, #head do rule[i] = i == 1 and "---" or "---:" end
  row(rule)
  for _, r in ipairs(results) do
    local cells = {r.set.title, tostring(r.variants), ("%.0f"):format(r.bytes.marshal / r.variants)}
    for _, p in ipairs(peer_columns) do
      local b = r.bytes[p.name]
      cells[#cells + 1] = b and ("%.0f"):format(b / r.variants) or "-"
    end
    cells[#cells + 1] = ("%.1f / %.1f"):format(r.call_us, r.decode_call_us)
    row(cells)
  end

  report_depth(results)
end

-- --profile SET:PHASE: only the calls of one serializer, untimed, for
-- callgrind or perf. PHASE is encode, decode or clone.
local function profile(spec)
  local name, phase = spec:match("^([%w_]+):(%a+)$")
  local set = name and workloads.find(name)
  if not set then error("bench: --profile takes SET:PHASE, e.g. records:decode", 0) end
  local s = serializers[options.with]
  if not s then error("bench: no serializer " .. options.with, 0) end
  local problem = set.problem and set.problem()
  if problem then error(("bench: %s: %s"):format(name, problem), 0) end
  local data = workloads.build(set, false)
  local calls = options.calls or 1
  if phase == "encode" then
    for _ = 1, calls do
      for v = 1, #data do local _ = s.encode(data[v]) end
    end
  elseif phase == "clone" then
    for _ = 1, calls do
      for v = 1, #data do local _ = marshal.clone(data[v]) end
    end
  elseif phase == "decode" then
    local streams = {}
    for v = 1, #data do streams[v] = s.encode(data[v]) end
    data = nil
    collectgarbage("collect")
    for _ = 1, calls do
      for v = 1, #streams do local _ = s.decode(streams[v]) end
      collectgarbage("collect")
    end
  else
    error("bench: PHASE is encode, decode or clone", 0)
  end
end

if options.profile then
  profile(options.profile)
  return
end

-- The per-process part: every serializer that can carry a data set against
-- the floor, encode and decode, on the six data sets first; then real data,
-- strings and records by size, and linked lists by depth up to marshal's
-- depth limit (workloads.alone_sets). lua-cmsgpack is timed against marshal
-- instead, on every data set it carries: its figure is lua-cmsgpack time /
-- marshal time.
local per_process_sets = {"doubles", "records", "record", "blobs", "config", "list2000",
  "packages", "json", "xkb", "words", "regions",
  "string1k", "string1k_distinct", "string16k", "string16k_distinct",
  "string1m", "string4m", "string16m", "string1m_again", "string4m_again", "string16m_again",
  "records1k", "records100k", "records1m",
  "list100", "list1000"}
local against_marshal = {cmsgpack = true}

-- A serializer's depth limit: the deepest linked list that it encodes and
-- decodes, found by trying (doubling, then halving the gap), and its error
-- one level deeper (nil where it carried 2^20 levels, as far as this looks).
local function depth_limit(s)
  local function carries(depth)
    local head = nil
    for i = depth, 1, -1 do head = {v = i, next = head} end
    local ok, result = pcall(s.encode, head)
    if ok then ok, result = pcall(s.decode, result) end
    return ok, result
  end
  local low, high = 1, 1024
  while high <= 2 ^ 20 and carries(high) do low, high = high, high * 2 end
  if high > 2 ^ 20 then return low, nil end
  while high - low > 1 do
    local middle = math.floor((low + high) / 2)
    if carries(middle) then low = middle else high = middle end
  end
  local _, message = carries(low + 1)
  return low, message
end

-- The package index's parser against a fixture: continuation lines, a
-- field whose value starts on the next line, blank lines in a row, no
-- newline at the end.
local function check_status_parser()
  local text = "Package: a\nStatus: install ok installed\nDescription: one\n two\n .\n\n\n" ..
    "Package: b\nConffiles:\n /etc/b 0123\n\nPackage: c\nVersion: 1:2.3-4"
  local expected = {
    {Package = "a", Status = "install ok installed", Description = "one\n two\n ."},
    {Package = "b", Conffiles = "\n /etc/b 0123"},
    {Package = "c", Version = "1:2.3-4"},
  }
  local diff = check.difference(expected, workloads.parse_status(text))
  if diff then error("bench: the dpkg status parser: " .. diff, 0) end
end

-- The per-process part's check of a round trip against copies that differ
-- in one place each (it must find every one), and a faithful copy.
local function check_tree_difference()
  local function original() return {1.5, "a", true, {x = {0, "b"}, y = false}} end
  local shared = {}
  -- Made at run time: a function's constants -0 and 0 are one to Lua 5.1.
  local negative_zero = -1 / math.huge  -- LuaJIT on arm64 negates a local 0 into +0
  local cases = {
    {"a faithful copy", original(), nil},
    {"a string changed", {1.5, "A", true, {x = {0, "b"}, y = false}}, "string a became a string A"},
    {"a number changed", {1.25, "a", true, {x = {0, "b"}, y = false}}, "number 1.5 became a number 1.25"},
    {"zero's sign", {1.5, "a", true, {x = {negative_zero, "b"}, y = false}}, "number 0 became a number %-0"},
    {"a type changed", {1.5, "a", true, {x = {"0", "b"}, y = false}}, "number 0 became a string 0"},
    {"a key missing", {1.5, "a", true, {x = {0, "b"}}}, "key y is missing"},
    {"a key added", {1.5, "a", true, {x = {0, "b", "c"}, y = false}}, "key 3 was added"},
    {"a deep value changed", {1.5, "a", true, {x = {0, "c"}, y = false}}, "depth 2, key 2"},
    {"a table shared", {shared, shared}, "twice"},
  }
  for _, case in ipairs(cases) do
    local name, copy, expected = case[1], case[2], case[3]
    local from = name == "a table shared" and {{}, {}} or original()
    local diff = check.tree_difference(from, copy)
    if (expected == nil) ~= (diff == nil) or (diff and not diff:find(expected)) then
      error(("bench: the round-trip check, %s: %s"):format(name, tostring(diff)), 0)
    end
  end
end

-- A ratio, or "none kept" when every pair was set aside.
local function figure(ratio) return ratio and ("%.2f"):format(ratio) or "none kept" end

local function command_output(command)
  local pipe = io.popen(command)
  if not pipe then return nil end
  local text = pipe:read("*a") or ""
  pipe:close()
  text = text:gsub("%s+$", "")
  return text ~= "" and text or nil
end

-- The Debian package that ships a file and its version ("iso-codes
-- 4.15.0-1"), or nil.
local function package_of(path)
  local owner = command_output(("dpkg-query -S '%s' 2>/dev/null | head -n 1"):format(path))
  owner = owner and owner:match("^([^:,%s]+)")
  local version = owner and command_output(("dpkg-query -W -f='${Version}' '%s' 2>/dev/null"):format(owner))
  return version and owner .. " " .. version or nil
end

local function copy_file(from)
  local text = workloads.read_file(from)
  if not text then return nil end
  local to = os.tmpname()
  local file = assert(io.open(to, "wb"))
  file:write(text)
  file:close()
  return to, #text
end

local function per_process()
  local runner = require "pairs"
  local base = {interpreter = arg[-1], quick = options.quick,
                pairs = options.pairs or (options.quick and 2 or 7),
                warmup = options.warmup or (options.quick and 1 or 2),
                cpus = runner.cpus(options.quick and 1 or 3), sources = {}}
  -- A data set's own counts where the command line sets none; the quick run
  -- keeps its own.
  local function settings_for(set)
    local s = {}
    for k, v in pairs(base) do s[k] = v end
    if not options.quick then
      s.pairs = options.pairs or set.pairs or s.pairs
      s.warmup = options.warmup or set.warmup or s.warmup
      if set.processes then s.cpus = runner.cpus(set.processes) end
    end
    return s
  end

  if options.quick then
    check_status_parser()
    check_tree_difference()
  end
  -- The lists go as deep as both marshal and the floor go; one at
  -- marshal's limit, where the floor stops short of it, says so.
  local limit, past_limit = depth_limit(serializers.marshal)
  local floor_limit, past_floor_limit = serializers.floor.depth_limit, nil
  if not floor_limit then floor_limit, past_floor_limit = depth_limit(serializers.floor) end
  local deepest = math.min(limit, floor_limit)
  local names = {}
  for _, name in ipairs(per_process_sets) do names[#names + 1] = name end
  local depth = 4000
  while depth < deepest do
    names[#names + 1] = "list" .. depth
    depth = depth * 2
  end
  if deepest > 2000 then names[#names + 1] = "list" .. deepest end
  if limit > deepest then names[#names + 1] = "list" .. limit end
  -- Other depths by name (--only list3000).
  local named = {}
  for _, name in ipairs(names) do named[name] = true end
  for name in pairs(options.only or {}) do
    if not named[name] and name:find("^list%d+$") then names[#names + 1] = name end
  end

  local rows, copies = {}, {}
  for _, name in ipairs(names) do
    local set = workloads.find(name)
    if not options.only or options.only[name] then
      local row = {set = set, title = set.alone_title or set.title, figures = {}, refused = {}}
      rows[#rows + 1] = row
      row.skipped = set.problem and set.problem()
      if not row.skipped and set.depth and set.depth > limit then
        row.skipped = ("deeper than marshal's depth limit, %d levels"):format(limit)
      elseif not row.skipped and set.depth and set.depth > floor_limit then
        row.skipped = ("deeper than the floor walks, %d levels"):format(floor_limit)
      end
      -- A file is read once, into a copy that every worker reads.
      local origin, bytes
      if not row.skipped and set.source then
        origin = workloads.sources[set.source]
        if not base.sources[set.source] then
          local copy
          copy, bytes = copy_file(origin)
          if not copy then
            row.skipped = "cannot read " .. origin
          else
            base.sources[set.source], copies[#copies + 1] = copy, copy
            workloads.sources[set.source] = copy
          end
        end
      end
      if row.skipped then
        io.stderr:write("  per process: ", row.title, ": skipped, ", row.skipped, "\n")
      else
        local started = os.time()
        io.stderr:write("  per process: ", row.title)
        -- Every round trip, checked here: the workers only time. A peer
        -- that raises an error refuses the data set and is not timed; the
        -- floor that does leaves the data set out.
        local data = workloads.build(set, options.quick)
        for v = #data, (set.alone or #data) + 1, -1 do data[v] = nil end
        if origin then row.title = set.describe(data, {path = origin, bytes = bytes, package = package_of(origin)}) end
        local list = {}
        for _, s in ipairs(serializers.for_set(set)) do
          local carried = true
          for v = 1, #data do
            local ok, copy = pcall(function() return s.decode(s.encode(data[v])) end)
            if not ok then
              if s.name == "marshal" then error(("%s: marshal: %s"):format(set.name, tostring(copy)), 0) end
              row.refused[#row.refused + 1] = ("%s: %s"):format(s.label, tostring(copy))
              carried = false
              break
            end
            local diff = check.tree_difference(data[v], copy)
            if diff then error(("%s: %s round trip, variant %d: %s"):format(set.name, s.label, v, diff), 0) end
          end
          if carried then
            list[#list + 1] = s
          elseif s.name == "floor" then
            row.skipped = "the floor cannot walk it"
          end
        end
        data = nil
        collectgarbage("collect")
        if not row.skipped then
          local settings = settings_for(set)
          row.pairs = settings.pairs * #settings.cpus
          for _, s in ipairs(list) do
            if s.name ~= "floor" then
              local reference, timed = "floor", s.name
              if against_marshal[s.name] then reference, timed = s.name, "marshal" end
              local encode, bytes = runner.measure(settings, set, reference, timed, "encode")
              local decode = runner.measure(settings, set, reference, timed, "decode")
              row.figures[s.name] = {encode = encode, decode = decode, bytes = bytes}
            end
          end
        end
        io.stderr:write((" (%d s)\n"):format(os.time() - started))
      end
    end
  end
  for _, copy in ipairs(copies) do os.remove(copy) end

  print()
  print(("### %s, per process%s"):format(host, options.quick and " (quick sizes: figures mean nothing)" or ""))
  print()
  print(("Floor time / serializer time, encode | decode, each in a process of its own (1.0: the floor's"))
  print(("speed): the median of %d pairs a figure (%d pairs of processes, %d counted after %d each)."):format(
    base.pairs * #base.cpus, #base.cpus, base.pairs, base.warmup))
  for _, r in ipairs(rows) do
    if r.pairs and (r.pairs ~= base.pairs * #base.cpus or #settings_for(r.set).cpus ~= #base.cpus) then
      local s = settings_for(r.set)
      print(("%s: the median of %d pairs (%d pair%s of processes, %d counted after %d each)."):format(r.title,
        r.pairs, #s.cpus, #s.cpus == 1 and "" or "s", s.pairs, s.warmup))
    end
  end
  print(("In brackets the pairs set aside as disturbed, encode, decode (wall above CPU by more than %d%%,"):format(
    math.floor((runner.wall_slack - 1) * 100 + 0.5)))
  print(("or CPU above %.1fx its side's median); a figure that kept fewer than half took more pairs of"):format(
    runner.cpu_slack))
  print("processes (listed below the table).")
  local cmsgpack = serializers.cmsgpack
  if cmsgpack then
    print(("lua-cmsgpack (%s, built by scripts/bench-deps.sh) is timed against marshal, pair by pair"):format(
      cmsgpack.version or "version unknown"))
    print("in the same way: its column is lua-cmsgpack time / marshal time (above 1: marshal is faster).")
  else
    print("lua-cmsgpack: not built here (scripts/bench-deps.sh, which make bench runs, builds it where apt")
    print("reaches Debian's redis source package, which carries its C file, and says why it could not).")
  end
  print(("The floor: %s."):format(serializers.floor.source))
  print(("Depth limits: marshal %d levels, probed (%d: %s); the floor %d (%d: %s)."):format(limit, limit + 1,
    past_limit and tostring(past_limit) or "not tried", floor_limit, floor_limit + 1,
    past_floor_limit and tostring(past_floor_limit) or "not tried: the Lua stack it may use ends there"))
  print()
  local columns = {{name = "marshal", label = "marshal"}}
  for i = 2, #peer_columns do
    if not against_marshal[peer_columns[i].name] then columns[#columns + 1] = peer_columns[i] end
  end
  local head = {"data set", "marshal bytes per sample"}
  for _, c in ipairs(columns) do head[#head + 1] = c.label end
  head[#head + 1] = "lua-cmsgpack time / marshal time"
  row(head)
  row(rule_for(head))
  local function cell(f)
    if not f then return "-" end
    return ("%s \\| %s (%d, %d)"):format(figure(f.encode.ratio), figure(f.decode.ratio),
      f.encode.disturbed, f.decode.disturbed)
  end
  for _, r in ipairs(rows) do
    local m = r.figures.marshal
    if r.skipped then
      row({r.title, "skipped: " .. r.skipped})
    else
      local cells = {r.title, m and tostring(m.bytes) or "-"}
      for _, c in ipairs(columns) do cells[#cells + 1] = cell(r.figures[c.name]) end
      cells[#cells + 1] = cell(r.figures.cmsgpack)
      row(cells)
    end
  end
  local added = {}
  for _, r in ipairs(rows) do
    for _, c in ipairs(columns) do
      local f = r.figures[c.name]
      for _, phase in ipairs({"encode", "decode"}) do
        if f and f[phase].more > 0 then
          added[#added + 1] = ("%s, %s %s: %d"):format(r.title, c.label, phase, f[phase].more)
        end
      end
    end
    local f = r.figures.cmsgpack
    for _, phase in ipairs({"encode", "decode"}) do
      if f and f[phase].more > 0 then
        added[#added + 1] = ("%s, lua-cmsgpack %s: %d"):format(r.title, phase, f[phase].more)
      end
    end
  end
  if #added > 0 then
    print()
    print("Figures that kept fewer than half of their pairs and took more pairs of processes (their pairs")
    print("are in the brackets too):")
    print()
    for _, line in ipairs(added) do print("- " .. line) end
  end
  local refusals = {}
  for _, r in ipairs(rows) do
    for _, message in ipairs(r.refused) do refusals[#refusals + 1] = ("%s: %s"):format(r.title, message) end
  end
  if #refusals > 0 then
    print()
    print("Refused (an error on the round trip; not timed):")
    print()
    for _, line in ipairs(refusals) do print("- " .. line) end
  end
  print()
  print("marshal beside the floor: CPU time per sample (us) and minor page faults per sample, medians of the")
  print("pairs kept, encode | decode; lua-cmsgpack's beside marshal.")
  print()
  head = {"data set", "floor us", "marshal us", "floor faults", "marshal faults", "lua-cmsgpack us",
          "lua-cmsgpack faults"}
  row(head)
  row(rule_for(head))
  local function both(f, key, format)
    if not f or f.encode.kept == 0 or f.decode.kept == 0 then return "-" end
    return (format .. " \\| " .. format):format(f.encode[key] * (key:find("cpu") and 1e6 or 1),
      f.decode[key] * (key:find("cpu") and 1e6 or 1))
  end
  for _, r in ipairs(rows) do
    local m, c = r.figures.marshal, r.figures.cmsgpack
    if m and m.encode.kept > 0 and m.decode.kept > 0 then
      row({r.title, both(m, "floor_cpu", "%.1f"), both(m, "cpu", "%.1f"), both(m, "floor_faults", "%.0f"),
           both(m, "faults", "%.0f"), both(c, "floor_cpu", "%.1f"), both(c, "floor_faults", "%.0f")})
    end
  end
  print()
end


local rounds = options.rounds or (options.quick and 1 or 11)
io.write(("bench: %s"):format(host))
if options.part ~= "per-process" then io.write((", %d round%s in one process"):format(rounds, rounds == 1 and "" or "s")) end
if #serializers.missing > 0 then io.write("; not loaded: ", table.concat(serializers.missing, ", ")) end
io.write("\n")
io.stdout:flush()

if options.part ~= "in-process" then per_process() end
if options.part == "per-process" then
  print("bench: every round trip checked")
  return
end

local results = {}
for _, set in ipairs(workloads.sets) do
  if not options.only or options.only[set.name] then
    io.stderr:write("  ", set.title, "\n")
    results[#results + 1] = run_set(set, rounds)
  end
end
report(results)
print()
print(("bench: every round trip checked (%d data sets)"):format(#results))
