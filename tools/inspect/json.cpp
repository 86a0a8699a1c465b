// Stream as JSON: the reader and writer behind vorlix-inspect --json. It
// reads a stream as marshal.decode does, with the decoder's checks, and names
// a fault in the decoder's words followed by its cause, and writes it as one JSON value (the mapping is in
// docs/stream-format.md). The stream is read twice: once to check it, so that
// a malformed stream writes nothing, then to write it as it is read, through
// a fixed buffer, so that no output is held whole in memory.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "chunk.h"
#include "inspect.h"
#include "marshal/bytes.h"
#include "marshal/stream.h"

namespace {

// Thrown at the first fault and caught by inspect_json.
struct json_fault_exit {
  stream_fault fault;
};

// Buffered output. Without a stream (the checking pass) it keeps nothing.
class json_output {
 public:
  explicit json_output(std::ostream *out) : out_(out) {
    if (out_ != nullptr) buffer_.resize(block_size);
  }

  void put(char c) {
    if (out_ == nullptr) return;
    if (used_ == block_size) flush();
    buffer_[used_++] = c;
  }

  void write(const char *s, std::size_t n) {
    if (out_ == nullptr) return;
    while (n > 0) {
      if (used_ == block_size) flush();
      std::size_t part = block_size - used_ < n ? block_size - used_ : n;
      std::memcpy(buffer_.data() + used_, s, part);
      used_ += part;
      s += part;
      n -= part;
    }
  }

  void write(const char *s) { write(s, std::strlen(s)); }

  void flush() {
    if (out_ == nullptr || used_ == 0) return;
    out_->write(buffer_.data(), static_cast<std::streamsize>(used_));
    used_ = 0;
  }

  bool writing() const { return out_ != nullptr; }

 private:
  static constexpr std::size_t block_size = 1 << 16;
  std::ostream *out_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

// Whether s is well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const unsigned char *end = p + s.size();
  while (p < end) {
    unsigned char b = *p;
    if (b < 0x80) {
      p++;
      continue;
    }
    std::size_t n;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < n || p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < n; i++) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += n;
  }
  return true;
}

// Reads the stream as the decoder does: every read checked against its
// window (the stream after its marker, or the sub-stream that holds it) by
// take(), which faults with the decoder's "bad code" and what did not fit. The walk recurses once
// per sub-stream, at most max_depth deep, so its frames stay small: strings
// and numbers are written by helpers that are not inlined.
class json_reader {
 public:
  json_reader(std::string_view bytes, std::uint32_t constants, std::ostream *out)
      : bytes_(bytes), end_(bytes.size()), next_(constants + 1), out_(out) {}

  // Returns the offset after the value; bytes from there on are not read.
  std::size_t read_stream() {
    if (bytes_.empty()) fail(0, "bad header: empty input (a stream begins with the marker byte 8E)");
    if (static_cast<std::uint8_t>(bytes_[0]) != MARSHAL_MAGIC) fail_magic();
    pos_ = 1;
    read_value();
    out_.put('\n');
    out_.flush();
    return pos_;
  }

 private:
  // A sub-stream: [begin, end), named in messages.
  struct window {
    std::size_t begin;
    std::size_t end;
    const char *name;
  };

  [[noreturn]] void fail(std::size_t offset, std::string message) {
    throw json_fault_exit{{offset, std::move(message)}};
  }

  [[gnu::noinline, noreturn]] void fail_magic() {
    char text[80];
    std::snprintf(text, sizeof text, "bad magic: the first byte is %02X (a stream begins with 8E)",
                  static_cast<std::uint8_t>(bytes_[0]));
    fail(0, text);
  }

  [[gnu::noinline, noreturn]] void fail_need(std::size_t n, const char *what) {
    fail(pos_, "bad code: " + shortfall_message(what, n, end_ - pos_, window_name_, window_begin_, end_));
  }

  std::string_view take(std::size_t n, const char *what) {
    if (n > end_ - pos_) fail_need(n, what);
    std::string_view run = bytes_.substr(pos_, n);
    pos_ += n;
    return run;
  }

  std::uint8_t take_byte(const char *what) { return static_cast<std::uint8_t>(take(1, what)[0]); }

  std::uint32_t take_u32(const char *what) { return load_u32(take(u32_size, what).data()); }

  // A length-prefixed sub-stream, checked against the window that holds it.
  window take_window(const char *length_what, const char *what, const char *name) {
    std::uint32_t n = take_u32(length_what);
    std::size_t begin = pos_;
    take(n, what);
    return {begin, begin + n, name};
  }

  // Opens an object with its first member, a reference index: {"table":3
  [[gnu::noinline]] void open_indexed(const char *head, std::uint64_t index) {
    char text[48];
    int n = std::snprintf(text, sizeof text, "{\"%s\":%llu", head, static_cast<unsigned long long>(index));
    out_.write(text, static_cast<std::size_t>(n));
  }

