// The encoder's reference numbering: identity by type and address, the
// highest constant position winning, and the hash table past the anchors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "call_owner.h"
#include "marshal/numbering.h"

namespace {

struct Numbering : call_owner<call_object> {
  numbering n{};
  Numbering() {
    numbering_reset(n);
    numbering_init(n, object);
  }
  keep enter(value_key key, std::uint32_t index, int *slot = nullptr) {
    int ignored;
    return numbering_enter(L, n, key, index, slot ? slot : &ignored);
  }
};

// Distinct addresses, as the objects of a Lua state have them.
std::vector<char> arena(4096 * 16);
value_key table_at(std::size_t i) { return {&arena[i * 16], LUA_TTABLE}; }

TEST(Numbering, AnchorsFirstThenTheList) {
  Numbering num;
  for (int i = 0; i < anchor_slots; i++) {
    int slot = -1;
    EXPECT_EQ(num.enter(table_at(i), static_cast<std::uint32_t>(i + 1), &slot), keep::anchor);
    EXPECT_EQ(slot, i);
  }
  EXPECT_EQ(num.enter(table_at(anchor_slots), 100), keep::list);
  // The anchored values moved into the hash table with their indices.
  for (int i = 0; i < anchor_slots; i++) EXPECT_EQ(numbering_find(num.n, table_at(i)), i + 1u);
  EXPECT_EQ(numbering_find(num.n, table_at(anchor_slots)), 100u);
  EXPECT_EQ(numbering_find(num.n, table_at(anchor_slots + 1)), 0u);
}

// A constant at several positions is known by the highest: entered again,
// it takes the later index in place and needs no keeping of its own.
TEST(Numbering, AValueEnteredAgainIsRenumberedInPlace) {
  for (int before : {0, anchor_slots + 3}) {  // among the anchors, and in the hash table
    Numbering num;
    for (int i = 0; i < before; i++) num.enter(table_at(100 + i), static_cast<std::uint32_t>(i + 1));
    const auto index = static_cast<std::uint32_t>(before + 1);
    EXPECT_NE(num.enter(table_at(3), index), keep::nothing);
    EXPECT_EQ(num.enter(table_at(3), index + 9), keep::nothing) << before;
    EXPECT_EQ(numbering_find(num.n, table_at(3)), index + 9) << before;
  }
}

// Objects of different types may share an address where a userdata's
// payload ends its block (a zero-length one) and another object's block
// begins, at any alignment that the allocator gives: tables and functions
// begin their blocks, a payload lies after its header. Each keeps its own
// index, among the anchors and in the hash table.
TEST(Numbering, KeysStayExactAtAnyAlignment) {
  for (int filler : {0, 2 * anchor_slots}) {
    for (std::size_t offset = 1; offset <= 16; offset++) {
      Numbering num;
      for (int i = 0; i < filler; i++) num.enter(table_at(200 + i), static_cast<std::uint32_t>(50 + i));
      const char *at = &arena[64 + offset];
      num.enter({at, LUA_TTABLE}, 1);
      for (std::size_t back = 0; back <= 3; back++) {  // payloads ending where the table begins, or before
        num.enter({at - back, LUA_TUSERDATA}, static_cast<std::uint32_t>(10 + back));
      }
      EXPECT_EQ(numbering_find(num.n, {at, LUA_TTABLE}), 1u) << filler << " " << offset;
      for (std::size_t back = 0; back <= 3; back++) {
        EXPECT_EQ(numbering_find(num.n, {at - back, LUA_TUSERDATA}), 10 + back) << filler << " " << offset;
      }
    }
  }
}

// The table grows from 64 slots exactly when an enter would leave it more
// than three quarters full: eightfold up to 32768 slots, then twofold; after
// every enter its size is the least size of that row that holds the values
// at three quarters.
TEST(Numbering, TheHashTableGrowsAndKeepsEveryValue) {
  Numbering num;
  const std::size_t count = 60000;
  auto key = [](std::size_t i) {
    return value_key{reinterpret_cast<const void *>((std::uintptr_t{0x7f12} << 32) + i * 48), LUA_TTABLE};
  };
  std::size_t expected = 64;
  for (std::size_t i = 0; i < count; i++) {
    num.enter(key(i), static_cast<std::uint32_t>(i + 1));
    if (!num.n.known) continue;  // still among the anchors
    while ((i + 1) * 4 > expected * 3) expected = expected < 32768 ? expected * 8 : expected * 2;
    ASSERT_EQ(num.n.known_mask + 1, expected) << "after " << i + 1 << " values";
  }
  for (std::size_t i = 0; i < count; i++) {
    ASSERT_EQ(numbering_find(num.n, key(i)), i + 1) << i;
  }
  EXPECT_EQ(num.n.known_count, count);
}

// Tables keep the order of addresses within spans, of a few times the
// address space that a small table's slots cover and of 64 MiB at least in
// a large one: values made one after the other, values that meet modulo
// the table's size within a span, values far apart in the address space
// and values at the ends of spans are all found, each under its own index,
// and nothing else is; at each scale, the table ends at the size given.
TEST(Numbering, EveryTableFindsEveryValueOfEveryLayout) {
  struct scale {
    std::uintptr_t in_a_row, apart, edges, scattered;
    int apart_bits;             // 16 x 2^apart_bits bytes apart: the final table's size
    std::size_t table_size;     // at least
  };
  for (const scale &sc : {scale{2000, 400, 100, 400, 12, 4096}, scale{12000, 4000, 1000, 4000, 15, 32768},
                          scale{120000, 30000, 4000, 30000, 18, std::size_t{1} << 18}}) {
    Numbering num;
    std::vector<std::uintptr_t> addresses;
    const std::uintptr_t base = std::uintptr_t{0x7f12} << 32;
    for (std::uintptr_t i = 0; i < sc.in_a_row; i++) addresses.push_back(base + i * 64);  // made in a row
    for (std::uintptr_t i = 0; i < sc.apart; i++) {
      addresses.push_back(base + (std::uintptr_t{1} << 30) + i * (std::uintptr_t{16} << sc.apart_bits));
    }
    for (std::uintptr_t i = 1; i <= sc.edges; i++) {
      for (int bits : {26, sc.apart_bits + 6}) {  // the last granule of a span, and the first of the next
        addresses.push_back(base + (i << bits) - 16);
        addresses.push_back(base + (i << bits));
      }
    }
    std::uint64_t x = 88172645463325252u;  // xorshift: scattered addresses
    for (std::uintptr_t i = 0; i < sc.scattered; i++) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      addresses.push_back((x & ((std::uint64_t{1} << 47) - 1)) & ~std::uint64_t{15});
    }
    std::sort(addresses.begin() + static_cast<std::ptrdiff_t>(sc.in_a_row), addresses.end());
    addresses.erase(std::unique(addresses.begin() + static_cast<std::ptrdiff_t>(sc.in_a_row), addresses.end()),
                    addresses.end());
    auto key = [](std::uintptr_t a) { return value_key{reinterpret_cast<const void *>(a), LUA_TTABLE}; };
    for (std::size_t i = 0; i < addresses.size(); i++) {
      if (numbering_find(num.n, key(addresses[i])) == 0) num.enter(key(addresses[i]), static_cast<std::uint32_t>(i + 1));
    }
    ASSERT_GE(num.n.known_mask + 1, sc.table_size);
    std::size_t found = 0;
    for (std::size_t i = 0; i < addresses.size(); i++) {
      const std::uint32_t index = numbering_find(num.n, key(addresses[i]));
      ASSERT_NE(index, 0u) << std::hex << addresses[i];
      ASSERT_EQ(addresses[index - 1], addresses[i]);
      found++;
    }
    EXPECT_EQ(num.n.known_count, found);
    EXPECT_EQ(numbering_find(num.n, key(base + 32)), 0u);  // between two values made in a row
    EXPECT_EQ(numbering_find(num.n, {reinterpret_cast<const void *>(base + 64), LUA_TUSERDATA}), 0u);  // a payload after a value
  }
}

