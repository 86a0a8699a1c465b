// Reference numbering of the encoder: which values already have a reference
// index, known by type and address.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

#include "marshal/frame.h"

// Two live objects of one type never share an address, in either host; two
// of different types may (a zero-length userdata's payload address is the
// first byte past its block), so the type is part of the identity.
struct value_key {
  const void *at;
  int type;
};

// An anchored value: 16 bytes, not the 24 of a value_key and an index.
struct numbered {
  const void *at;       // null: a free slot of the hash table
  std::uint32_t index;  // reference index
  int type;
  value_key key() const { return {at, type}; }
};

// The first anchor_slots values are looked up by a scan of anchored_at;
// past that, every numbered value is in an open-addressing hash table on the
// C heap: a key a slot, in one word (see key_word), and beside it the
// reference index of each key, read only where a key is found. A probe
// then reads and compares 8 bytes a slot, and a new table's keys are all
// that is cleared. With 16-byte slots {address, index, type}, a 2000-deep
// list's encode took 1,490 instructions a level (1,437 now), and a million
// records encoded at 0.58 of the floor's speed under PUC Lua and 0.62
// under LuaJIT (0.67 and 0.73 now, each in a process of its own).
// Trivially destructible: it lives in the encoder state.
struct numbering {
  int anchored;
  numbered anchored_at[anchor_slots];
  std::uintptr_t *known;        // the keys, 0 in a free slot; null until past the anchors
  std::uint32_t *known_index;   // the reference index of the key in the same slot
  std::size_t known_mask;  // table size - 1; the size is a power of two
  int known_bits;          // log2 of the table size
  std::size_t known_count;
  std::uintptr_t *missed;     // the free slot where numbering_find last missed, or null
  std::uintptr_t missed_key;  // the key it missed there
  int listed;  // values kept alive in the encode frame's numbered list
  int list_slot;  // its stack position in the frame the walk runs in
};

// Where the caller must keep a newly entered value alive, so that its
// address cannot pass to another object during the walk.
enum class keep { nothing, anchor, list, no_memory };

void numbering_init(numbering &n);
void numbering_free(numbering &n);

// The reference index of key, or 0. A miss in the hash table is
// remembered, so that entering the same key next takes no second probe.
std::uint32_t numbering_find(numbering &n, value_key key);

// Enters key under index. A key that is there already takes the new index
// (a constant that stands at a later position too), and needs no keeping.
// For keep::anchor, *slot is the anchor it goes to (0-based).
keep numbering_enter(numbering &n, value_key key, std::uint32_t index, int *slot);

// Gives the value at stack position index (absolute), whose key is key,
// the reference index ref and keeps it alive in the frame until the call
// ends. Raises "Out of memory!" when the hash table cannot grow. Pushes at
// most one value for a moment.
void number_value(lua_State *L, numbering &n, int index, value_key key, std::uint32_t ref);
