// The longest string a length field describes, 4294967295 bytes, through
// marshal.encode: some 16 GiB at its peak, so it runs on its own (label
// large, make test-large) and only where that much memory is free.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "lua_host.h"
#include "marshal/buffer.h"
#include "marshal/stream.h"

namespace {

struct State {
  lua_State *L = luaL_newstate();
  std::string opened = lua_host::open(L);
  ~State() { lua_close(L); }
};

// A field of /proc/self/status or /proc/meminfo, in bytes (0 when it cannot
// be read).
std::uint64_t kib_field(const char *file, const std::string &name) {
  std::ifstream in(file);
  std::string key;
  std::uint64_t kib;
  while (in >> key) {
    if (key == name && in >> kib) return kib * 1024;
    in.ignore(256, '\n');
  }
  return 0;
}

constexpr std::uint64_t gib = 1ull << 30;

TEST(Stress, StringAtTheLengthLimit) {
  const size_t n = max_field;
  // What the call holds at its peak, all of it written to: the string; the
  // stream's buffer, sized by the string's entry as it leaves the call's
  // first block of 32 KiB (the magic byte in use), made present as it is
  // written; and the stream's string. Setting up holds less: the bytes here
  // and their copy in the Lua state. Measured with a string of 2^29 - 1
  // bytes, the peak is these three to within a few MiB; the margin is the
  // process itself.
  const std::uint64_t buffer = buffer_sized_capacity(32 * 1024, 1, string_head + n);
  const std::uint64_t peak = n + buffer + (1 + string_head + n);
  const std::uint64_t needed = peak + gib / 4;
  const std::uint64_t available = kib_field("/proc/meminfo", "MemAvailable:");
  if (available < needed) {
    GTEST_SKIP() << "needs " << static_cast<double>(needed) / gib << " GiB of free memory, "
                 << static_cast<double>(available) / gib << " GiB are";
  }
  State s;
  ASSERT_EQ(s.opened, "");
  char *bytes = static_cast<char *>(std::malloc(n));
  ASSERT_NE(bytes, nullptr);
  std::memset(bytes, 'v', n);
  bytes[n - 1] = 'z';
  lua_pushlstring(s.L, bytes, n);
  std::free(bytes);
  lua_setglobal(s.L, "big");
  EXPECT_EQ(lua_host::run(s.L, R"lua(
    local stream = marshal.encode(big)
    assert(#stream == 1 + 1 + 4 + #big, "stream length")
    assert(stream:sub(1, 6) == "\142\4\255\255\255\255", "header")
    assert(stream:sub(-2) == "vz", "last bytes")
  )lua", "limit"), "");
  // The process's peak: a larger one means the check above lets the test
  // start where it cannot finish.
  const std::uint64_t held = kib_field("/proc/self/status", "VmHWM:");
  std::printf("peak %.2f GiB, accounted for %.2f GiB\n", static_cast<double>(held) / gib,
              static_cast<double>(peak) / gib);
  EXPECT_LE(held, needed) << "the call holds more than the memory check accounts for";
}

}  // namespace
