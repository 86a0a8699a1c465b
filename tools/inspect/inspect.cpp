// Stream inspector: the reader and printer behind vorlix-inspect. Every read
// goes through take(), which checks it against the innermost span that holds
// it (the whole stream, a table body, an upvalue table or a hook record), so a
// fault is found at the first byte that does not fit and nothing is read past.
#include "inspect.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "chunk.h"
#include "marshal/bytes.h"
#include "marshal/stream.h"

namespace {

// Thrown at the first fault and caught by inspect_stream.
struct fault_exit {
  stream_fault fault;
};

std::string count_bytes(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string hex_byte(std::uint8_t b) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02X", b);
  return buf;
}

// Exact: %.17g gives back the same double when read, and -0 keeps its sign.
std::string format_number(double d) {
  if (std::isnan(d)) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    char buf[40];
    std::snprintf(buf, sizeof buf, "nan (bits %016llX)", static_cast<unsigned long long>(bits));
    return buf;
  }
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

// A quoted, escaped string: printable ASCII as it is, \" \\ \n \r \t, and
// \xHH for every other byte; past `limit` bytes the rest is cut to "...".
std::string quote(std::string_view s, std::size_t limit) {
  bool cut = limit != 0 && s.size() > limit;
  if (cut) s = s.substr(0, limit);
  std::string q = "\"";
  for (char c : s) {
    auto b = static_cast<std::uint8_t>(c);
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          q += c;
        } else {
          q += "\\x" + hex_byte(b);
        }
    }
  }
  q += cut ? "\"..." : "\"";
  return q;
}

const char *type_name(std::uint8_t tag) {
  switch (tag) {
    case TAG_TABLE: return "table";
    case TAG_FUNCTION: return "function";
    default: return "userdata";
  }
}

const char *kind_name(std::uint8_t kind) {
  switch (kind) {
    case MARSHAL_REF: return "REF";
    case MARSHAL_VAL: return "VAL";
    default: return "HOOK";
  }
}

// What read_entry tells its caller about the entry it read, enough to check
// the shape of a hook record.
struct entry_summary {
  std::uint8_t tag;
  bool is_one;  // a number entry holding 1
};

struct pairs_summary {
  std::size_t count = 0;
  entry_summary first_key{};
  entry_summary first_value{};
};

// The walk recurses once per nested sub-stream, up to max_depth levels, so
// the recursive path (read_entry, read_object, read_pairs) keeps its frames
// small: every line and message is built in a helper that is not inlined.
class stream_reader {
 public:
  stream_reader(std::string_view stream, const inspect_options &options, std::ostream &out)
      : bytes_(stream), options_(options), out_(out), span_{0, stream.size(), nullptr} {}

  void read_stream() {
    if (bytes_.empty()) fail(0, "empty input: a stream begins with the marker byte 8E");
    auto magic = static_cast<std::uint8_t>(bytes_[0]);
    if (magic != MARSHAL_MAGIC) {
      fail(0, "bad magic byte " + hex_byte(magic) + ": a stream begins with 8E");
    }
    line(0, 0, "magic 8E");
    pos_ = 1;
    read_entry(0, "");
    if (pos_ < bytes_.size()) {
      std::size_t extra = bytes_.size() - pos_;
      std::string shown;
      for (std::size_t i = 0; i < extra && i < 16; ++i) {
        shown += " " + hex_byte(static_cast<std::uint8_t>(bytes_[pos_ + i]));
      }
      if (extra > 16) shown += " ...";
      line(pos_, 0, "trailing " + count_bytes(extra) + ":" + shown);
      fail(pos_, count_bytes(extra) + " after the value (a stream holds one value and ends with it)");
    }
  }

 private:
  // The run of bytes that reads are checked against: the whole stream
  // (name null) or a sub-stream, [begin, end).
  struct span {
    std::size_t begin;
    std::size_t end;
    const char *name;
  };

  // A value that took a reference index: where its entry begins, what it is,
  // and whether its entry is still being read (a reference to it is a cycle).
  struct numbered {
    std::size_t offset;
    std::uint8_t tag;
    bool hooked;
    bool open;
  };

  [[noreturn]] void fail(std::size_t offset, std::string message) {
    throw fault_exit{{offset, std::move(message)}};
  }

  // Checks that the innermost span holds n more bytes at the cursor.
  void need(std::size_t n, const char *what) {
    if (n > span_.end - pos_) fail_need(n, what);
  }

  [[gnu::noinline, noreturn]] void fail_need(std::size_t n, const char *what) {
    fail(pos_, shortfall_message(what, n, span_.end - pos_, span_.name, span_.begin, span_.end));
  }

  std::string_view take(std::size_t n, const char *what) {
    need(n, what);
    std::string_view run = bytes_.substr(pos_, n);
    pos_ += n;
    return run;
  }

