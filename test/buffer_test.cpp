// The growth rules of marshal_buffer (doubling until more than the write's
// size is free; a write larger than the first block sizes the block after
// it), its first block in place, and its large blocks.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "marshal/buffer.h"
#include "marshal/stream.h"

namespace {

struct Buffer {
  lua_State *L = luaL_newstate();
  char first[128];
  marshal_buffer b{};
  Buffer() { buffer_init_in(&b, first, sizeof first); }
  ~Buffer() {
    buffer_free(&b);
    lua_close(L);
  }
  void write(size_t n, char byte = 'x') {
    std::string bytes(n, byte);
    EXPECT_EQ(buffer_write(L, bytes.data(), n, &b), 0);
  }
};

TEST(Buffer, FillsExactlyWithoutGrowingThenDoubles) {
  Buffer buf;
  buf.write(120);
  buf.write(8);
  EXPECT_EQ(buf.b.capacity, 128u);
  EXPECT_EQ(buf.b.length, 128u);
  EXPECT_EQ(buf.b.data, buf.first);
  buf.write(1);
  EXPECT_EQ(buf.b.capacity, 256u);
  EXPECT_EQ(buf.b.length, 129u);
  EXPECT_NE(buf.b.data, buf.first) << "grown out of the first block";
  EXPECT_EQ(std::string(buf.b.data, 129), std::string(129, 'x'));
}

TEST(Buffer, GrowsUntilMoreThanTheWriteIsFree) {
  Buffer buf;
  buf.write(100, 'a');
  buf.write(100, 'b');  // out of the first block: doubled once
  EXPECT_EQ(buf.b.capacity, 256u);
  buf.write(56, 'c');   // fills it
  buf.write(256, 'd');  // 512 would leave exactly 256 free: not enough
  EXPECT_EQ(buf.b.capacity, 1024u);
  EXPECT_EQ(buf.b.length, 512u);
  EXPECT_EQ(std::string(buf.b.data, 512),
            std::string(100, 'a') + std::string(100, 'b') + std::string(56, 'c') + std::string(256, 'd'));
}

// A write larger than the whole first block takes a block of its size and
// the first block's again, so that a long string's stream is not twice its
// size; from there on the block doubles. Only the first block's overflow is
// sized so.
TEST(Buffer, AWriteLargerThanTheFirstBlockSizesTheNext) {
  Buffer buf;
  buf.write(10, 'a');
  buf.write(1000, 'b');
  EXPECT_EQ(buf.b.capacity, 10u + 1000 + 128);
  EXPECT_EQ(buf.b.length, 1010u);
  buf.write(128, 'c');  // fits the room kept
  EXPECT_EQ(buf.b.capacity, 1138u);
  buf.write(5000, 'd');  // larger than the block, but not the first block's
  EXPECT_EQ(buf.b.capacity, 1138u * 8);
  EXPECT_EQ(std::string(buf.b.data, buf.b.length),
            std::string(10, 'a') + std::string(1000, 'b') + std::string(128, 'c') + std::string(5000, 'd'));
  EXPECT_EQ(buffer_sized_capacity(128, 0, SIZE_MAX - 127), 0u) << "past the size type";
  EXPECT_EQ(buffer_sized_capacity(128, 1, SIZE_MAX - 128), 0u) << "past the size type";
  EXPECT_EQ(buffer_sized_capacity(128, 1, SIZE_MAX - 129), SIZE_MAX);
}

TEST(Buffer, GrownCapacityTable) {
  struct Row {
    size_t capacity, length, n, grown;
  } rows[] = {
      {128, 120, 9, 256},    {128, 0, 128, 256},   {128, 0, 129, 256},  {128, 1, 255, 512},
      {128, 1, 254, 256},    {256, 200, 1000, 2048}, {128, 128, 1, 256},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(buffer_grown_capacity(r.capacity, r.length, r.n), r.grown)
        << r.capacity << " " << r.length << " " << r.n;
  }
  EXPECT_EQ(buffer_grown_capacity(SIZE_MAX / 2 + 1, 0, SIZE_MAX / 2 + 1), 0u) << "past the size type";
}

// A write that a 32-bit length cannot describe, from one byte past the
// field's range up: buffer_write and buffer_grow raise "buffer too long"
// before they allocate, and the buffer keeps its block and bytes. (The
// string of 4294967295 bytes, the longest that fits, is in large_test.cpp.)
struct TooLong {
  marshal_buffer *b;
  size_t n;
  bool grow;  // buffer_grow itself, else buffer_write
};

int write_too_long(lua_State *L) {
  auto *call = static_cast<TooLong *>(lua_touserdata(L, 1));
  static const char byte = 'x';  // never read: the write raises first
  if (call->grow) {
    buffer_grow(L, call->b, call->n);
  } else {
    buffer_write(L, &byte, call->n, call->b);
  }
  return 0;
}

TEST(Buffer, WritePastTheLengthFieldRaises) {
  for (size_t n : {size_t{UINT32_MAX} + 1, size_t{UINT32_MAX} * 2, SIZE_MAX / 2 + 1, SIZE_MAX}) {
    for (bool grow : {false, true}) {
      Buffer buf;
      buf.write(100, 'a');
      TooLong call{&buf.b, n, grow};
      ASSERT_NE(lua_cpcall(buf.L, write_too_long, &call), 0) << n;
      std::string message = lua_tostring(buf.L, -1);
      EXPECT_NE(message.find("buffer too long"), std::string::npos) << n << (grow ? " grow: " : ": ") << message;
      EXPECT_EQ(buf.b.capacity, 128u) << n;
      EXPECT_EQ(buf.b.length, 100u) << n;
      EXPECT_EQ(std::string(buf.b.data, 100), std::string(100, 'a')) << n;
    }
  }
}

// Blocks that grow to 256 KiB or more are mappings placed at 2 MiB
// boundaries, of 2 MiB at least (so that the system can give them huge
// pages); a block that one write sized stays in the heap. The bytes go
// along whichever way the block grows: out of the first block, out of the
// heap, within its mapping, and as a mapping.
// The string path's size sum: 0 where size_t cannot hold it, which on a
// 32-bit host a length that the 32-bit field allows can reach.
TEST(Buffer, StringEntrySizeDoesNotWrap) {
  EXPECT_EQ(string_entry_size(0), string_head);
  EXPECT_EQ(string_entry_size(SIZE_MAX - string_head), SIZE_MAX);
  EXPECT_EQ(string_entry_size(SIZE_MAX - string_head + 1), 0u) << "past the size type";
  EXPECT_EQ(string_entry_size(SIZE_MAX), 0u) << "past the size type";
  // The longest string a stream holds: its entry on a 64-bit host; on a
  // 32-bit one, no entry (the encoder raises "Out of memory!").
  const size_t longest = max_field;
  EXPECT_EQ(string_entry_size(longest), SIZE_MAX > UINT32_MAX ? longest + string_head : 0u);
}

TEST(Buffer, LargeBlocksAreMappingsAtHugePageBoundaries) {
  constexpr size_t mib = 1u << 20;
  auto pattern = [](size_t i) { return static_cast<char>(i * 7 + i / 4093); };
  auto check = [&](const marshal_buffer &b, const char *what) {
    for (size_t i = 0; i < b.length; i += 4093) ASSERT_EQ(b.data[i], pattern(i)) << what << " at " << i;
    ASSERT_EQ(b.data[b.length - 1], pattern(b.length - 1)) << what;
  };
  auto fill = [&](Buffer &buf, size_t n) {
    std::string bytes(n, 0);
    for (size_t i = 0; i < n; i++) bytes[i] = pattern(buf.b.length + i);
    EXPECT_EQ(buffer_write(buf.L, bytes.data(), n, &buf.b), 0);
  };
#if defined(__linux__)
  const bool maps = true;
#else
  const bool maps = false;  // blocks come from malloc
#endif
  auto aligned = [&](const marshal_buffer &b) {
#if defined(__linux__)
    return reinterpret_cast<std::uintptr_t>(b.data) % (2 * mib) == 0;
#else
    (void)b;
    return true;
#endif
  };
  {
    Buffer buf;
    fill(buf, 100);
    fill(buf, 100);  // out of the first block
    fill(buf, mib / 16 - 200);  // within the heap
    EXPECT_EQ(buf.b.capacity, mib / 8);
    EXPECT_FALSE(buf.b.mapping);
    fill(buf, mib / 8);  // out of the heap into a mapping
    EXPECT_EQ(buf.b.capacity, mib / 4);
    EXPECT_EQ(buf.b.mapping, maps);
    check(buf.b, "out of the heap");
    EXPECT_TRUE(aligned(buf.b));
    const char *mapping = buf.b.data;
    fill(buf, mib / 8);  // into the rest of its mapping
    EXPECT_EQ(buf.b.capacity, mib / 2);
    EXPECT_EQ(buf.b.data, mapping);
    check(buf.b, "within its mapping");
    fill(buf, 5 * mib);  // a mapping grown
    EXPECT_EQ(buf.b.capacity, 8 * mib);
    check(buf.b, "grown");
    EXPECT_TRUE(aligned(buf.b));
  }
  {
    Buffer buf;
    fill(buf, 3 * mib);  // from the first block: sized, in the heap
    EXPECT_EQ(buf.b.capacity, 3 * mib + 128);
    EXPECT_FALSE(buf.b.mapping);
    check(buf.b, "from the first block");
    fill(buf, 129);  // out of the heap into a mapping
    EXPECT_EQ(buf.b.capacity, 6 * mib + 256);
    EXPECT_EQ(buf.b.mapping, maps);
    check(buf.b, "sized, then doubled");
    EXPECT_TRUE(aligned(buf.b));
  }
  {
    Buffer buf;
    fill(buf, 40 * mib);  // sized past glibc's largest mmap threshold: a mapping
    EXPECT_EQ(buf.b.capacity, 40 * mib + 128);
    EXPECT_EQ(buf.b.mapping, maps);
    check(buf.b, "sized as a mapping");
    EXPECT_TRUE(aligned(buf.b));
  }
}

}  // namespace
