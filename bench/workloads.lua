-- Benchmark data sets: deterministic builders, the same bytes on lua5.1 and luajit.
--
-- Each data set is built as `variants` values of one shape. A large data set
-- has one variant and is timed one call at a time; a small one has many, and
-- a timed sample walks all of them, so that the sample is long enough for
-- os.clock while no call in it meets a string that an earlier call of the
-- sample made (every variant has strings of its own).
local M = {}

-- Park-Miller "minimal standard" generator: every product stays below 2^53,
-- so both hosts compute it exactly in doubles.
local function generator(seed)
  local state = seed % 2147483646 + 1
  return function(n)  -- an integer in 1..n
    state = state * 16807 % 2147483647
    return state % n + 1
  end
end

local alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"

local function random_text(rand, n)
  local chars = {}
  for i = 1, n do
    local c = rand(#alnum)
    chars[i] = alnum:sub(c, c)
  end
  return table.concat(chars)
end

-- Values that lua-cjson can carry: it writes numbers with 14 significant
-- digits, so every double here is a decimal of at most 13 digits (a few
-- millionths), which that precision reads back bit for bit.
local function decimal(rand, whole_digits)
  local k = rand(2 * 10 ^ (whole_digits + 6)) - 10 ^ (whole_digits + 6)
  return k / 1e6
end

local tag_words = {
  "red", "green", "blue", "alpha", "beta", "gamma", "delta", "core", "edge", "test",
  "admin", "guest", "staff", "ops", "dev", "qa", "eu", "us", "asia", "legacy",
}

local function record(rand, id)
  return {
    id = id,
    name = string.format("user%07d", id),
    email = string.format("u%07d@example.org", id),
    active = rand(2) == 1,
    score = rand(100000) / 1000,
    tags = {tag_words[rand(#tag_words)], tag_words[rand(#tag_words)], tag_words[rand(#tag_words)]},
  }
end

-- A configuration tree of depth 6 and fan-out 3 (1 + 3 + ... + 243 = 364
-- tables): every table has its settings under string keys and, above the
-- deepest level, its three sections under the integer keys 1 to 3.
local function config_node(rand, depth, path)
  local node = {
    name = path,
    enabled = rand(2) == 1,
    timeout = rand(600),
    retries = rand(8),
    ratio = decimal(rand, 1),
    mode = ({"fast", "safe", "auto"})[rand(3)],
    path = "/etc/" .. path:gsub("%.", "/"),
  }
  if depth < 6 then
    for i = 1, 3 do node[i] = config_node(rand, depth + 1, path .. "." .. i) end
  end
  return node
end

-- Sizes: the full run, and the quick run of the smoke test.

-- lists: the number of lists of each depth, 20000 nodes a sample in the
-- full run (the depths stay in the quick run, which checks every peer at
-- its nesting limit).
local sizes = {
  full = {doubles = 100000, records = 10000, record_calls = 20000, blobs = 500,
          blob_bytes = 65536, configs = 200, graph = 2000,
          lists = {[10] = 2000, [100] = 200, [500] = 40, [1000] = 20, [2000] = 10},
          graphs = 4, closures = 300, closure_sets = 40},
  quick = {doubles = 1000, records = 50, record_calls = 20, blobs = 5,
           blob_bytes = 2048, configs = 3, graph = 60,
           lists = {[10] = 3, [100] = 2, [500] = 1, [1000] = 1, [2000] = 1},
           graphs = 2, closures = 12, closure_sets = 2},
}

-- Builders of the closures data set. Each factory makes a closure over a
-- shared settings table (one of a few), a counter table that all share and
-- values of its own.
local factories = {
  function(settings, shared, i)
    local offset, label = i * 0.5, "scale" .. i
    return function(x) return settings.scale * x + offset, label, shared.base end
  end,
  function(settings, shared, i)
    local prefix = settings.name .. ":" .. i
    return function(s) return prefix .. tostring(s) .. shared.suffix end
  end,
  function(settings, shared, i)
    local limit, step = settings.limit + i, i % 7 + 1
    return function(x)
      local n = 0
      for k = 1, limit, step do n = n + k * x end
      return n + shared.base
    end
  end,
}

-- Every builder returns the list of its data set's variants.
local builders = {}

function builders.doubles(n)
  local rand = generator(1)
  local values = {}
  for i = 1, n.doubles do values[i] = decimal(rand, 6) end
  return {values}
end

function builders.records(n)
  local rand = generator(2)
  local list = {}
  for i = 1, n.records do list[i] = record(rand, i) end
  return {list}
end

function builders.record(n)
  local rand = generator(3)
  local variants = {}
  for v = 1, n.record_calls do variants[v] = record(rand, v) end
  return variants
end

function builders.blobs(n)
  local rand = generator(4)
  -- Each blob is 64-byte chunks drawn from a pool: distinct blobs whose
  -- bytes differ all along (PUC Lua hashes a long string from a sample of
  -- its bytes), built in C by table.concat.
  local pool = {}
  for i = 1, 256 do pool[i] = random_text(rand, 64) end
  local blobs = {}
  local parts = {}
  for b = 1, n.blobs do
    for p = 1, n.blob_bytes / 64 do parts[p] = pool[rand(256)] end
    blobs[b] = table.concat(parts)
  end
  return {blobs}
end

function builders.config(n)
  local rand = generator(5)
  local variants = {}
  for v = 1, n.configs do variants[v] = config_node(rand, 1, "cfg" .. v) end
  return variants
end

-- Linked lists `depth` tables deep.
local function list_builder(depth)
  return function(n)
    local variants = {}
    for v = 1, n.lists[depth] do
      local head = nil
      for i = depth, 1, -1 do head = {v = i, next = head} end
      variants[v] = head
    end
    return variants
  end
end

function builders.graph(n)
  local rand = generator(7)
  local variants = {}
  for v = 1, n.graphs do
    local groups, nodes = {}, {}
    local group_count = math.max(2, math.floor(n.graph / 40))
    for g = 1, group_count do
      groups[g] = {name = string.format("g%d.%d", v, g), weight = rand(100), members = {}}
    end
    for i = 1, n.graph do
      local group = groups[rand(group_count)]
      local node = {id = i, name = string.format("n%d.%d", v, i), group = group, edges = {}}
      -- Edges point back to earlier nodes, so the walk from the first node
      -- stays shallow; the members lists close the cycles.
      for e = 1, 3 do
        if i > 1 then node.edges[e] = nodes[rand(i - 1)] end
      end
      nodes[i] = node
      group.members[#group.members + 1] = node
    end
    nodes[1].edges[1] = nodes[n.graph]  -- one long cycle through the graph
    variants[v] = {nodes = nodes, groups = groups}
  end
  return variants
end

function builders.closures(n)
  local variants = {}
  for v = 1, n.closure_sets do
    local shared = {base = v, suffix = "/" .. v}
    local settings = {}
    for s = 1, 10 do settings[s] = {scale = s * 1.5, name = "set" .. s, limit = s * 10} end
    local fns = {}
    for i = 1, n.closures do
      fns[i] = factories[i % #factories + 1](settings[i % #settings + 1], shared, i)
    end
    variants[v] = fns
  end
  return variants
end

-- The data sets in the order of the report. `peers` lists the serializers
-- other than marshal that can carry the data set; the others refuse it:
-- lua-cjson nests at most 1000 levels, knows neither cycles nor functions
-- and writes a table with both integer and string keys (the config's) as an
-- object whose keys are all strings, lua-mpack's decoder aborts the process on deep nesting,
-- string.buffer nests at most 100 levels and knows neither cycles nor
-- functions, lua-MessagePack knows neither cycles nor functions.
-- `floor`: the data set is reference-free (no shared tables, no functions),
-- so the baseline walks it too. `depth`: a linked list of that many levels,
-- reported per level as well.
local all_peers = {"cjson", "mpack", "MessagePack", "string.buffer"}
-- `alone`: the variants that the per-process runner times (bench/pairs.lua)
-- when it is not all of them, and `alone_title` its name there.
M.sets = {
  {name = "doubles", title = "100k non-integral doubles in an array", build = builders.doubles, floor = true,
   peers = all_peers},
  {name = "records", title = "10k records in an array", build = builders.records, floor = true,
   peers = all_peers},
  {name = "record", title = "20k distinct records, one at a time", build = builders.record, per_call = true,
   floor = true, peers = all_peers},
  {name = "blobs", title = "500 distinct 64 KiB strings in an array", build = builders.blobs, floor = true,
   peers = all_peers},
  {name = "config", title = "200 config variants, 364 tables each", build = builders.config, per_call = true,
   floor = true, peers = {"mpack", "MessagePack", "string.buffer"}, alone = 1, alone_title = "a config, depth 6, fan-out 3, 364 tables"},
  {name = "graph", title = "graph, 2000 nodes, cycles", build = builders.graph, per_call = true,
   peers = {}},
  {name = "closures", title = "300 closures", build = builders.closures, per_call = true,
   peers = {}},
}
for _, depth in ipairs({10, 100, 500, 1000, 2000}) do
  local peers = {"MessagePack"}
  if depth <= 1000 then table.insert(peers, 1, "cjson") end
  if depth <= 100 then peers[#peers + 1] = "string.buffer" end
  table.insert(M.sets, #M.sets - 1, {name = "list" .. depth, title = depth .. "-deep linked lists",
    build = list_builder(depth), per_call = true, floor = true, depth = depth, peers = peers,
    alone = 1, alone_title = depth .. "-deep linked list"})
end

function M.build(set, quick)
  return set.build(quick and sizes.quick or sizes.full)
end

function M.find(name)
  for _, set in ipairs(M.sets) do
    if set.name == name then return set end
  end
  return nil
end

return M
