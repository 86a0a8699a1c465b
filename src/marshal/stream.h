// Stream constants: the marker byte, entry kinds and limits shared by the
// encoder, the decoder and the stream inspector.
#pragma once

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

// Deepest nesting of tables, functions and hook records that encode and
// decode accept; deeper values and streams raise an error that names it.
constexpr int max_depth = 2000;
