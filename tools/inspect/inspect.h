// Stream inspector: reads a marshal stream without a Lua state and prints it
// as an indented tree or as JSON, or names the byte offset where it stops
// being a stream.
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

// The cause of a read that does not fit, in the words of both views: "truncated:
// the table body needs 665 bytes, the stream has 293 left" where the stream
// itself ends (span_name null), or "sub-stream overrun: the string needs 4
// bytes, the table body (bytes 7..12) has 1 left" where the sub-stream
// [span_begin, span_end) that holds the read ends first.
std::string shortfall_message(const char *what, std::size_t n, std::size_t left, const char *span_name,
                              std::size_t span_begin, std::size_t span_end);

// Prints the tree of `stream` to `out`, one line per entry, as far as the
// stream can be read. Returns the fault that ended it, if any; bytes after
// the top-level value are a fault too (they are listed in the tree first).
std::optional<stream_fault> inspect_stream(std::string_view stream,
                                           const inspect_options &options,
                                           std::ostream &out);

// Writes `stream` to `out` as one JSON value and a newline (the mapping is in
// docs/stream-format.md), read as marshal.decode reads it: the faults are the
// decoder's, each message starting with the decoder's words ("bad header",
// "bad magic", "bad code", "bad encoded data", the nesting limit) and, but
// for the nesting limit, going on with the cause after a colon ("bad code:
// truncated: the table body needs 665 bytes, the stream has 293 left"); a
// malformed stream writes nothing. Bytes
// after the value are not read, as the decoder does not read them; value_end
// is set to the offset where they begin (the stream's size when there are
// none). What only running Lua can tell is not checked: a function body that
// does not load, a restore function that fails, a key that is nil or NaN.
std::optional<stream_fault> inspect_json(std::string_view stream,
                                         const inspect_options &options,
                                         std::ostream &out,
                                         std::size_t &value_end);
