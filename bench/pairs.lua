-- The per-process runner: each serializer against the floor, each in a
-- process of its own, as a program that encodes or decodes one data set
-- again and again sees it.
--
-- For every data set, serializer and phase (encode, decode) it starts pairs
-- of workers (bench/worker.lua) under this host's interpreter: the floor's
-- and the serializer's (or lua-cmsgpack's and marshal's: the figure is then
-- lua-cmsgpack time / marshal time). Each reads its commands from a named
-- pipe and answers on a pipe of io.popen; it waits for "go" before every
-- sample, so
-- the two take samples in strict turns, never at once: floor, serializer,
-- floor, serializer... Consecutive samples of the two make a pair. The two
-- workers of a pair are pinned to one CPU (taskset), so that both run at
-- that CPU's speed, and start without address-space randomisation (setarch
-- -R): with it, one pair of processes differs from the next by up to 0.15
-- in a figure, as their heaps and stacks fall differently on the caches.
-- A figure takes three such pairs of processes, on three CPUs, fresh each:
-- those that were the least busy (in /proc/stat) in a tenth of a second
-- just before the figure, the last ones where that ties, so that the
-- figure's workers do not share a CPU with a build or another benchmark
-- that runs on the machine at the same time, as far as that can be seen.
-- The first `warmup` pairs of samples of each are not counted (a fresh
-- process faults in its heap and, under LuaJIT, compiles its loops). Of
-- the counted pairs those disturbed by other load are set aside and
-- counted: a pair is disturbed when either sample's wall time exceeds its
-- CPU time by more than 10% (the process waited for a CPU or for the
-- system), or its CPU time is more than 1.5 times the median CPU time of
-- its own side (in that pair of processes). A figure is the median over all
-- the pairs kept of floor time / serializer time (CPU time, user and
-- system, so page faults count): 1.0 is the floor's speed.
local M = {}