// A miss is remembered for the enter that follows it; another value taking
// that slot in between must not make the two share it.
TEST(Numbering, AMissedSlotTakenInBetween) {
  Numbering num;
  for (int i = 0; i <= anchor_slots; i++) num.enter(table_at(i), static_cast<std::uint32_t>(i + 1));
  const value_key wanted = table_at(1000);
  ASSERT_EQ(numbering_find(num.n, wanted), 0u);
  const std::uintptr_t *slot = num.n.missed;
  ASSERT_NE(slot, nullptr);
  // Another value whose probe ends in the same free slot.
  value_key other{};
  for (std::size_t i = 1001; i < arena.size() / 16 && !other.at; i++) {
    if (numbering_find(num.n, table_at(i)) == 0 && num.n.missed == slot) other = table_at(i);
  }
  ASSERT_NE(other.at, nullptr);
  ASSERT_EQ(numbering_find(num.n, wanted), 0u);
  EXPECT_EQ(num.enter(other, 70), keep::list);
  EXPECT_EQ(num.enter(wanted, 71), keep::list);
  EXPECT_EQ(numbering_find(num.n, other), 70u);
  EXPECT_EQ(numbering_find(num.n, wanted), 71u);
}

// The remembered miss is for its own key only: a value entered right after
// another value's miss goes to its own slot, where a lookup finds it.
TEST(Numbering, AMissIsForItsOwnKeyOnly) {
  Numbering num;
  for (int i = 0; i <= anchor_slots; i++) num.enter(table_at(i), static_cast<std::uint32_t>(i + 1));
  const value_key missed = table_at(1000);
  ASSERT_EQ(numbering_find(num.n, missed), 0u);
  const std::uintptr_t *missed_slot = num.n.missed;
  // A value whose probe ends in another free slot.
  value_key entered{};
  for (std::size_t i = 1001; i < arena.size() / 16 && !entered.at; i++) {
    if (numbering_find(num.n, table_at(i)) == 0 && num.n.missed != missed_slot) entered = table_at(i);
  }
  ASSERT_NE(entered.at, nullptr);
  ASSERT_EQ(numbering_find(num.n, missed), 0u);
  EXPECT_EQ(num.enter(entered, 70), keep::list);
  EXPECT_EQ(numbering_find(num.n, entered), 70u);
  EXPECT_EQ(numbering_find(num.n, missed), 0u);
  EXPECT_EQ(num.enter(missed, 71), keep::list);
  EXPECT_EQ(numbering_find(num.n, entered), 70u);
  EXPECT_EQ(numbering_find(num.n, missed), 71u);
}

}  // namespace