  std::uint8_t take_byte(const char *what) { return static_cast<std::uint8_t>(take(1, what)[0]); }

  // Fields are read with the encoder's and decoder's own readers.
  std::uint32_t take_u32(const char *what) { return load_u32(take(u32_size, what).data()); }

  double take_double(const char *what) { return load_double(take(number_size, what).data()); }

  void line(std::size_t offset, int depth, const std::string &text) {
    char col[24];
    std::snprintf(col, sizeof col, "%6zu  ", offset);
    out_ << col << std::string(static_cast<std::size_t>(depth) * 2, ' ') << text << '\n';
  }

  std::string describe(const numbered &n) const {
    return std::string("the ") + type_name(n.tag) + (n.hooked ? " (hooked)" : "") + " at offset " +
           std::to_string(n.offset) + (n.open ? " (enclosing)" : "");
  }

  std::string describe_ref(std::uint32_t index) const {
    if (index == 0) return "nothing (index 0; decodes as nil)";
    if (index <= options_.constants) return "constant " + std::to_string(index);
    std::size_t k = index - options_.constants - 1;
    if (k >= numbered_.size()) return "nothing numbered yet (decodes as nil)";
    return describe(numbered_[k]);
  }

  // Nil, a boolean, a number or a string, after its type tag.
  [[gnu::noinline]] entry_summary read_scalar(std::size_t start, std::uint8_t tag, int depth, const char *label) {
    std::string text = label;
    bool is_one = false;
    switch (tag) {
      case TAG_NIL:
        text += "nil";
        break;
      case TAG_BOOLEAN: {
        std::uint8_t b = take_byte("the boolean byte");
        text += b != 0 ? "boolean true" : "boolean false";
        if (b > 1) text += " (byte " + hex_byte(b) + ")";
        break;
      }
      case TAG_NUMBER: {
        double d = take_double("the number");
        is_one = d == 1.0;
        text += "number " + format_number(d);
        break;
      }
      case TAG_STRING: {
        std::uint32_t n = take_u32("the string length");
        std::string_view s = take(n, "the string");
        text += "string " + count_bytes(n) + " " + quote(s, options_.string_limit);
        break;
      }
      case TAG_LIGHTUSERDATA:
        fail(start, "bad type tag 02: a light userdata is never written");
      case TAG_THREAD:
        fail(start, "bad type tag 08: a thread is never written (the decoder reads it as nil)");
      default:
        fail(start, "bad type tag " + hex_byte(tag) + ": a stream holds the tags 00, 01 and 03 to 07");
    }
    line(start, depth, text);
    return {tag, is_one};
  }

  [[gnu::noinline, noreturn]] void fail_kind(std::size_t offset, std::uint8_t tag, std::uint8_t kind) {
    const char *expected = tag == TAG_TABLE      ? "01 REF, 02 VAL or 03 HOOK"
                           : tag == TAG_FUNCTION ? "01 REF or 02 VAL"
                                                 : "01 REF or 03 HOOK";
    fail(offset, "bad entry kind " + hex_byte(kind) + " for a " + type_name(tag) + " (expected " + expected + ")");
  }

  [[gnu::noinline]] void print_ref(std::size_t start, int depth, const char *label, std::uint8_t tag,
                                   std::uint32_t index) {
    line(start, depth, std::string(label) + type_name(tag) + " REF #" + std::to_string(index) + " -> " +
                           describe_ref(index));
  }

  // The line that opens a numbered value: "table VAL #3, body 15 bytes".
  [[gnu::noinline]] void print_head(std::size_t start, int depth, const char *label, std::uint8_t tag,
                                    std::uint8_t kind, std::uint64_t index, const char *part, std::uint32_t n,
                                    const char *detail) {
    std::string text = std::string(label) + type_name(tag) + " " + kind_name(kind) + " #" + std::to_string(index) +
                       ", " + part + " " + count_bytes(n);
    if (detail != nullptr) text += std::string(" (") + detail + ")";
    line(start, depth, text);
  }

  // A function's line names what its body holds and which hosts load it.
  [[gnu::noinline]] void print_function_head(std::size_t start, int depth, const char *label, std::uint8_t kind,
                                             std::uint64_t index, std::string_view body) {
    print_head(start, depth, label, TAG_FUNCTION, kind, index, "body", static_cast<std::uint32_t>(body.size()),
               describe_chunk(read_chunk(body)).c_str());
  }

  [[gnu::noinline]] void print_upvalues(std::size_t offset, int depth, std::uint32_t n) {
    line(offset, depth, "upvalues, " + count_bytes(n));
  }

