// Stream layout: the marker byte, type tags, entry kinds, field widths and
// entry sizes, and the limits shared by the encoder, the decoder and the
// stream inspector. A change to the stream starts here.
#pragma once

#include <cstddef>
#include <cstdint>

// First byte of every stream.
constexpr std::uint8_t MARSHAL_MAGIC = 0x8E;

// Entry kinds: the byte after the type tag of a table, function or userdata.
constexpr std::uint8_t MARSHAL_REF = 1;   // 32-bit reference index follows
constexpr std::uint8_t MARSHAL_VAL = 2;   // the value itself follows
constexpr std::uint8_t MARSHAL_HOOK = 3;  // a hook record follows

// Type tags are Lua 5.1's type numbers; these are the ones a stream carries.
constexpr std::uint8_t TAG_NIL = 0;
constexpr std::uint8_t TAG_BOOLEAN = 1;
constexpr std::uint8_t TAG_LIGHTUSERDATA = 2;
constexpr std::uint8_t TAG_NUMBER = 3;
constexpr std::uint8_t TAG_STRING = 4;
constexpr std::uint8_t TAG_TABLE = 5;
constexpr std::uint8_t TAG_FUNCTION = 6;
constexpr std::uint8_t TAG_USERDATA = 7;
constexpr std::uint8_t TAG_THREAD = 8;

// Field widths, all little-endian.
constexpr std::size_t tag_size = 1;      // a type tag
constexpr std::size_t kind_size = 1;     // an entry kind
constexpr std::size_t boolean_size = 1;  // a boolean's byte
constexpr std::size_t number_size = 8;   // an IEEE 754 double
constexpr std::size_t u32_size = 4;      // a length or a reference index

// Entry sizes: what an entry takes, type tag included, before any bytes that
// a length field counts.
constexpr std::size_t boolean_entry = tag_size + boolean_size;
constexpr std::size_t number_entry = tag_size + number_size;
constexpr std::size_t string_head = tag_size + u32_size;  // then the string's bytes
// A string entry's size, string_head and its n bytes; 0 where size_t cannot
// hold the sum (on a 32-bit host, a length within string_head of the
// 32-bit field's largest).
constexpr std::size_t string_entry_size(std::size_t n) { return n > SIZE_MAX - string_head ? 0 : string_head + n; }
// After the type tag: the kind and its 32-bit field (an index, or the length
// of the body or record that follows).
constexpr std::size_t kind_head = kind_size + u32_size;

// The largest length or reference index a 32-bit field holds.
constexpr std::uint32_t max_field = UINT32_MAX;

// Deepest nesting of tables, functions and hook records that one encode or
// decode accepts; deeper values and streams raise an error that names it.
constexpr int max_depth = 10000;
