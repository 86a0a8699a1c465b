// Stream inspector: reads a marshal stream without a Lua state and prints it
// as an indented tree, or names the byte offset where it stops being a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

struct inspect_options {
  // Reference indices 1..constants name the caller's constants; the first
  // value numbered in the stream takes constants + 1.
  std::uint32_t constants = 0;
  // Strings longer than this many bytes are shown shortened; 0 shows all.
  std::size_t string_limit = 64;
};

// The first fault of a stream: the offset of the byte where reading went
// wrong (0 is the marker byte) and what went wrong there.
struct stream_fault {
  std::size_t offset;
  std::string message;
};

// Prints the tree of `stream` to `out`, one line per entry, as far as the
// stream can be read. Returns the fault that ended it, if any; bytes after
// the top-level value are a fault too (they are listed in the tree first).
std::optional<stream_fault> inspect_stream(std::string_view stream,
                                           const inspect_options &options,
                                           std::ostream &out);
