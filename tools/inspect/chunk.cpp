// Function bodies: reads the header of a body that lua_dump wrote (PUC Lua
// 5.1's or LuaJIT's) and says which hosts can load it. PUC Lua 5.1 loads a
// precompiled chunk only when its 12-byte header equals the host's own
// (version, format, byte order, the sizes of int, size_t, Instruction and
// lua_Number, and whether lua_Number is integral), and says "bad header in
// precompiled chunk" otherwise; LuaJIT loads only its own bytecode, of its
// format version and with the FR2 flag of its own build (GC64), and says
// "cannot load incompatible bytecode" otherwise.
#include "chunk.h"

namespace {

// Four signature bytes, then eight one-byte fields at offsets 4 to 11, so byte(11) in read_chunk
// is the last one.
constexpr std::size_t lua51_header_size = 12;

// Appended to a string directly, a uint8_t field would become a character, not its decimal digits.
std::string byte_text(unsigned v) { return std::to_string(v); }

std::string hex_flags(std::uint32_t v) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s = "0x";
  s += digits[(v >> 4) & 15];
  s += digits[v & 15];
  return s;
}

}  // namespace

// Decides the kind from the leading bytes, then fills in only the fields that the body is long
// enough to hold. The others keep their zero defaults, so header_complete has to be checked before
// the layout or the flags are believed.
chunk_info read_chunk(std::string_view body) {
  chunk_info c;
  // The kind stays empty and header_complete false; both functions below answer for this kind
  // without looking at that field. The return also makes body[0] valid to read next.
  if (body.empty()) return c;
  if (body[0] != '\x1b') {
    c.what = chunk_info::kind::source;
    c.header_complete = true;
    return c;
  }
  // Goes through uint8_t because char may be signed, and a byte from 0x80 up would then widen to a
  // negative value. It checks no bounds: each use needs a size check before it.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(body[i]); };
  // substr shortens itself to what is there, so a body of one to three bytes compares unequal
  // instead of being read past its end.
  if (body.substr(0, 4) == "\x1bLua") {
    c.version = body.size() > 4 ? byte(4) : 0;
    c.what = c.version == 0x51 ? chunk_info::kind::lua51 : chunk_info::kind::other_lua;
    // A shorter 5.1 header keeps its kind but leaves header_complete false, which chunk_hosts
    // reports as cut short.
    if (c.what == chunk_info::kind::lua51 && body.size() >= lua51_header_size) {
      c.header_complete = true;
      c.format = byte(5);
      c.endian = byte(6);
      c.int_size = byte(7);
      c.size_t_size = byte(8);
      c.instruction_size = byte(9);
      c.number_size = byte(10);
      c.integral = byte(11);
    }
    return c;
  }
  if (body.substr(0, 3) == "\x1bLJ") {
    c.what = chunk_info::kind::luajit;
    // Three signature bytes, the version and at least one byte of flags.
    if (body.size() < 5) return c;
    c.version = byte(3);
    // The flags: a ULEB128 number.
    std::uint32_t flags = 0;
    // Seven bits a byte, lowest first, the top bit set while more follow: 0x8A 0x01 gives 0x0A | 1
    // << 7 = 0x8A. The shift stops at 28, so at most five bytes are read. If the body ends first,
    // or the fifth byte still announces another, header_complete stays false.
    for (std::size_t i = 4, shift = 0; i < body.size() && shift < 32; ++i, shift += 7) {
      flags |= static_cast<std::uint32_t>(byte(i) & 0x7F) << shift;
      if ((byte(i) & 0x80) == 0) {
        c.header_complete = true;
        break;
      }
    }
    c.flags = flags;
    return c;
  }
  c.what = chunk_info::kind::unknown;
  return c;
}