  [[gnu::noinline]] void note_hook_record(int depth) {
    out_ << "        " << std::string(static_cast<std::size_t>(depth) * 2, ' ')
         << "note: a hook record holds one pair: the number 1 and the restore function\n";
  }

  [[gnu::noinline, noreturn]] void fail_depth() {
    fail(pos_, "nesting deeper than max_depth (" + std::to_string(max_depth) +
                   " nested table bodies, upvalue tables and hook records)");
  }

  // Reads the pairs of a sub-stream of `length` bytes at the cursor, which
  // need() has checked; they are printed at `depth`.
  pairs_summary read_pairs(std::size_t length, const char *name, int depth) {
    if (++level_ > max_depth) fail_depth();
    span outer = span_;
    span_ = {pos_, pos_ + length, name};
    pairs_summary pairs;
    while (pos_ < span_.end) {
      entry_summary key = read_entry(depth, "key: ");
      entry_summary value = read_entry(depth, "val: ");
      if (pairs.count++ == 0) {
        pairs.first_key = key;
        pairs.first_value = value;
      }
    }
    span_ = outer;
    --level_;
    return pairs;
  }

  entry_summary read_entry(int depth, const char *label) {
    std::size_t start = pos_;
    std::uint8_t tag = take_byte("the type tag");
    if (tag != TAG_TABLE && tag != TAG_FUNCTION && tag != TAG_USERDATA) {
      return read_scalar(start, tag, depth, label);
    }
    read_object(start, tag, depth, label);
    return {tag, false};
  }

  // A table, function or userdata entry: its entry kind and what follows.
  void read_object(std::size_t start, std::uint8_t tag, int depth, const char *label) {
    std::size_t kind_at = pos_;
    std::uint8_t kind = take_byte("the entry kind");
    bool known = kind == MARSHAL_REF || (kind == MARSHAL_VAL && tag != TAG_USERDATA) ||
                 (kind == MARSHAL_HOOK && tag != TAG_FUNCTION);
    if (!known) fail_kind(kind_at, tag, kind);
    if (kind == MARSHAL_REF) {
      print_ref(start, depth, label, tag, take_u32("the reference index"));
      return;
    }

    // The value takes its index as its entry begins, before anything inside
    // it: a reference from within (a cycle) names the value being read. A
    // hooked table or userdata is numbered the same way, before its record.
    numbered_.push_back({start, tag, kind == MARSHAL_HOOK, true});
    std::size_t slot = numbered_.size() - 1;
    std::uint64_t index = options_.constants + numbered_.size();
    if (kind == MARSHAL_HOOK) {
      std::uint32_t n = take_u32("the hook record length");
      need(n, "the hook record");
      print_head(start, depth, label, tag, kind, index, "record", n, nullptr);
      pairs_summary record = read_pairs(n, "hook record", depth + 1);
      if (record.count != 1 || record.first_key.tag != TAG_NUMBER || !record.first_key.is_one ||
          record.first_value.tag != TAG_FUNCTION) {
        note_hook_record(depth + 1);
      }
    } else if (tag == TAG_TABLE) {
      std::uint32_t n = take_u32("the table body length");
      need(n, "the table body");
      print_head(start, depth, label, tag, kind, index, "body", n, nullptr);
      read_pairs(n, "table body", depth + 1);
    } else {
      std::uint32_t n = take_u32("the function body length");
      std::string_view body = take(n, "the function body");
      print_function_head(start, depth, label, kind, index, body);
      std::size_t upvalues_at = pos_;
      std::uint32_t u = take_u32("the upvalue table length");
      need(u, "the upvalue table");
      print_upvalues(upvalues_at, depth + 1, u);
      read_pairs(u, "upvalue table", depth + 2);
    }
    numbered_[slot].open = false;
  }

  std::string_view bytes_;
  const inspect_options &options_;
  std::ostream &out_;
  std::size_t pos_ = 0;
  span span_;
  int level_ = 0;
  std::vector<numbered> numbered_;
};

}  // namespace

std::string shortfall_message(const char *what, std::size_t n, std::size_t left, const char *span_name,
                              std::size_t span_begin, std::size_t span_end) {
  std::string want = std::string(what) + " needs " + count_bytes(n) + ", ";
  std::string has = " has " + std::to_string(left) + " left";
  if (span_name == nullptr) return "truncated: " + want + "the stream" + has;
  return "sub-stream overrun: " + want + "the " + span_name + " (bytes " + std::to_string(span_begin) + ".." +
         std::to_string(span_end - 1) + ")" + has;
}

std::optional<stream_fault> inspect_stream(std::string_view stream, const inspect_options &options,
                                           std::ostream &out) {
  stream_reader reader(stream, options, out);
  try {
    reader.read_stream();
  } catch (const fault_exit &e) {
    return e.fault;
  }
  return std::nullopt;
}
