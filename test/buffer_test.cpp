// The growth rule of marshal_buffer: first block of 128 bytes, and doubling
// until more than the write's size is free.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "marshal/buffer.h"

namespace {

struct Buffer {
  lua_State *L = luaL_newstate();
  marshal_buffer b{};
  Buffer() { buffer_init(L, &b); }
  ~Buffer() {
    buffer_free(&b);
    lua_close(L);
  }
  void write(size_t n, char byte = 'x') {
    std::string bytes(n, byte);
    EXPECT_EQ(buffer_write(L, bytes.data(), n, &b), 0);
  }
};

TEST(Buffer, StartsWith128Bytes) {
  Buffer buf;
  EXPECT_EQ(buf.b.capacity, 128u);
  EXPECT_EQ(buf.b.length, 0u);
  EXPECT_EQ(buf.b.read_pos, 0u);
  EXPECT_NE(buf.b.data, nullptr);
}

TEST(Buffer, FillsExactlyWithoutGrowingThenDoubles) {
  Buffer buf;
  buf.write(120);
  buf.write(8);
  EXPECT_EQ(buf.b.capacity, 128u);
  EXPECT_EQ(buf.b.length, 128u);
  buf.write(1);
  EXPECT_EQ(buf.b.capacity, 256u);
  EXPECT_EQ(buf.b.length, 129u);
}

TEST(Buffer, GrowsUntilMoreThanTheWriteIsFree) {
  Buffer buf;
  buf.write(1, 'a');
  buf.write(255, 'b');  // 256 would leave exactly 255 free: not enough
  EXPECT_EQ(buf.b.capacity, 512u);
  EXPECT_EQ(buf.b.length, 256u);
  EXPECT_EQ(buf.b.data[0], 'a');
  EXPECT_EQ(buf.b.data[255], 'b');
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

// The blocks kept between pieces: a small block stays with its buffer,
// within one budget for all of a call's buffers, which a block taken back
// by its buffer's next piece leaves again; the blocks kept are freed apart
// from the rest. Buffers of 16 KiB each, the largest kept.
TEST(Buffer, KeepsSmallBlocksWithinOneBudget) {
  lua_State *L = luaL_newstate();
  constexpr int n = buffer_kept_budget / buffer_kept_block + 2;
  marshal_buffer pieces[n] = {};
  buffer_keep keep = {0};
  auto fill = [&](marshal_buffer *b, size_t bytes) {
    std::string s(bytes, 'k');
    buffer_write(L, s.data(), s.size(), b);
  };
  for (marshal_buffer &b : pieces) {
    buffer_open_piece(L, keep, &b, nullptr);
    fill(&b, buffer_kept_block / 2 + 1);
    ASSERT_EQ(b.capacity, buffer_kept_block);
  }
  for (int i = 0; i < n; i++) {
    buffer_close_piece(keep, &pieces[i]);
    const bool within = (i + 1) * buffer_kept_block <= buffer_kept_budget;
    EXPECT_EQ(buffer_kept(&pieces[i]), within) << "piece " << i;
  }
  EXPECT_EQ(keep.kept_bytes, buffer_kept_budget);

  // Taken back by the next piece of its buffer: out of the budget, so that
  // closing that piece keeps it again; and so for a buffer freed apart.
  for (int round = 0; round < 3; round++) {
    buffer_open_piece(L, keep, &pieces[0], nullptr);
    EXPECT_EQ(pieces[0].capacity, buffer_kept_block) << "the kept block, round " << round;
    EXPECT_EQ(pieces[0].length, 0u);
    EXPECT_EQ(keep.kept_bytes, buffer_kept_budget - buffer_kept_block);
    buffer_close_piece(keep, &pieces[0]);
    EXPECT_TRUE(buffer_kept(&pieces[0])) << "round " << round;
  }
  buffer_free_kept(keep, &pieces[1]);
  EXPECT_FALSE(buffer_kept(&pieces[1]));
  EXPECT_EQ(keep.kept_bytes, buffer_kept_budget - buffer_kept_block);
  buffer_open_piece(L, keep, &pieces[n - 1], nullptr);
  fill(&pieces[n - 1], buffer_kept_block / 2 + 1);
  buffer_close_piece(keep, &pieces[n - 1]);
  EXPECT_TRUE(buffer_kept(&pieces[n - 1])) << "in the room that the block freed apart left";

  // Larger than a kept block: freed, whatever the budget.
  marshal_buffer large = {};
  buffer_keep empty = {0};
  buffer_open_piece(L, empty, &large, nullptr);
  fill(&large, buffer_kept_block);
  buffer_close_piece(empty, &large);
  EXPECT_FALSE(buffer_kept(&large));
  EXPECT_EQ(empty.kept_bytes, 0u);

  for (marshal_buffer &b : pieces) buffer_free_kept(keep, &b);
  EXPECT_EQ(keep.kept_bytes, 0u);
  lua_close(L);
}

// A first block in place: it grows out into a block of the heap with its
// bytes, and a piece closed on it keeps it at no cost to the budget.
TEST(Buffer, FirstBlockInPlace) {
  lua_State *L = luaL_newstate();
  char block[buffer_first_capacity];
  marshal_buffer b = {};
  buffer_keep keep = {0};
  buffer_open_piece(L, keep, &b, block);
  EXPECT_EQ(b.data, block);
  EXPECT_EQ(b.capacity, buffer_first_capacity);
  buffer_close_piece(keep, &b);
  EXPECT_EQ(b.data, block);
  EXPECT_EQ(keep.kept_bytes, 0u);
  buffer_open_piece(L, keep, &b, block);
  std::string bytes;
  for (int i = 0; i < 300; i++) bytes += static_cast<char>(i);
  buffer_write(L, bytes.data(), 100, &b);
  buffer_write(L, bytes.data() + 100, 200, &b);
  EXPECT_NE(b.data, block);
  EXPECT_EQ(b.capacity, 512u);
  EXPECT_EQ(std::string(b.data, b.length), bytes);
  buffer_free(&b);
  lua_close(L);
}

}  // namespace
