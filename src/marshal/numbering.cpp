// Reference numbering of the encoder: the anchors, the hash table past them,
// and keeping every numbered value alive in the encode frame.
#include "marshal/numbering.h"

#include <cstring>


namespace {

// The first hash table's size. Whenever it would be more than three
// quarters full it grows: eightfold up to small_table_max slots, so that a
// value of some thousands of tables moves its keys twice rather than six
// times, then twofold (at half full, the table of a large value is twice
// the memory, fresh pages on every call, for probes that are a little
// shorter).
constexpr std::size_t first_table_size = 64;
constexpr std::size_t small_table_max = std::size_t{1} << 15;

// The objects that are numbered (tables, functions, userdata payloads)
// are each larger than 16 bytes: an address's low 4 bits seldom tell two
// of them apart.
constexpr int granule_bits = 4;

// Tables keep the order of addresses in spans (see home_slot): of four
// times the address space that the table's slots cover below
// 2^large_table_bits slots (1 MiB), of 2^min_span_bits bytes at least from
// there.
constexpr int large_table_bits = 16;
constexpr int small_span_bits = 2;
constexpr int min_span_bits = 26;

// The numbered list's chunks: the first one's room, and the most that one
// has, in values. A chunk of the most takes at most 16 KiB, under the
// 128 KiB from which glibc's malloc and LuaJIT's allocator give a block a
// mapping of its own (fresh pages on every call that makes it).
constexpr int first_list_chunk = 8;
constexpr int max_list_chunk = 1024;

// Fibonacci hashing: the golden-ratio multiplier spreads its argument over
// the table.
constexpr std::uint64_t golden_ratio = UINT64_C(0x9E3779B97F4A7C15);

bool same(value_key a, value_key b) { return a.at == b.at && a.type == b.type; }

// A key of the hash table as one word, exact whatever the allocator's
// alignment: a table's or a function's address is where its object's block
// begins, and no two live objects begin at one address; a userdata is known
// by the byte before its payload, which lies in its own header, where no
// object begins. No key is 0.
std::uintptr_t key_word(value_key key) {
  const auto a = reinterpret_cast<std::uintptr_t>(key.at);
  return key.type == LUA_TUSERDATA ? a - 1 : a;
}

// The slot where key's probe starts. The address space is cut into spans,
// and a span's objects keep their order and their distances in the table
// (modulo its size), from a place that hashing the span's number chooses.
// Objects made one after the other (a decoded value, data built by a loop
// or a parser) are then entered side by side, and the table is read and
// written a few cache lines and pages at a time, where hashing each address
// spread the probes over all of it (a million records: a cache and a TLB
// miss for nearly every table). Objects of different spans meet as hashed
// addresses do; those of one span meet where they lie a multiple of 16
// times the table size apart: at most 4 of them at a slot in a small
// table, and in a large one (spans of 64 MiB, or of as many 16-byte
// granules as the table has slots, where that is more) at most 64 MiB / 1
// MiB.
std::size_t home_slot(const numbering &n, std::uintptr_t a) {
  const int covered_bits = granule_bits + n.known_bits;  // the address space that the slots cover
  int span_bits = covered_bits + small_span_bits;
  if (n.known_bits >= large_table_bits) span_bits = covered_bits > min_span_bits ? covered_bits : min_span_bits;
  const std::uint64_t span = a >> span_bits;
  const auto offset = static_cast<std::size_t>((span * golden_ratio) >> 32);
  return ((a >> granule_bits) + offset) & n.known_mask;
}

// The slot of key (a key_word) in the hash table: its own, or the free one
// where it belongs.
std::size_t known_slot(const numbering &n, std::uintptr_t key) {
  std::size_t i = home_slot(n, key);
  while (n.known[i] && n.known[i] != key) i = (i + 1) & n.known_mask;
  return i;
}

// Doubles the hash table (or makes its first one) in the block that does
// not hold it, moving what it holds. A block is made where the one there
// is too small.
void grow_known(lua_State *L, numbering &n) {
  std::size_t size = first_table_size;
  if (n.known) {
    const std::size_t now = n.known_mask + 1;
    size = now >= small_table_max ? 2 * now : now * 8 < small_table_max ? now * 8 : small_table_max;
  }
  const std::size_t bytes = size * (sizeof(std::uintptr_t) + sizeof(std::uint32_t));
  const int into = n.known ? 1 - n.table_in : 0;
  if (n.table_block_size[into] < bytes ||
      !call_holds(L, encode_frame::state, first_table_block + into, n.table_block[into], bytes)) {
    n.table_block[into] = call_block(L, n.owner, encode_frame::state, first_table_block + into, bytes);
    n.table_block_size[into] = bytes;
  }
  auto *keys = reinterpret_cast<std::uintptr_t *>(n.table_block[into]);
  auto *indices = reinterpret_cast<std::uint32_t *>(keys + size);
  std::memset(keys, 0, size * sizeof *keys);
  std::uintptr_t *old = n.known;
  std::uint32_t *old_indices = n.known_index;
  const std::size_t old_size = old ? n.known_mask + 1 : 0;
  n.known = keys;
  n.known_index = indices;
  n.known_mask = size - 1;
  n.known_bits = __builtin_ctzll(size);
  n.table_in = into;
  n.missed = nullptr;
  for (std::size_t i = 0; i < old_size; i++) {
    if (old[i]) {
      const std::size_t j = known_slot(n, old[i]);
      keys[j] = old[i];
      indices[j] = old_indices[i];
    }
  }
}

// Enters key under index in the hash table; returns whether the key is new
// to it.
bool know(lua_State *L, numbering &n, value_key key, std::uint32_t index) {
  if (!n.known || (n.known_count + 1) * 4 > (n.known_mask + 1) * 3) grow_known(L, n);
  // Where numbering_find last missed is where key belongs, unless a value
  // was entered since (which forgets the miss): a linear probe only ever
  // fills slots.
  const std::uintptr_t word = key_word(key);
  const std::size_t i = n.missed && n.missed_key == word ? static_cast<std::size_t>(n.missed - n.known)
                                                          : known_slot(n, word);
  n.missed = nullptr;
  const bool is_new = n.known[i] == 0;
  if (is_new) n.known_count++;
  n.known[i] = word;
  n.known_index[i] = index;
  return is_new;
}

numbered *anchored_slot(numbering &n, value_key key) {
  for (int i = 0; i < n.anchored; i++) {
    if (same(n.anchored_at[i].key(), key)) return &n.anchored_at[i];
  }
  return nullptr;
}

}  // namespace