std::string chunk_hosts(const chunk_info &c) {
  switch (c.what) {
    case chunk_info::kind::empty:
    case chunk_info::kind::source:
      return "every host";
    case chunk_info::kind::lua51: {
      if (!c.header_complete) return "none: the header is cut short";
      if (c.format != 0) return "none: format " + byte_text(c.format) + " is not the official 0";
      std::string hosts = "PUC Lua 5.1 built with that layout";
      // The two examples differ in size_t alone; any other layout gets just the general wording.
      if (c.endian == 1 && c.int_size == 4 && c.instruction_size == 4 && c.number_size == 8 && c.integral == 0) {
        if (c.size_t_size == 8) hosts += ", a 64-bit build such as lua5.1 on amd64";
        if (c.size_t_size == 4) hosts += ", a 32-bit build such as lua5.1 on i386";
      }
      return hosts + ", not LuaJIT";
    }
    case chunk_info::kind::other_lua:
      return "neither PUC Lua 5.1 nor LuaJIT";
    case chunk_info::kind::luajit: {
      if (!c.header_complete) return "none: the header is cut short";
      // Comes before the version, so an unknown bit rules out every format: flags 0x18 leave 0x10
      // after the mask.
      if ((c.flags & ~luajit_known_flags) != 0) return "no LuaJIT known: unknown flags";
      std::string hosts;
      if (c.version == 1) {
        hosts = "LuaJIT 2.0";
      } else if (c.version == 2) {
        hosts = (c.flags & luajit_fr2) != 0 ? "LuaJIT 2.1 in GC64 mode, such as Debian 12's luajit and OpenResty's on amd64"
                                            : "LuaJIT 2.1 without GC64 mode";
      } else {
        return "no LuaJIT known: bytecode format " + byte_text(c.version);
      }
      if ((c.flags & luajit_ffi) != 0) hosts += ", with its FFI";
      return hosts + ", not PUC Lua";
    }
    case chunk_info::kind::unknown:
      break;
  }
  return "none known";
}

// Empty and source bodies return a whole sentence of their own; the other kinds build a
// description and share the ending that asks chunk_hosts.
std::string describe_chunk(const chunk_info &c) {
  std::string text;
  switch (c.what) {
    case chunk_info::kind::empty:
      return "empty chunk; loads on every host";
    case chunk_info::kind::source:
      return "source text; loads on every host";
    case chunk_info::kind::lua51:
      text = "PUC Lua 5.1 bytecode";
      // Without this check a cut header would be described by its zero defaults, as big-endian
      // with int 0.
      if (c.header_complete) {
        text += ", ";
        if (c.format != 0) text += "format " + byte_text(c.format) + ", ";
        // The byte is taken as found, not validated: a 7 here reads "byte order 7".
        text += c.endian == 1 ? "little-endian" : c.endian == 0 ? "big-endian" : "byte order " + byte_text(c.endian);
        text += ", int " + byte_text(c.int_size) + ", size_t " + byte_text(c.size_t_size) + ", Instruction " +
                byte_text(c.instruction_size) + ", lua_Number " + byte_text(c.number_size) +
                (c.integral != 0 ? ", integral" : ", floating point");
      }
      break;
    case chunk_info::kind::other_lua:
      text = "bytecode of another Lua version, version byte " + hex_flags(c.version);
      break;
    case chunk_info::kind::luajit: {
      text = "LuaJIT bytecode";
      if (!c.header_complete) break;
      text = c.version == 1 ? "LuaJIT 2.0 bytecode" : c.version == 2 ? "LuaJIT 2.1 bytecode" : "LuaJIT bytecode";
      text += ", format " + byte_text(c.version);
      text += (c.flags & luajit_big_endian) != 0 ? ", big-endian" : ", little-endian";
      text += (c.flags & luajit_stripped) != 0 ? ", stripped" : ", with debug information";
      if ((c.flags & luajit_ffi) != 0) text += ", FFI";
      if ((c.flags & luajit_fr2) != 0) text += ", FR2";
      if ((c.flags & ~luajit_known_flags) != 0) text += ", unknown flags " + hex_flags(c.flags);
      break;
    }
    case chunk_info::kind::unknown:
      text = "precompiled chunk of unknown format";
      break;
  }
  // A body of just ESC "LJ" ends up as "LuaJIT bytecode; loads on none: the header is cut short".
  return text + "; loads on " + chunk_hosts(c);
}
