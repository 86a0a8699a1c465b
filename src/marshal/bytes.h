// Little-endian fields of the stream: 32-bit lengths and indices, 8-byte doubles.
#pragma once

#include <cstdint>
#include <cstring>

// Moves 32-bit integers and doubles to and from little-endian bytes with memcpy, so a field may
// start at any address; callers must ensure its 4 or 8 bytes exist.
inline void store_u32(char *out, std::uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  std::memcpy(out, b, 4);
}

inline std::uint32_t load_u32(const char *in) {
  unsigned char b[4];
  std::memcpy(b, in, 4);
  // Widened before shifting, as a byte of 128 or more promoted to int would overflow at << 24;
  // bytes 44, 1, 0, 0 give 44 + 256 = 300.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

inline void store_double(char *out, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  bits = __builtin_bswap64(bits);
#endif
  std::memcpy(out, &bits, 8);
}

inline double load_double(const char *in) {
  std::uint64_t bits;
  std::memcpy(&bits, in, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  // Swapped while still an integer: reversed bytes held as a double could be altered as a NaN.
  bits = __builtin_bswap64(bits);
#endif
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}