void numbering_reset(numbering &n) {
  for (int i = 0; i < table_blocks; i++) {
    n.table_block[i] = nullptr;
    n.table_block_size[i] = 0;
  }
}

void numbering_init(numbering &n, call_object *owner) {
  n.anchored = 0;
  n.known = nullptr;
  n.known_index = nullptr;
  n.known_mask = 0;
  n.known_bits = 0;
  n.known_count = 0;
  n.missed = nullptr;
  n.listed = 0;
  n.list_chunk = 0;
  n.list_at = nullptr;
  n.list_slot = encode_frame::numbered_list;
  n.owner = owner;
  n.table_in = 0;
}

std::uint32_t numbering_find(numbering &n, value_key key) {
  if (n.known) {
    const std::uintptr_t word = key_word(key);
    const std::size_t i = known_slot(n, word);
    if (n.known[i]) return n.known_index[i];
    n.missed = &n.known[i];
    n.missed_key = word;
    return 0;
  }
  for (int i = 0; i < n.anchored; i++) {
    if (same(n.anchored_at[i].key(), key)) return n.anchored_at[i].index;
  }
  return 0;
}

keep numbering_enter(lua_State *L, numbering &n, value_key key, std::uint32_t index, int *slot) {
  if (!n.known) {
    if (numbered *anchored = anchored_slot(n, key)) {
      anchored->index = index;
      return keep::nothing;
    }
    if (n.anchored < anchor_slots) {
      *slot = n.anchored;
      n.anchored_at[n.anchored++] = {key.at, index, key.type};
      return keep::anchor;
    }
    // Past the anchors the hash table takes over, with the anchored values
    // in it; they stay alive in their slots.
    for (int i = 0; i < n.anchored; i++) know(L, n, n.anchored_at[i].key(), n.anchored_at[i].index);
  }
  return know(L, n, key, index) ? keep::list : keep::nothing;
}

namespace {

// Keeps the value at index alive in the frame's numbered list. A full
// chunk (or none) is followed by a new one, twice as large up to
// max_list_chunk values, whose slot past the values holds the chunk before.
void keep_listed(lua_State *L, numbering &n, int index) {
  if (n.listed == n.list_chunk) {
    const int room = n.list_chunk == 0 ? first_list_chunk
                     : n.list_chunk < max_list_chunk ? 2 * n.list_chunk
                                                     : max_list_chunk;
    lua_createtable(L, room + 1, 0);
    if (n.list_chunk != 0) {
      lua_pushvalue(L, n.list_slot);
      lua_rawseti(L, -2, room + 1);
    }
    n.list_at = lua_topointer(L, -1);
    lua_replace(L, n.list_slot);
    n.list_chunk = room;
    n.listed = 0;
  }
  lua_pushvalue(L, index);
  lua_rawseti(L, n.list_slot, ++n.listed);
}

}  // namespace

void number_value(lua_State *L, numbering &n, int index, value_key key, std::uint32_t ref) {
  int slot;
  switch (numbering_enter(L, n, key, ref, &slot)) {
    case keep::nothing:
      break;
    case keep::anchor:
      lua_pushvalue(L, index);
      lua_replace(L, encode_frame::first_anchor + slot);
      break;
    case keep::list:
      keep_listed(L, n, index);
      break;
  }
}

std::uint32_t numbering_claim(lua_State *L, numbering &n, int index, value_key key, std::uint32_t ref) {
  if (!n.known) {
    if (const std::uint32_t found = numbering_find(n, key)) return found;
    number_value(L, n, index, key, ref);
    return 0;
  }
  const std::uintptr_t word = key_word(key);
  std::size_t i = known_slot(n, word);
  if (n.known[i]) return n.known_index[i];
  // A new key: where the table grows first, its slot is found again there.
  if ((n.known_count + 1) * 4 > (n.known_mask + 1) * 3) {
    grow_known(L, n);
    i = known_slot(n, word);
  }
  n.missed = nullptr;
  n.known_count++;
  n.known[i] = word;
  n.known_index[i] = ref;
  keep_listed(L, n, index);
  return 0;
}

bool numbering_list_held(lua_State *L, const numbering &n) {
  return n.list_chunk == 0 || lua_topointer(L, n.list_slot) == n.list_at;
}

bool numbering_blocks_held(lua_State *L, const numbering &n) {
  if (!n.known) return true;
  const auto bytes = (n.known_mask + 1) * (sizeof(std::uintptr_t) + sizeof(std::uint32_t));
  return call_holds(L, encode_frame::state, first_table_block + n.table_in, n.known, bytes);
}
