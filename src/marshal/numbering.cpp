// Reference numbering of the encoder: the anchors, the hash table past them,
// and keeping every numbered value alive in the encode frame.
#include "marshal/numbering.h"

#include <cstring>

#include "marshal/buffer.h"
#include "marshal/errors.h"

namespace {

// The first hash table's size; it doubles whenever it would be more than
// three quarters full (at half, the table of a large value is twice the
// memory, fresh pages on every call, for probes that are a little shorter).
constexpr std::size_t first_table_size = 64;

// The objects that are numbered (tables, functions, userdata payloads)
// are each larger than 16 bytes: an address's low 4 bits seldom tell two
// of them apart.
constexpr int granule_bits = 4;

// Tables of 2^large_table_bits slots (1 MiB) and more keep the order of
// addresses, in spans of 2^min_span_bits bytes at least (see home_slot).
constexpr int large_table_bits = 16;
constexpr int min_span_bits = 26;

// Fibonacci hashing: the golden-ratio multiplier spreads its argument over
// the table.
constexpr std::uint64_t golden_ratio = UINT64_C(0x9E3779B97F4A7C15);

bool same(value_key a, value_key b) { return a.at == b.at && a.type == b.type; }

// A key of the hash table as one word: the address, with the type in its
// low two bits (tables 1, functions 2, userdata 3). What is numbered lies
// at a multiple of 4 at least in either host (a table, a function object,
// a userdata's payload after its header: blocks of the Lua allocator), so
// those bits are free, and no key is 0.
static_assert(LUA_TFUNCTION == LUA_TTABLE + 1 && LUA_TUSERDATA == LUA_TTABLE + 2, "type codes");
std::uintptr_t key_word(value_key key) {
  return reinterpret_cast<std::uintptr_t>(key.at) | static_cast<std::uintptr_t>((key.type - LUA_TTABLE + 1) & 3);
}

// The slot where key's probe starts. A small table takes the address
// hashed. A large one keeps the order of addresses: the address space is
// cut into spans of 64 MiB (or of as many 16-byte granules as the table
// has slots, where that is more), and a span's objects keep their order
// and their distances in the table (modulo its size), from a place that
// hashing the span's number chooses. Objects made one after the other (a
// decoded value, data built by a loop) are then entered side by side, and
// the table of a large value is read and written a few pages at a time,
// where hashing each address spread the probes over all of it (a million
// records: a cache and a TLB miss for nearly every table, 45% of the
// encode's time). Objects of different spans meet as hashed addresses do;
// those of one span meet where they lie a multiple of 16 times the table
// size apart, at most 64 MiB / 1 MiB of them at the smallest large table.
std::size_t home_slot(const numbering &n, std::uintptr_t a) {
  if (n.known_bits < large_table_bits) {
    return static_cast<std::size_t>(((a >> granule_bits) * golden_ratio) >> 32) & n.known_mask;
  }
  const int span_bits = granule_bits + n.known_bits > min_span_bits ? granule_bits + n.known_bits : min_span_bits;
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

void free_known(std::uintptr_t *keys, std::uint32_t *indices, std::size_t size) {
  buffer_scratch_free(keys, size * sizeof *keys);
  buffer_scratch_free(indices, size * sizeof *indices);
}

// Doubles the hash table (or makes its first one), moving what it holds.
bool grow_known(numbering &n) {
  const std::size_t size = n.known ? (n.known_mask + 1) * 2 : first_table_size;
  auto *keys = static_cast<std::uintptr_t *>(buffer_scratch_zeroed(size * sizeof(std::uintptr_t)));
  if (!keys) return false;
  auto *indices = static_cast<std::uint32_t *>(buffer_scratch_alloc(size * sizeof(std::uint32_t)));
  if (!indices) {
    buffer_scratch_free(keys, size * sizeof *keys);
    return false;
  }
  std::uintptr_t *old = n.known;
  std::uint32_t *old_indices = n.known_index;
  const std::size_t old_size = old ? n.known_mask + 1 : 0;
  n.known = keys;
  n.known_index = indices;
  n.known_mask = size - 1;
  n.known_bits = __builtin_ctzll(size);
  n.missed = nullptr;
  for (std::size_t i = 0; i < old_size; i++) {
    if (old[i]) {
      const std::size_t j = known_slot(n, old[i]);
      keys[j] = old[i];
      indices[j] = old_indices[i];
    }
  }
  if (old) free_known(old, old_indices, old_size);
  return true;
}

// Enters key under index in the hash table; returns whether the key is new
// to it, through is_new, and false when the table cannot grow.
bool know(numbering &n, value_key key, std::uint32_t index, bool *is_new) {
  if (!n.known || (n.known_count + 1) * 4 > (n.known_mask + 1) * 3) {
    if (!grow_known(n)) return false;
  }
  // Where numbering_find last missed is where key belongs, unless a value
  // was entered since (which forgets the miss): a linear probe only ever
  // fills slots.
  const std::uintptr_t word = key_word(key);
  const std::size_t i = n.missed && n.missed_key == word ? static_cast<std::size_t>(n.missed - n.known)
                                                          : known_slot(n, word);
  n.missed = nullptr;
  *is_new = n.known[i] == 0;
  if (*is_new) n.known_count++;
  n.known[i] = word;
  n.known_index[i] = index;
  return true;
}

numbered *anchored_slot(numbering &n, value_key key) {
  for (int i = 0; i < n.anchored; i++) {
    if (same(n.anchored_at[i].key(), key)) return &n.anchored_at[i];
  }
  return nullptr;
}

}  // namespace

void numbering_init(numbering &n) {
  n.anchored = 0;
  n.known = nullptr;
  n.known_index = nullptr;
  n.known_mask = 0;
  n.known_bits = 0;
  n.known_count = 0;
  n.missed = nullptr;
  n.listed = 0;
  n.list_slot = encode_frame::numbered_list;
}

void numbering_free(numbering &n) {
  if (n.known) free_known(n.known, n.known_index, n.known_mask + 1);
  n.known = nullptr;
  n.known_index = nullptr;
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

keep numbering_enter(numbering &n, value_key key, std::uint32_t index, int *slot) {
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
    bool is_new;
    for (int i = 0; i < n.anchored; i++) {
      if (!know(n, n.anchored_at[i].key(), n.anchored_at[i].index, &is_new)) return keep::no_memory;
    }
  }
  bool is_new;
  if (!know(n, key, index, &is_new)) return keep::no_memory;
  return is_new ? keep::list : keep::nothing;
}

void number_value(lua_State *L, numbering &n, int index, value_key key, std::uint32_t ref) {
  int slot;
  switch (numbering_enter(n, key, ref, &slot)) {
    case keep::nothing:
      break;
    case keep::anchor:
      lua_pushvalue(L, index);
      lua_replace(L, encode_frame::first_anchor + slot);
      break;
    case keep::list:
      if (n.listed == 0) {
        lua_createtable(L, 0, 0);
        lua_replace(L, n.list_slot);
      }
      lua_pushvalue(L, index);
      lua_rawseti(L, n.list_slot, ++n.listed);
      break;
    case keep::no_memory:
      marshal_error(L, "Out of memory!");
  }
}
