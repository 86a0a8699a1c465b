-- A worker of the per-process runner (bench/pairs.lua): one serializer, one
-- phase, one data set, in a process of its own.
--
--   lua5.1|luajit bench/worker.lua SET SERIALIZER encode|decode quick|full [NAME=PATH...] < commands
--
-- It builds the data set (for decode it then makes the streams and drops
-- the originals), prints "ready BYTES" (the stream bytes of one sample),
-- and then, for every line "go" on standard input,
-- collects (untimed, so that no earlier result is alive), times one sample
-- and prints "WALL CPU FAULTS": its wall and CPU seconds and minor page
-- faults. A sample is one call on the data set's value, or one call on each
-- of its variants, one at a time, each result dropped. A data set made
-- afresh for each sample (`fresh`) is built again, and for decode encoded
-- again, before that collection. It ends at "quit" or at the end of its
-- input. NAME=PATH: the file that a data set reads (workloads.sources).
local script_dir = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
package.path = script_dir .. "/?.lua;" .. package.path

local workloads = require "workloads"
local serializers = require "serializers"
local clock = require "vorlix_clock"

local set_name, serializer, phase, quick = arg[1], arg[2], arg[3], arg[4] == "quick"
for i = 5, #arg do
  local name, path = arg[i]:match("^([%w_]+)=(.*)$")
  if not name then error("worker: not NAME=PATH: " .. arg[i], 0) end
  workloads.sources[name] = path
end
local set = workloads.find(set_name)
local s = serializers[serializer]
if not set then error("worker: no data set " .. tostring(set_name), 0) end
if not s then error("worker: no serializer " .. tostring(serializer), 0) end
if phase ~= "encode" and phase ~= "decode" then error("worker: PHASE is encode or decode", 0) end

-- The inputs of a sample: the data set's variants, or for decode their
-- streams, the originals dropped. `fresh`: the number of the sample (nil
-- for the first build, which also counts the stream bytes of a sample).
local function inputs_of(fresh)
  local data = workloads.build(set, quick, fresh)
  if set.alone then
    for v = #data, set.alone + 1, -1 do data[v] = nil end
  end
  -- The stream bytes of a sample. The round trips are checked by the
  -- runner, in its own process: a decoded copy made and collected here
  -- would leave its holes in the heap that the timed calls then fill.
  local bytes = 0
  if not fresh then
    for v = 1, #data do bytes = bytes + #s.encode(data[v]) end
  end
  if phase == "encode" then return data, bytes end
  local streams = {}
  for v = 1, #data do streams[v] = s.encode(data[v]) end
  return streams, bytes
end

local inputs, bytes = inputs_of(nil)
local call = phase == "decode" and s.decode or s.encode

local now = clock.now
local n = #inputs
local function sample()
  local wall0, cpu0, faults0 = now()
  for i = 1, n do local _ = call(inputs[i]) end
  local wall1, cpu1, faults1 = now()
  return wall1 - wall0, cpu1 - cpu0, faults1 - faults0
end

io.stdout:setvbuf("no")
collectgarbage("collect")
io.stdout:write("ready ", bytes, "\n")
local samples = 0
for line in io.stdin:lines() do
  if line == "quit" then break end
  if line ~= "go" then error("worker: unknown command " .. line, 0) end
  samples = samples + 1
  -- One untimed full collection before each sample, as the floor's own
  -- method has it: it frees the last sample's results (and inputs, which a
  -- data set made afresh then makes again, the collector stopped, so that
  -- making them runs no cycle of its own). marshal's idle call, which a
  -- user's loop of calls keeps from call to call, stays until a second
  -- cycle without a call.
  collectgarbage("collect")
  if set.fresh then
    collectgarbage("stop")
    inputs = nil
    inputs = inputs_of(samples)
    collectgarbage("restart")
  end
  local wall, cpu, faults = sample()
  io.stdout:write(("%.9f %.9f %d\n"):format(wall, cpu, faults))
end
-- The full run ends without closing the state: freeing a million records
-- one by one takes seconds that no figure needs. The quick run (the tests,
-- under the sanitizers too) closes it, so that the peers free what they hold.
if not quick then os.exit(0) end
