// Function bodies: what a body holds (source text, PUC Lua 5.1 bytecode,
// LuaJIT bytecode), read from its header alone, and which hosts load it.
// Nothing is loaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct chunk_info {
  enum class kind {
    empty,         // no bytes: loads as an empty function
    source,        // Lua source text: every host parses it
    lua51,         // ESC "Lua" 0x51: PUC Lua 5.1's lua_dump
    other_lua,     // ESC "Lua" and another version byte
    luajit,        // ESC "LJ": LuaJIT's lua_dump
    unknown,       // ESC and anything else
  };
  kind what = kind::empty;
  // The header's bytes that the body holds: PUC Lua's is 12 bytes, LuaJIT's
  // at least 5 (its flags are a ULEB128 number).
  bool header_complete = false;
  // PUC Lua 5.1: the header after ESC "Lua" 0x51.
  std::uint8_t version = 0;  // the version byte (0x51; another for other_lua; LuaJIT's format version)
  std::uint8_t format = 0;   // 0: the official format
  std::uint8_t endian = 0;   // 1: little-endian
  std::uint8_t int_size = 0;
  std::uint8_t size_t_size = 0;
  std::uint8_t instruction_size = 0;
  std::uint8_t number_size = 0;
  std::uint8_t integral = 0;  // 1: lua_Number is an integer type
  // LuaJIT: the flags after the version byte.
  std::uint32_t flags = 0;
};

// LuaJIT's header flags.
constexpr std::uint32_t luajit_big_endian = 0x01;
constexpr std::uint32_t luajit_stripped = 0x02;
constexpr std::uint32_t luajit_ffi = 0x04;
constexpr std::uint32_t luajit_fr2 = 0x08;  // two-slot frames: LuaJIT 2.1 in GC64 mode
constexpr std::uint32_t luajit_known_flags = 0x0F;

chunk_info read_chunk(std::string_view body);

// The body in words, with the hosts that load it: "PUC Lua 5.1 bytecode,
// little-endian, int 4, size_t 8, Instruction 4, lua_Number 8, floating
// point; loads on PUC Lua 5.1 built with that layout, a 64-bit build such as
// lua5.1 on amd64, not LuaJIT".
std::string describe_chunk(const chunk_info &chunk);

// Which hosts load the body, in words ("every host", "LuaJIT 2.1 in GC64
// mode, ..., not PUC Lua", "none: the header is cut short").
std::string chunk_hosts(const chunk_info &chunk);