  // JSON has no NaN, infinities or -0; the rest is written exactly: whole
  // numbers of up to 17 digits as integers, others in the fewest digits
  // that read back as the same double.
  [[gnu::noinline]] void write_number(double d) {
    if (!out_.writing()) return;
    if (std::isnan(d)) return out_.write("{\"number\":\"nan\"}");
    if (std::isinf(d)) return out_.write(d < 0 ? "{\"number\":\"-inf\"}" : "{\"number\":\"inf\"}");
    if (d == 0 && std::signbit(d)) return out_.write("{\"number\":\"-0\"}");
    char text[40];
    int n;
    if (d == std::trunc(d) && std::fabs(d) < 1e17) {
      n = std::snprintf(text, sizeof text, "%.0f", d);
    } else {
      for (int digits = 15;; digits++) {
        n = std::snprintf(text, sizeof text, "%.*g", digits, d);
        if (digits == 17 || std::strtod(text, nullptr) == d) break;
      }
    }
    out_.write(text, static_cast<std::size_t>(n));
  }

  // Well-formed UTF-8 as a JSON string; any other bytes in hex.
  [[gnu::noinline]] void write_string(std::string_view s) {
    if (!out_.writing()) return;
    static const char digits[] = "0123456789abcdef";
    if (!valid_utf8(s)) {
      out_.write("{\"bytes_hex\":\"");
      for (char c : s) {
        auto b = static_cast<std::uint8_t>(c);
        out_.put(digits[b >> 4]);
        out_.put(digits[b & 15]);
      }
      out_.write("\"}");
      return;
    }
    out_.put('"');
    std::size_t plain = 0;  // start of the run not yet written
    for (std::size_t i = 0; i < s.size(); i++) {
      auto b = static_cast<std::uint8_t>(s[i]);
      if (b >= 0x20 && b != '"' && b != '\\' && b != 0x7F) continue;
      out_.write(s.data() + plain, i - plain);
      plain = i + 1;
      switch (b) {
        case '"': out_.write("\\\""); break;
        case '\\': out_.write("\\\\"); break;
        case '\n': out_.write("\\n"); break;
        case '\r': out_.write("\\r"); break;
        case '\t': out_.write("\\t"); break;
        default: {
          char escape[] = {'\\', 'u', '0', '0', digits[b >> 4], digits[b & 15]};
          out_.write(escape, sizeof escape);
        }
      }
    }
    out_.write(s.data() + plain, s.size() - plain);
    out_.put('"');
  }

  // The pairs of a sub-stream, as [[k, v], ...].
  void read_pairs(window w) {
    if (depth_ >= max_depth) fail_depth(w.begin);
    depth_++;
    std::size_t outer = end_, outer_begin = window_begin_;
    const char *outer_name = window_name_;
    pos_ = w.begin;
    end_ = w.end;
    window_begin_ = w.begin;
    window_name_ = w.name;
    out_.put('[');
    bool first = true;
    while (pos_ < end_) {
      out_.write(first ? "[" : ",[", first ? 1 : 2);
      first = false;
      read_value();
      out_.put(',');
      read_value();
      out_.put(']');
    }
    out_.put(']');
    end_ = outer;
    window_begin_ = outer_begin;
    window_name_ = outer_name;
    depth_--;
  }

  [[gnu::noinline, noreturn]] void fail_depth(std::size_t offset) {
    static const std::string message = "nesting too deep (more than " + std::to_string(max_depth) + " levels)";
    fail(offset, message.c_str());
  }

  // A hooked table or userdata: its index is taken before its record is read.
  void read_hook(const char *type) {
    window record = take_window("the hook record length", "the hook record", "hook record");
    open_indexed("hook", next_++);
    out_.write(",\"type\":\"");
    out_.write(type);
    out_.write("\",\"pairs\":");
    read_pairs(record);
    out_.put('}');
  }

  // A table, function or userdata entry: its kind, then what the kind says.
  void read_object(std::uint8_t tag) {
    std::size_t kind_at = pos_;
    std::uint8_t kind = take_byte("the entry kind");
    if (kind == MARSHAL_REF) {  // any type tag: whatever the index names
      open_indexed("ref", take_u32("the reference index"));
      out_.put('}');
      return;
    }
    if (tag == TAG_TABLE) {
      if (kind == MARSHAL_VAL) {
        window body = take_window("the table body length", "the table body", "table body");
        open_indexed("table", next_++);  // before the body, so that cycles close
        out_.write(",\"pairs\":");
        read_pairs(body);
        out_.put('}');
      } else if (kind == MARSHAL_HOOK) {
        read_hook("table");
      } else {
        fail_kind(kind_at, kind);
      }
    } else if (tag == TAG_FUNCTION) {  // every kind but a reference is a body
      window body = take_window("the function body length", "the function body", "function body");
      open_indexed("function", next_++);
      write_count("body_bytes", body.end - body.begin);
      write_chunk(bytes_.substr(body.begin, body.end - body.begin));
      out_.write(",\"upvalues\":");
      read_pairs(take_window("the upvalue table length", "the upvalue table", "upvalue table"));
      out_.put('}');
    } else if (kind == MARSHAL_HOOK) {  // TAG_USERDATA
      read_hook("userdata");
    } else {
      out_.write("null");  // nothing of the entry follows its kind byte
    }
  }