local script_dir = (debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$")) or "."
local clock = require "vorlix_clock"

M.wall_slack = 1.10  -- wall time above CPU time by more than this: disturbed
M.cpu_slack = 1.5    -- CPU time above the median of its side by more than this: disturbed

local function median(list)
  local sorted = {}
  for i, v in ipairs(list) do sorted[i] = v end
  table.sort(sorted)
  local n = #sorted
  if n == 0 then return nil end
  if n % 2 == 1 then return sorted[(n + 1) / 2] end
  return (sorted[n / 2] + sorted[n / 2 + 1]) / 2
end
M.median = median

local function quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

local fifo_count = 0

-- Starts a worker; returns its command pipe, its answer pipe and the stream
-- bytes of one of its samples. `sources`: the files that data sets read
-- (workloads.sources), passed on as NAME=PATH.
local function start(interpreter, cpu, set, serializer, phase, quick, sources)
  fifo_count = fifo_count + 1
  local fifo = ("%s.%d"):format(os.tmpname(), fifo_count)
  local ok, message = clock.mkfifo(fifo)
  if not ok then error("bench: " .. message, 0) end
  local names = {}
  for name in pairs(sources or {}) do names[#names + 1] = name end
  table.sort(names)
  for i, name in ipairs(names) do names[i] = " " .. quote(name .. "=" .. sources[name]) end
  local command = ("exec %s%s %s %s %s %s %s%s < %s"):format(
    cpu and ("taskset -c %d setarch -R "):format(cpu) or "", quote(interpreter), quote(script_dir .. "/worker.lua"),
    set.name, quote(serializer), phase, quick and "quick" or "full", table.concat(names), quote(fifo))
  local answers = assert(io.popen(command, "r"))
  local commands = assert(io.open(fifo, "w"))  -- blocks until the worker's shell opens it
  os.remove(fifo)
  commands:setvbuf("no")
  local ready = answers:read("*l")
  local bytes = ready and tonumber(ready:match("^ready (%d+)$"))
  if not bytes then
    commands:close()
    answers:close()
    error(("bench: the %s worker for %s %s did not start (its error is above)"):format(serializer, set.name, phase), 0)
  end
  return {commands = commands, answers = answers, serializer = serializer, bytes = bytes}
end

local function take(worker)
  worker.commands:write("go\n")
  local line = worker.answers:read("*l")
  local wall, cpu, faults = (line or ""):match("^(%S+) (%S+) (%S+)$")
  if not wall then error(("bench: the %s worker stopped (its error is above)"):format(worker.serializer), 0) end
  return {wall = tonumber(wall), cpu = tonumber(cpu), faults = tonumber(faults)}
end

local function stop(worker)
  worker.commands:write("quit\n")
  worker.commands:close()
  worker.answers:close()
end

-- Times `serializer` against `reference` (the floor, or another
-- serializer) on `set` in `phase`: for each of options.cpus (a list of CPU
-- numbers, or {false}: no pinning) a pair of workers pinned to that CPU,
-- taking `pairs` counted pairs after `warmup` others. A figure that kept
-- fewer than half of its pairs takes another pair of processes, on the
-- least busy CPU that it has not used, and so on, at most as many more as
-- it had. Returns {ratio, kept, disturbed, more, floor_cpu, cpu,
-- floor_faults, faults} (medians over all the pairs kept, ratio of
-- reference time / serializer time; more: the pairs of processes added;
-- CPU in seconds, faults per sample; floor_ is the reference's side) and
-- the stream bytes of the serializer's sample.
function M.measure(options, set, reference, serializer, phase)
  local ratios, kept_floor, kept, floor_faults, faults = {}, {}, {}, {}, {}
  local set_aside, bytes = 0, nil
  local cpus = options.cpus
  if cpus[1] then cpus = M.least_busy(cpus) end
  local used = {}
  local function run(cpu)
    if cpu then used[cpu] = true end
    local floor = start(options.interpreter, cpu, set, reference, phase, options.quick, options.sources)
    local other = start(options.interpreter, cpu, set, serializer, phase, options.quick, options.sources)
    bytes = other.bytes
    local samples = {}
    for i = 1, options.warmup + options.pairs do
      local a = take(floor)
      local b = take(other)
      if i > options.warmup then samples[#samples + 1] = {a, b} end
    end
    stop(floor)
    stop(other)

    local floor_cpu, cpu_time = {}, {}
    for i, p in ipairs(samples) do floor_cpu[i], cpu_time[i] = p[1].cpu, p[2].cpu end
    local limits = {median(floor_cpu) * M.cpu_slack, median(cpu_time) * M.cpu_slack}
    local function disturbed(sample, side)
      return sample.wall > sample.cpu * M.wall_slack or sample.cpu > limits[side]
    end
    for _, p in ipairs(samples) do
      if disturbed(p[1], 1) or disturbed(p[2], 2) then
        set_aside = set_aside + 1
      else
        ratios[#ratios + 1] = p[1].cpu / p[2].cpu
        kept_floor[#kept_floor + 1], kept[#kept + 1] = p[1].cpu, p[2].cpu
        floor_faults[#floor_faults + 1], faults[#faults + 1] = p[1].faults, p[2].faults
      end
    end
  end
  for _, cpu in ipairs(cpus) do run(cpu) end
  local more = 0
  while #ratios < #cpus * options.pairs / 2 and more < #cpus do
    more = more + 1
    run(cpus[1] and M.least_busy({cpus[1]}, used)[1])
  end
  return {ratio = median(ratios), kept = #ratios, disturbed = set_aside, more = more, floor_cpu = median(kept_floor),
          cpu = median(kept), floor_faults = median(floor_faults), faults = median(faults)}, bytes
end

-- The busy ticks (user, nice, system, irq, softirq, steal) of each CPU so
-- far, by CPU number; nil without /proc/stat.
local function busy_ticks()
  local file = io.open("/proc/stat", "r")
  if not file then return nil end
  local ticks = {}
  for line in file:lines() do
    local cpu, user, nice, system, _, _, irq, softirq, steal =
      line:match("^cpu(%d+)" .. ("%s+(%d+)"):rep(8))
    if cpu then
      ticks[tonumber(cpu)] = user + nice + system + irq + softirq + steal
    end
  end
  file:close()
  return ticks
end

-- As many CPUs as `cpus` lists, of those M.cpus chooses from but those in
-- the set `used`: the least busy over a tenth of a second, the last ones
-- where that ties; `cpus` itself where /proc/stat cannot tell.
function M.least_busy(cpus, used)
  local before = busy_ticks()
  os.execute("sleep 0.1")
  local after = busy_ticks()
  if not before or not after then return cpus end
  local candidates = {}
  for cpu = 0, M.cpu_count - 1 do
    if before[cpu] and after[cpu] and not (used and used[cpu]) then candidates[#candidates + 1] = {cpu = cpu, busy = after[cpu] - before[cpu]} end
  end
  if #candidates < #cpus then return cpus end
  table.sort(candidates, function(a, b)
    if a.busy ~= b.busy then return a.busy < b.busy end
    return a.cpu > b.cpu
  end)
  local chosen = {}
  for i = 1, #cpus do chosen[i] = candidates[i].cpu end
  return chosen
end

-- The CPUs that the worker pairs of a figure are pinned to, one pair each:
-- the last `count` of this machine (M.measure takes the least busy ones
-- instead where it can tell), or {false} (no pinning) without taskset,
-- setarch or nproc.
function M.cpus(count)
  local tools = os.execute("command -v taskset >/dev/null && command -v setarch >/dev/null")
  local pipe = io.popen("nproc 2>/dev/null")
  local n = pipe and tonumber(pipe:read("*l") or "")
  if pipe then pipe:close() end
  local list = {}
  if (tools == 0 or tools == true) and n then
    M.cpu_count = n
    for i = 1, count do list[i] = (n - i) % n end
  else
    for i = 1, count do list[i] = false end
  end
  return list
end

return M
