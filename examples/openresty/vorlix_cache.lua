-- A cache of Lua values for OpenResty and nginx's Lua module: the streams
-- live in a lua_shared_dict, which every worker process reads, and each
-- worker keeps the values it decoded in a resty.lrucache, so a value is
-- decoded once per worker while its stream stays the same. nginx.conf here
-- shows the set-up; test/openresty_example_test.sh runs it.
--
-- Require vorlix in init_by_lua*, before this module: require "vorlix"
-- sets the globals marshal and lfs, and nginx's Lua module warns of any
-- global set in a request handler (its _G write guard).
local lrucache = require "resty.lrucache"
local marshal = assert(marshal, 'require "vorlix" in init_by_lua first')
local encode, decode = marshal.encode, marshal.decode

local M = {}

local streams = ngx.shared.vorlix_cache   -- lua_shared_dict vorlix_cache 16m;
-- This worker's decoded values, by key: {stream, value}. Made per worker:
-- init_worker_by_lua calls M.init_worker().
local decoded

function M.init_worker()
  local err
  decoded, err = lrucache.new(1000)
  if not decoded then error("resty.lrucache: " .. err) end
end

-- Saves value under key for every worker, for ttl seconds (0: no expiry).
function M.set(key, value, ttl)
  local ok, err = streams:set(key, encode(value), ttl or 0)
  if not ok then return nil, err end   -- "no memory": the dict is full
  return true
end

-- The value under key, or nil; and whether this worker had it decoded
-- already. The value is shared by every request of this worker: read it,
-- do not change it (marshal.clone gives a copy of your own).
function M.get(key)
  local stream = streams:get(key)
  if stream == nil then
    decoded:delete(key)
    return nil, false
  end
  local kept = decoded:get(key)
  -- Another worker may have saved a new stream since: equal bytes, same value.
  if kept and kept[1] == stream then return kept[2], true end
  local value = decode(stream)
  decoded:set(key, {stream, value})
  return value, false
end

return M
