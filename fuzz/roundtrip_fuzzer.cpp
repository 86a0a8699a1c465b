// Fuzz target: the round-trip property over value graphs built from the
// input. The bytes drive the builder of test/values.lua in place of its
// random draws (each draw takes the next bytes; past the end every draw is
// 1), and the graph must come back whole from decode(encode(v, c), c) and
// from clone(v, c): same shape, same sharing and cycles, hooked values
// rebuilt through their hooks, constants as themselves.
#include <lua.hpp>

#include <cstddef>
#include <cstdint>

#include "fuzz_host.h"

namespace {

const char *setup = R"lua(
package.path = ")lua" VORLIX_TEST_DIR R"lua(/?.lua;" .. package.path
local values = require "values"
local encode, decode, clone = marshal.encode, marshal.decode, marshal.clone

-- draw(n) from the input: one byte for n up to 256, else four.
local function drawing(bytes)
  local pos = 0
  return function(n)
    local width = n <= 256 and 1 or 4
    if pos + width > #bytes then return 1 end
    local x = 0
    for i = pos + width, pos + 1, -1 do x = x * 256 + bytes:byte(i) end
    pos = pos + width
    return x % n + 1
  end
end

function check(bytes)
  local v, c = values.build(drawing(bytes))
  local s = encode(v, c)
  local d = decode(s, c)
  if not values.same(v, d, c) then return "decode(encode(v, c), c) differs from v" end
  if not values.same(v, clone(v, c), c) then return "clone(v, c) differs from v" end
  if #encode(d, c) ~= #s then return "the copy encodes to another length" end
end
)lua";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz_host::Budget budget;
  lua_State *L = fuzz_host::open(&budget);
  fuzz_host::start(L, setup);
  fuzz_host::check(L, budget, "check", reinterpret_cast<const char *>(data), size, false);
  lua_close(L);
  return 0;
}
