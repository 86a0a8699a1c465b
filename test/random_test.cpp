// The random source without Lua: engine outputs and draw_index, from the
// engine and from scripted outputs. This process has its own copy of the
// engine, shared by every test here, so each engine test reseeds first.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "tables/random.h"

namespace {

constexpr std::uint32_t max_output = 0xFFFFFFFFu;

// Hands out a fixed list of outputs and counts how many were taken; taking
// more than the list holds fails the test.
struct Script {
  std::vector<std::uint32_t> outputs;
  std::size_t taken = 0;

  std::uint32_t operator()() {
    if (taken == outputs.size()) {
      ADD_FAILURE() << "draw took more than " << outputs.size() << " outputs";
      return 0;
    }
    return outputs[taken++];
  }
};

TEST(Engine, PublishedSequenceFromSeed5489) {
  seed_engine(5489);
  for (std::uint32_t expected : {3499211612u, 581869302u, 3890346734u, 3586334585u, 545404204u}) {
    EXPECT_EQ(engine_next(), expected);
  }
  for (int i = 6; i < 10000; i++) engine_next();
  EXPECT_EQ(engine_next(), 4123659995u);  // the 10000th
}

TEST(Engine, ReseedingStartsTheSequenceOver) {
  seed_engine(5489);
  for (int i = 0; i < 700; i++) engine_next();  // past a block regeneration
  seed_engine(5489);
  EXPECT_EQ(engine_next(), 3499211612u);
  seed_engine(1);
  EXPECT_EQ(engine_next(), 1791095845u);  // the published first output for seed 1
}

// Sequences of (n, result) draws, each from a freshly seeded engine.
TEST(DrawIndex, SequencesFromAFreshEngine) {
  using Draws = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  const Draws cases[] = {
      {{3, 2}, {3, 0}, {3, 2}, {3, 2}, {3, 1}},
      {{1, 0}, {3, 2}},            // n = 1 consumes nothing
      {{0, 3499211612u}, {3, 0}},  // n = 0 consumes one output, unchanged
      {{1, 0}, {1, 0}, {0, 3499211612u}, {0, 581869302u}},
  };
  for (const Draws &draws : cases) {
    seed_engine(5489);
    for (std::size_t i = 0; i < draws.size(); i++) {
      EXPECT_EQ(draw_index(draws[i].first), draws[i].second)
          << "draw " << i << ", n = " << draws[i].first;
    }
  }
}

TEST(DrawIndex, ZeroReturnsOneOutputAndOneTakesNone) {
  for (std::uint32_t out : {0u, 7u, max_output}) {
    Script s{{out}};
    EXPECT_EQ(draw_index(0, s), out);
    EXPECT_EQ(s.taken, 1u);
  }
  Script none{{}};
  EXPECT_EQ(draw_index(1, none), 0u);
  EXPECT_EQ(none.taken, 0u);
}

// Each n rejects exactly the outputs from first_rejected up to 2^32 - 1.
TEST(DrawIndex, RejectsTheTopOutputsOnly) {
  struct Row {
    std::uint32_t n;
    std::uint32_t first_rejected;
  };
  const Row rows[] = {
      {3, 4294967295u},
      {6, 4294967292u},
      {10, 4294967290u},
      {3000000000u, 3000000000u},  // 2^32 mod n = 1294967296 values rejected
  };
  for (const Row &row : rows) {
    const std::uint32_t n = row.n;
    // Accepted: low outputs and the last one below the rejected run, reduced mod n.
    for (std::uint32_t out : {0u, 1u, 4u, 5u, 11u, row.first_rejected - 1}) {
      Script s{{out}};
      EXPECT_EQ(draw_index(n, s), out % n) << "n = " << n << ", output " << out;
      EXPECT_EQ(s.taken, 1u) << "n = " << n << ", output " << out;
    }
    // Rejected: every output of the run is discarded and the next one decides.
    // (The first eight of it: for the largest n the run is long.)
    for (std::uint64_t wide = row.first_rejected; wide <= max_output && wide < row.first_rejected + 8ull; wide++) {
      const auto out = static_cast<std::uint32_t>(wide);
      Script s{{out, 5}};
      EXPECT_EQ(draw_index(n, s), 5 % n) << "n = " << n << ", output " << out;
      EXPECT_EQ(s.taken, 2u) << "n = " << n << ", output " << out;
    }
    Script twice{{max_output, row.first_rejected, 4}};
    EXPECT_EQ(draw_index(n, twice), 4 % n);
    EXPECT_EQ(twice.taken, 3u);
  }
}

TEST(DrawIndex, PowersOfTwoNeverReject) {
  for (int bit = 1; bit < 32; bit++) {
    const std::uint32_t n = std::uint32_t{1} << bit;
    for (std::uint32_t out : {max_output, max_output - 1, 0u, 0x80000001u}) {
      Script s{{out}};
      EXPECT_EQ(draw_index(n, s), out & (n - 1)) << "n = " << n << ", output " << out;
      EXPECT_EQ(s.taken, 1u) << "n = " << n << ", output " << out;
    }
  }
}

}  // namespace