  [[gnu::noinline, noreturn]] void fail_kind(std::size_t offset, std::uint8_t kind) {
    char text[96];
    std::snprintf(text, sizeof text, "bad encoded data: bad entry kind %02X for a table (expected 01 REF, 02 VAL or 03 HOOK)",
                  kind);
    fail(offset, text);
  }

  [[gnu::noinline, noreturn]] void fail_tag(std::size_t offset, std::uint8_t tag) {
    char text[96];
    std::snprintf(text, sizeof text, tag == TAG_LIGHTUSERDATA
                                         ? "bad code: bad type tag %02X (a light userdata is never written)"
                                         : "bad code: bad type tag %02X (a stream holds the tags 00 to 08 but 02)",
                  tag);
    fail(offset, text);
  }

  // What a function body holds and which hosts load it:
  // ,"chunk":{"kind":"luajit","version":2,...,"loads_on":"..."}
  [[gnu::noinline]] void write_chunk(std::string_view body) {
    if (!out_.writing()) return;
    chunk_info c = read_chunk(body);
    static const char *const kinds[] = {"empty", "source", "lua51", "other-lua", "luajit", "unknown"};
    out_.write(",\"chunk\":{\"kind\":\"");
    out_.write(kinds[static_cast<int>(c.what)]);
    out_.put('"');
    char text[160];
    int n = 0;
    if (c.what == chunk_info::kind::lua51 && c.header_complete) {
      n = std::snprintf(text, sizeof text,
                        ",\"format\":%u,\"little_endian\":%s,\"int\":%u,\"size_t\":%u,\"instruction\":%u,"
                        "\"number\":%u,\"integral\":%s",
                        c.format, c.endian == 1 ? "true" : "false", c.int_size, c.size_t_size, c.instruction_size,
                        c.number_size, c.integral != 0 ? "true" : "false");
    } else if (c.what == chunk_info::kind::luajit && c.header_complete) {
      n = std::snprintf(text, sizeof text,
                        ",\"version\":%u,\"big_endian\":%s,\"stripped\":%s,\"ffi\":%s,\"fr2\":%s,\"flags\":%u",
                        c.version, (c.flags & luajit_big_endian) != 0 ? "true" : "false",
                        (c.flags & luajit_stripped) != 0 ? "true" : "false",
                        (c.flags & luajit_ffi) != 0 ? "true" : "false", (c.flags & luajit_fr2) != 0 ? "true" : "false",
                        c.flags);
    } else if (c.what == chunk_info::kind::other_lua) {
      n = std::snprintf(text, sizeof text, ",\"version\":%u", c.version);
    }
    out_.write(text, static_cast<std::size_t>(n));
    out_.write(",\"loads_on\":");
    write_string(chunk_hosts(c));
    out_.put('}');
  }

  // A further member holding a count: ,"body_bytes":8
  [[gnu::noinline]] void write_count(const char *name, std::uint64_t n) {
    char text[48];
    int len = std::snprintf(text, sizeof text, ",\"%s\":%llu", name, static_cast<unsigned long long>(n));
    out_.write(text, static_cast<std::size_t>(len));
  }

  void read_value() {
    std::size_t at = pos_;
    std::uint8_t tag = take_byte("the type tag");
    switch (tag) {
      case TAG_NIL:
      case TAG_THREAD:
        out_.write("null");
        break;
      case TAG_BOOLEAN:
        out_.write(take_byte("the boolean byte") != 0 ? "true" : "false");
        break;
      case TAG_NUMBER:
        write_number(load_double(take(number_size, "the number").data()));
        break;
      case TAG_STRING: {
        std::uint32_t n = take_u32("the string length");
        write_string(take(n, "the string"));
        break;
      }
      case TAG_TABLE:
      case TAG_FUNCTION:
      case TAG_USERDATA:
        read_object(tag);
        break;
      default:
        fail_tag(at, tag);
    }
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::size_t end_;  // end of the innermost window
  std::size_t window_begin_ = 0;
  const char *window_name_ = nullptr;  // null: the stream itself
  // The decoder's next reference index, as wide as its counter.
  std::uint32_t next_;
  int depth_ = 0;
  json_output out_;
};

}  // namespace

std::optional<stream_fault> inspect_json(std::string_view stream, const inspect_options &options,
                                         std::ostream &out, std::size_t &value_end) {
  try {
    json_reader(stream, options.constants, nullptr).read_stream();
    value_end = json_reader(stream, options.constants, &out).read_stream();
  } catch (const json_fault_exit &e) {
    return e.fault;
  }
  return std::nullopt;
}
