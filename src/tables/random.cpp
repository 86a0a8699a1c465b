// Random source: the engine in static storage and the draws from it.
#include "tables/random.h"

namespace {

constexpr std::uint32_t load_seed = 5489;

}  // namespace

// Constructing the engine from a seed is seed_engine(seed): it runs while the
// library is loaded, before any Lua state can reach table.random.
std::mt19937 random_engine(load_seed);

void seed_engine(std::uint32_t seed) {
  random_engine.seed(seed);
}

std::uint32_t engine_next() {
  // result_type may be wider than 32 bits; the values never are.
  return static_cast<std::uint32_t>(random_engine());
}

std::uint32_t draw_index(std::uint32_t n) {
  return draw_index(n, engine_next);
}
