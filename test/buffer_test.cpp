// The growth rules of marshal_buffer (doubling until more than the write's
// size is free; a write larger than the block sizes the block after it),
// its first block in its owner's payload, and its blocks: userdata of its
// owner's.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "call_owner.h"
#include "marshal/buffer.h"
#include "marshal/stream.h"

namespace {

struct owner_payload {
  call_object head;
  char first[128];
};

struct Buffer : call_owner<owner_payload> {
  marshal_buffer b{};
  Buffer() { buffer_init_in(&b, &object->head, object->first, sizeof object->first); }
  void write(size_t n, char byte = 'x') {
    std::string bytes(n, byte);
    EXPECT_EQ(buffer_write(L, bytes.data(), n, &b), 0);
  }
  // The block that the owner holds as the stream's: its bytes, or null.
  const void *held() {
    lua_getfenv(L, encode_frame::state);
    lua_rawgeti(L, -1, stream_block);
    const void *p = lua_touserdata(L, -1);
    lua_pop(L, 2);
    return p;
  }
};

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

// The longest length a field holds passes, one more raises.
int check_length(lua_State *L) {
  buffer_check_length(L, static_cast<size_t>(lua_tonumber(L, 1)));
  return 0;
}

TEST(Buffer, TheLengthLimitIsTheFieldsRange) {
  Buffer buf;
  for (double n : {0.0, 4294967295.0, 4294967296.0}) {
    lua_pushcfunction(buf.L, check_length);
    lua_pushnumber(buf.L, n);
    const int status = lua_pcall(buf.L, 1, 0, 0);
    EXPECT_EQ(status != 0, n > 4294967295.0) << n;
    if (status) lua_pop(buf.L, 1);
  }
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

// Each block is a userdata that the owner holds, the latest in place of
// the one before it; the bytes go along as it grows, from the first block
// and from block to block, through collections in between.
TEST(Buffer, BlocksAreTheOwnersAndKeepTheBytes) {
  auto pattern = [](size_t i) { return static_cast<char>(i * 7 + i / 4093); };
  Buffer buf;
  auto fill = [&](size_t n) {
    std::string bytes(n, 0);
    for (size_t i = 0; i < n; i++) bytes[i] = pattern(buf.b.length + i);
    EXPECT_EQ(buffer_write(buf.L, bytes.data(), n, &buf.b), 0);
  };
  fill(100);
  EXPECT_EQ(buf.held(), nullptr) << "in the first block";
  for (size_t n : {size_t{100}, size_t{5000}, size_t{1} << 20, size_t{1} << 16}) {
    fill(n);
    EXPECT_EQ(buf.held(), buf.b.data) << n;
    lua_gc(buf.L, LUA_GCCOLLECT, 0);
    for (size_t i = 0; i < buf.b.length; i += 4093) ASSERT_EQ(buf.b.data[i], pattern(i)) << n << " at " << i;
    ASSERT_EQ(buf.b.data[buf.b.length - 1], pattern(buf.b.length - 1)) << n;
  }
}

}  // namespace
