// Reference numbering of the encoder: which values already have a reference
// index, known by type and address.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

#include "marshal/call.h"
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
// past that, every numbered value is in an open-addressing hash table in a
// block of the call object's: a key a slot, in one word (see key_word), and
// after the keys the reference index of each, read only where a key is
// found. A probe then reads and compares 8 bytes a slot. The table takes
// one of two blocks, and the table it grows into the other, so that the
// next call reuses both. Trivially destructible: it lives in the encoder.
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
  // Numbered values past the anchors are kept alive in the numbered list: a
  // chain of Lua tables (chunks), each made with room for list_chunk values
  // and the link to the chunk before it, so that no chunk grows.
  int listed;      // values in the current chunk
  int list_chunk;  // the current chunk's room for values; 0 before the first chunk
  int list_slot;   // the current chunk's stack position in the frame the walk runs in
  const void *list_at;  // the current chunk, as lua_topointer gives it
  call_object *owner;         // whose blocks the tables take
  char *table_block[2];       // the owner's blocks first_table_block + i, or null
  std::size_t table_block_size[2];
  int table_in;               // the block that holds the table: 0 or 1
};

// The owner's block numbers for the hash tables.
constexpr int first_table_block = 2;
constexpr int table_blocks = 2;

// Where the caller must keep a newly entered value alive, so that its
// address cannot pass to another object during the walk.
enum class keep { nothing, anchor, list };

// Starts the numbering of a call on owner's blocks; numbering_reset first
// forgets the blocks (those of a new owner, or of one whose blocks changed).
void numbering_init(numbering &n, call_object *owner);
void numbering_reset(numbering &n);

// The reference index of key, or 0. A miss in the hash table is
// remembered, so that entering the same key next takes no second probe.
std::uint32_t numbering_find(numbering &n, value_key key);

// Enters key under index. A key that is there already takes the new index
// (a constant that stands at a later position too), and needs no keeping.
// For keep::anchor, *slot is the anchor it goes to (0-based). A hash table
// that grows takes a block of the owner's, at the encode frame's state
// slot; raises Lua's memory error when there is none.
keep numbering_enter(lua_State *L, numbering &n, value_key key, std::uint32_t index, int *slot);

// Gives the value at stack position index (absolute), whose key is key,
// the reference index ref and keeps it alive in the frame until the call
// ends. Pushes at most two values for a moment.
void number_value(lua_State *L, numbering &n, int index, value_key key, std::uint32_t ref);

// The reference index of the value at stack position index (absolute),
// whose key is key; or, for a value not numbered yet, 0, after numbering it
// ref and keeping it alive as number_value does, in the same probe of the
// hash table. Pushes at most two values for a moment.
std::uint32_t numbering_claim(lua_State *L, numbering &n, int index, value_key key, std::uint32_t ref);

// Whether the frame's list slot still holds the numbered list's current
// chunk: Lua code (debug.setlocal) can replace it. Uses no stack slot.
bool numbering_list_held(lua_State *L, const numbering &n);

// Whether the owner still holds the block of the hash table in use (see
// call_holds). Uses two stack slots.
bool numbering_blocks_held(lua_State *L, const numbering &n);
