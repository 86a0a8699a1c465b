// Random source: the process-wide MT19937 engine and the uniform index draw.
//
// Nothing here knows about Lua, so the unit tests reach it directly.
#pragma once

#include <cstdint>
#include <random>

// The one engine of the process, shared by every Lua state. It is seeded with
// 5489 during the library's static initialisation and has no lock: draws must
// not run on two threads at once.
extern std::mt19937 random_engine;

// Puts random_engine into the state of seed.
void seed_engine(std::uint32_t seed);

// The next 32-bit output of random_engine.
std::uint32_t engine_next();

// A uniform value in [0, n) for n >= 1, or one full output for n = 0, taking
// outputs from next(). The rejection rule fixes which outputs are consumed, so
// that the same engine state always picks the same index:
//  - n = 0: one output, returned unchanged;
//  - n = 1: no output, the result is 0;
//  - n >= 2: one output per attempt; an attempt is rejected exactly when the
//    output lies among the top (2^32 mod n) values, never for a power of two.
template <typename Next>
std::uint32_t draw_index(std::uint32_t n, Next &&next) {
  if (n == 0) return next();
  for (;;) {
    // The general method ORs outputs into ret, each shifted in above the last,
    // until mask covers n - 1. Shifting a 32-bit value left by 32 leaves
    // nothing, so a single output fills ret and mask, and n = 1 takes none.
    std::uint32_t ret = 0;
    std::uint32_t mask = 0;
    if (n > 1) {  // the loop condition mask < n - 1, with mask still 0
      ret = next();
      mask = 0xFFFFFFFFu;
    }
    if (ret / n < mask / n || mask % n == n - 1) return ret % n;
  }
}

// draw_index over random_engine.
std::uint32_t draw_index(std::uint32_t n);
