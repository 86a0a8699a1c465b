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
--
-- The data sets of the per-process part alone: records_1k... the records of
-- an array; strings_1k and strings_16k the distinct strings of a sample,
-- string_1m, string_4m and string_16m the bytes of a large string, made
-- afresh for each call or encoded again and again, again_1m... the calls of
-- a sample on the same one; packages and json_entries how much of the file
-- is kept (nil: all of it), and of each list in the XML tree and of the word
-- counts.
local sizes = {
  full = {doubles = 100000, records = 10000, record_calls = 20000, blobs = 500,
          blob_bytes = 65536, configs = 200, graph = 2000,
          lists = {[10] = 2000, [100] = 200, [500] = 40, [1000] = 20, [2000] = 10},
          graphs = 4, closures = 300, closure_sets = 40,
          records_1k = 1000, records_100k = 100000, records_1m = 1000000,
          strings_1k = 20000, strings_16k = 2000,
          string_1m = 1024 * 1024, string_4m = 4 * 1024 * 1024, string_16m = 16 * 1024 * 1024,
          again_1m = 64, again_4m = 16, again_16m = 4,
          packages = nil, json_entries = nil},
  quick = {doubles = 1000, records = 50, record_calls = 20, blobs = 5,
           blob_bytes = 2048, configs = 3, graph = 60,
           lists = {[10] = 3, [100] = 2, [500] = 1, [1000] = 1, [2000] = 1},
           graphs = 2, closures = 12, closure_sets = 2,
           records_1k = 20, records_100k = 40, records_1m = 80,
           strings_1k = 5, strings_16k = 3,
           string_1m = 65536, string_4m = 131072, string_16m = 262144,
           again_1m = 2, again_4m = 2, again_16m = 2,
           packages = 20, json_entries = 20},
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

-- `count`: the key of sizes that holds the number of records.
local function records_builder(count)
  return function(n)
    local rand = generator(2)
    local list = {}
    for i = 1, n[count] do list[i] = record(rand, i) end
    return {list}
  end
end
builders.records = records_builder("records")

function builders.record(n)
  local rand = generator(3)
  local variants = {}
  for v = 1, n.record_calls do variants[v] = record(rand, v) end
  return variants
end

-- `count` distinct strings of `bytes` each, 64-byte chunks drawn from a
-- pool: strings whose bytes differ all along (PUC Lua hashes a long string
-- from a sample of its bytes), built in C by table.concat.
local function distinct_strings(rand, count, bytes)
  local pool = {}
  for i = 1, 256 do pool[i] = random_text(rand, 64) end
  local strings = {}
  local parts = {}
  for b = 1, count do
    for p = 1, bytes / 64 do parts[p] = pool[rand(256)] end
    strings[b] = table.concat(parts)
  end
  return strings
end

function builders.blobs(n)
  return {distinct_strings(generator(4), n.blobs, n.blob_bytes)}
end

-- Strings of `bytes` (a number, or the key of sizes that holds it), each a
-- variant of its own: a sample is one call on each, one at a time.
-- `count`: the key of sizes that holds their number.
-- `one`: every variant is the same string, so a sample is that many calls
-- on one string (Lua interns strings: a call's result is then the string
-- that an earlier call of the sample made, while that one is not yet
-- collected, so this times a call's own costs without most of its
-- result's allocation; the distinct strings time that too).
local function strings_builder(count, bytes, one)
  return function(n)
    if type(bytes) == "string" then bytes = n[bytes] end
    if not one then return distinct_strings(generator(10), n[count], bytes) end
    local s = distinct_strings(generator(10), 1, bytes)[1]
    local variants = {}
    for v = 1, n[count] do variants[v] = s end
    return variants
  end
end

-- One string of sizes[bytes] bytes; `fresh` (the number of the sample)
-- draws other bytes, so that every sample, which is one call, gets a
-- string made for it.
local function big_string_builder(bytes)
  return function(n, fresh)
    return distinct_strings(generator(11 + (fresh or 0)), 1, n[bytes])
  end
end

function builders.config(n)
  local rand = generator(5)
  local variants = {}
  for v = 1, n.configs do variants[v] = config_node(rand, 1, "cfg" .. v) end
  return variants
end

-- Linked lists `depth` tables deep (one where sizes name no number for
-- that depth).
local function list_builder(depth)
  return function(n)
    local variants = {}
    for v = 1, n.lists[depth] or 1 do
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

-- Data that no one here made, read at run time from the files below. The
-- per-process runner hands its workers a copy of each, taken when it
-- starts (M.sources then names the copies), so that a package installed
-- meanwhile does not give two workers different data.
M.sources = {
  packages = "/var/lib/dpkg/status",
  json = "/usr/share/iso-codes/json/iso_639-3.json",
  regions = "/usr/share/iso-codes/json/iso_3166-2.json",
  xkb = "/usr/share/X11/xkb/rules/evdev.xml",
  -- Perl's directory is named by its version: the runner takes the first
  -- that holds the file (M.find_words).
  words = "/usr/share/perl/5.36.0/pod/perldiag.pod",
}
M.words_pattern = "/usr/share/perl/5.*/pod/perldiag.pod"

-- The file of the word counts: the first that M.words_pattern names, where
-- a shell can list it, else M.sources.words as it stands.
function M.find_words()
  local pipe = io.popen(("ls -d %s 2>/dev/null | head -n 1"):format(M.words_pattern))
  local path = pipe and pipe:read("*l")
  if pipe then pipe:close() end
  if path and path ~= "" then M.sources.words = path end
  return M.sources.words
end

function M.read_file(path)
  local file, message = io.open(path, "rb")
  if not file then return nil, message end
  local text = file:read("*a")
  file:close()
  return text
end

-- The paragraphs of a dpkg status file, one table of string fields each,
-- in the file's order. A field's value is the rest of its line after the
-- colon and the blanks behind it, then each continuation line (one that
-- starts with a blank) behind a newline, as the file has it.
function M.parse_status(text)
  local packages, current, field = {}, nil, nil
  for line in text:gmatch("([^\n]*)\n?") do
    if line == "" then
      current, field = nil, nil
    elseif line:find("^[ \t]") then
      if field then current[field] = current[field] .. "\n" .. line end
    else
      local name, value = line:match("^([^:%s]+):[ \t]*(.*)$")
      if name then
        if not current then
          current = {}
          packages[#packages + 1] = current
        end
        current[name], field = value, name
      end
    end
  end
  return packages
end

function builders.packages(n)
  local text = assert(M.read_file(M.sources.packages))
  local packages = M.parse_status(text)
  if n.packages then
    for i = #packages, n.packages + 1, -1 do packages[i] = nil end
  end
  return {packages}
end

-- The first json_entries entries of each array at the top of a JSON
-- document (the quick run's).
local function trim_document(document, n)
  if n.json_entries then
    for _, v in pairs(document) do
      if type(v) == "table" then
        for i = #v, n.json_entries + 1, -1 do v[i] = nil end
      end
    end
  end
  return document
end

-- The JSON document as lua-cjson decodes it.
function builders.json(n)
  return {trim_document(require("cjson").decode(assert(M.read_file(M.sources.json))), n)}
end

-- The second JSON document, of many small objects: ISO 3166-2's
-- subdivisions, {code, name, type} and a parent code for some.
function builders.regions(n)
  return {trim_document(require("cjson").decode(assert(M.read_file(M.sources.regions))), n)}
end

local entities = {amp = "&", lt = "<", gt = ">", quot = '"', apos = "'"}

local function unescape(text)
  return (text:gsub("&(#?)(x?)(%w+);", function(hash, hex, name)
    if hash == "" then return entities[name] end
    local code = tonumber(name, hex == "x" and 16 or 10)
    return code and code < 128 and string.char(code) or nil  -- the rest stays as written
  end))
end

-- An XML document as a tree of small tables: an element is {tag = NAME},
-- with attr = {NAME = VALUE...} if it has attributes, and text = TEXT if
-- its content is text alone, else body = {its child elements and its
-- runs of text, in order} if it has any: one to three keys. Text is
-- trimmed of the blanks around it, and text that is only blanks is left
-- out; the prolog, comments, processing instructions and the document
-- type are skipped. No check that the document is well formed, beyond
-- what the tree needs: an end tag closes the element open.
function M.parse_xml(text)
  local root = {tag = "", body = {}}
  local stack = {root}
  local function add(node, child)
    local body = node.body
    if not body then
      body = {}
      node.body = body
      if node.text then body[1], node.text = node.text, nil end
    end
    body[#body + 1] = child
  end
  local function add_text(run)
    run = run:match("^%s*(.-)%s*$")
    if run == "" then return end
    local node = stack[#stack]
    if not node.body and not node.text then node.text = unescape(run) else add(node, unescape(run)) end
  end
  local at = 1
  while true do
    local open = text:find("<", at, true)
    if not open then break end
    add_text(text:sub(at, open - 1))
    local head = text:sub(open + 1, open + 3)
    if head == "!--" then
      at = assert(text:find("-->", open + 4, true), "parse_xml: a comment does not end") + 3
    elseif head:sub(1, 1) == "?" or head:sub(1, 1) == "!" then
      at = assert(text:find(">", open + 1, true), "parse_xml: a declaration does not end") + 1
    elseif head:sub(1, 1) == "/" then
      local close = assert(text:find(">", open + 1, true), "parse_xml: an end tag does not end")
      if #stack > 1 then stack[#stack] = nil end
      at = close + 1
    else
      local close = assert(text:find(">", open + 1, true), "parse_xml: a tag does not end")
      local inner = text:sub(open + 1, close - 1)
      local empty = inner:sub(-1) == "/"
      if empty then inner = inner:sub(1, -2) end
      local node = {tag = inner:match("^([^%s/>]+)")}
      for name, _, value in inner:gmatch("([%w_:%.%-]+)%s*=%s*([\"'])(.-)%2") do
        node.attr = node.attr or {}
        node.attr[name] = unescape(value)
      end
      add(stack[#stack], node)
      if not empty then stack[#stack + 1] = node end
      at = close + 1
    end
  end
  return root.body[1]
end

-- The quick run keeps the first json_entries of each body.
local function trim_tree(node, keep)
  if type(node) ~= "table" or not node.body then return end
  for i = #node.body, keep + 1, -1 do node.body[i] = nil end
  for _, child in ipairs(node.body) do trim_tree(child, keep) end
end

function builders.xkb(n)
  local tree = M.parse_xml(assert(M.read_file(M.sources.xkb)))
  if n.json_entries then trim_tree(tree, n.json_entries) end
  return {tree}
end

-- The words of a text (runs of ASCII letters, in lower case) and their
-- counts: {word, count} pairs in an array, the most frequent first, words
-- of one count in byte order.
function M.count_words(text)
  local counts, words = {}, {}
  for word in text:gmatch("%a+") do
    word = word:lower()
    local c = counts[word]
    if not c then words[#words + 1] = word end
    counts[word] = (c or 0) + 1
  end
  table.sort(words, function(a, b)
    if counts[a] ~= counts[b] then return counts[a] > counts[b] end
    return a < b
  end)
  local pairs_list = {}
  for i, word in ipairs(words) do pairs_list[i] = {word, counts[word]} end
  return pairs_list
end

function builders.words(n)
  local list = M.count_words(assert(M.read_file(M.sources.words)))
  if n.json_entries then
    for i = #list, n.json_entries + 1, -1 do list[i] = nil end
  end
  return {list}
end

function M.count_tables(value)
  local n, stack = 0, {value}
  while #stack > 0 do
    local t = table.remove(stack)
    n = n + 1
    for _, v in pairs(t) do
      if type(v) == "table" then stack[#stack + 1] = v end
    end
  end
  return n
end

-- Why a data set cannot be built here, or nil.
local function missing_file(key, hint)
  return function()
    local file = io.open(M.sources[key], "rb")
    if file then
      file:close()
      return nil
    end
    return ("no %s on this machine%s"):format(M.sources[key], hint or "")
  end
end

-- The data sets in the order of the report. `peers` lists the serializers
-- other than marshal that can carry the data set; the others refuse it:
-- lua-cjson nests at most 1000 levels, knows neither cycles nor functions
-- and writes a table with both integer and string keys (the config's) as an
-- object whose keys are all strings, lua-mpack's decoder aborts the process on deep nesting,
-- string.buffer nests at most 100 levels and knows neither cycles nor
-- functions, lua-MessagePack and lua-cmsgpack know neither cycles nor
-- functions (lua-cmsgpack as scripts/bench-deps.sh builds it nests as deep
-- as its Lua stack lets it).
-- `floor`: the data set is reference-free (no shared tables, no functions),
-- so the baseline walks it too. `depth`: a linked list of that many levels,
-- reported per level as well.
local all_peers = {"cjson", "mpack", "MessagePack", "string.buffer", "cmsgpack"}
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
   floor = true, peers = {"mpack", "MessagePack", "string.buffer", "cmsgpack"}, alone = 1, alone_title = "a config, depth 6, fan-out 3, 364 tables"},
  {name = "graph", title = "graph, 2000 nodes, cycles", build = builders.graph, per_call = true,
   peers = {}},
  {name = "closures", title = "300 closures", build = builders.closures, per_call = true,
   peers = {}},
}
for _, depth in ipairs({10, 100, 500, 1000, 2000}) do
  local peers = {"MessagePack", "cmsgpack"}
  if depth <= 1000 then table.insert(peers, 1, "cjson") end
  if depth <= 100 then peers[#peers + 1] = "string.buffer" end
  table.insert(M.sets, #M.sets - 1, {name = "list" .. depth, title = depth .. "-deep linked lists",
    build = list_builder(depth), per_call = true, floor = true, depth = depth, peers = peers,
    alone = 1, alone_title = depth .. "-deep linked list"})
end

-- The data sets that only the per-process part times, against the floor
-- and lua-cmsgpack: real data, strings and records by size, lists by depth
-- (those up to 2000 are in M.sets; a deeper one, up to marshal's depth
-- limit, is made by M.find). `source`: the file it reads (M.sources), and
-- `describe(data, file)` its title in the report, file = {path, bytes,
-- package: the Debian package and version that ship it, if any}.
-- `fresh`: a worker builds the data set anew,
-- untimed, before each sample. `problem`: why the data set cannot be built
-- here, or nil. `processes`, `pairs`, `warmup`: the runner's counts for it
-- where the command line sets none (a worker of the million records takes
-- seconds to build them, and a sample is a second).
M.alone_sets = {
  {name = "packages", title = "a package index, one table of string fields a package",
   build = builders.packages, source = "packages", floor = true, peers = {"cmsgpack"},
   describe = function(data, file)
     return ("a package index: %s (%d bytes), %d packages, one table of string fields each"):format(
       file.path, file.bytes, #data[1])
   end,
   problem = missing_file("packages", " (a system without dpkg)")},
  {name = "json", title = "iso_639-3.json of iso-codes, decoded by lua-cjson",
   build = builders.json, source = "json", floor = true, peers = {"cmsgpack"},
   describe = function(data, file)
     return ("a JSON document: %s%s (%d bytes), decoded by lua-cjson: %d tables"):format(file.path,
       file.package and (" of " .. file.package) or "", file.bytes, M.count_tables(data[1]))
   end,
   problem = function()
     if not pcall(require, "cjson") then return "lua-cjson is not loaded, which decodes it" end
     return missing_file("json", " (Debian's iso-codes installs it; scripts/bench-deps.sh does)")()
   end},
  {name = "xkb", title = "XKB's configuration registry as a tree of small tables",
   build = builders.xkb, source = "xkb", floor = true, peers = {"cmsgpack"},
   describe = function(data, file)
     return ("a tree of small tables: %s%s (%d bytes), one to three keys an element: %d tables"):format(
       file.path, file.package and (" of " .. file.package) or "", file.bytes, M.count_tables(data[1]))
   end,
   problem = missing_file("xkb", " (Debian's xkb-data installs it; scripts/bench-deps.sh does)")},
  {name = "words", title = "word counts of a text, {word, count} pairs in an array",
   build = builders.words, source = "words", floor = true, peers = {"cmsgpack"},
   describe = function(data, file)
     return ("word counts: %s%s (%d bytes), %d {word, count} pairs in an array"):format(file.path,
       file.package and (" of " .. file.package) or "", file.bytes, #data[1])
   end,
   problem = function()
     M.find_words()
     return missing_file("words", " (Debian's perl installs it; scripts/bench-deps.sh does)")()
   end},
  {name = "regions", title = "iso_3166-2.json of iso-codes, decoded by lua-cjson",
   build = builders.regions, source = "regions", floor = true, peers = {"cmsgpack"},
   describe = function(data, file)
     return ("a JSON document of small objects: %s%s (%d bytes), decoded by lua-cjson: %d tables"):format(
       file.path, file.package and (" of " .. file.package) or "", file.bytes, M.count_tables(data[1]))
   end,
   problem = function()
     if not pcall(require, "cjson") then return "lua-cjson is not loaded, which decodes it" end
     return missing_file("regions", " (Debian's iso-codes installs it; scripts/bench-deps.sh does)")()
   end},
  {name = "string1k", title = "one 1 KiB string, 20k calls a sample", build = strings_builder("strings_1k", 1024, true),
   per_call = true, floor = true, peers = {"cmsgpack"}},
  {name = "string1k_distinct", title = "20k distinct 1 KiB strings, one at a time",
   build = strings_builder("strings_1k", 1024), per_call = true, floor = true, peers = {"cmsgpack"}},
  {name = "string16k", title = "one 16 KiB string, 2000 calls a sample",
   build = strings_builder("strings_16k", 16384, true), per_call = true, floor = true, peers = {"cmsgpack"}},
  {name = "string16k_distinct", title = "2000 distinct 16 KiB strings, one at a time",
   build = strings_builder("strings_16k", 16384), per_call = true, floor = true, peers = {"cmsgpack"}},
  {name = "string1m", title = "a 1 MiB string, made afresh for each call (a sample is one call)",
   build = big_string_builder("string_1m"), fresh = true, floor = true, peers = {"cmsgpack"}},
  {name = "string4m", title = "a 4 MiB string, made afresh for each call (a sample is one call)",
   build = big_string_builder("string_4m"), fresh = true, floor = true, peers = {"cmsgpack"}},
  {name = "string16m", title = "a 16 MiB string, made afresh for each call (a sample is one call)",
   build = big_string_builder("string_16m"), fresh = true, floor = true, peers = {"cmsgpack"}},
  {name = "string1m_again", title = "one 1 MiB string encoded again and again, 64 calls a sample",
   build = strings_builder("again_1m", "string_1m", true), per_call = true, floor = true, peers = {"cmsgpack"}},
  {name = "string4m_again", title = "one 4 MiB string encoded again and again, 16 calls a sample",
   build = strings_builder("again_4m", "string_4m", true), per_call = true, floor = true, peers = {"cmsgpack"}},
  {name = "string16m_again", title = "one 16 MiB string encoded again and again, 4 calls a sample",
   build = strings_builder("again_16m", "string_16m", true), per_call = true, floor = true, peers = {"cmsgpack"}},
  {name = "records1k", title = "1k records in an array", build = records_builder("records_1k"), floor = true,
   peers = {"cmsgpack"}},
  {name = "records100k", title = "100k records in an array", build = records_builder("records_100k"), floor = true,
   peers = {"cmsgpack"}},
  {name = "records1m", title = "1M records in an array", build = records_builder("records_1m"), floor = true,
   peers = {"cmsgpack"}, processes = 1, pairs = 3, warmup = 1},
}

-- `fresh`: the number of the sample, for a data set made afresh each time.
function M.build(set, quick, fresh)
  return set.build(quick and sizes.quick or sizes.full, fresh)
end

-- A linked list of `depth` levels as a data set of the per-process part.
local function deep_list(depth)
  local peers = {"MessagePack", "cmsgpack"}
  return {name = "list" .. depth, title = depth .. "-deep linked lists", build = list_builder(depth),
          per_call = true, floor = true, depth = depth, peers = peers, alone = 1,
          alone_title = depth .. "-deep linked list"}
end

function M.find(name)
  for _, list in ipairs({M.sets, M.alone_sets}) do
    for _, set in ipairs(list) do
      if set.name == name then return set end
    end
  end
  local depth = tonumber(name:match("^list(%d+)$") or "")
  if depth and depth > 0 then
    local set = deep_list(depth)
    M.alone_sets[#M.alone_sets + 1] = set
    return set
  end
  return nil
end

return M
