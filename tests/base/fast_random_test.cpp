#include "base/fast_random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace tavix {
namespace {

TEST(FastRandomTest, RangeStaysInBoundsAndReachesBothEnds) {
  struct Case { std::int64_t lo, hi; };
  for (const Case& c : std::vector<Case>{{0, 1}, {-3, 3}, {-200, 200}, {5, 5}, {7, 2}}) {
    std::set<std::int64_t> seen;
    for (int i = 0; i < 20000; ++i) {
      std::int64_t v = FastRandomIn(c.lo, c.hi);
      ASSERT_GE(v, c.lo) << c.lo << ".." << c.hi;
      ASSERT_LE(v, std::max(c.lo, c.hi)) << c.lo << ".." << c.hi;
      seen.insert(v);
    }
    if (c.hi <= c.lo) {
      EXPECT_EQ(seen, std::set<std::int64_t>{c.lo});
    } else {
      EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.hi - c.lo + 1)) << c.lo << ".." << c.hi;
    }
  }
}

TEST(FastRandomTest, FullRangeAndExtremesDoNotOverflow) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  bool negative = false, positive = false;
  for (int i = 0; i < 1000; ++i) {
    std::int64_t v = FastRandomIn(kMin, kMax);
    (v < 0 ? negative : positive) = true;
    EXPECT_GE(FastRandomIn(kMax - 1, kMax), kMax - 1);
    EXPECT_LE(FastRandomIn(kMin, kMin + 1), kMin + 1);
  }
  EXPECT_TRUE(negative && positive);
}

// Each thread seeds its own state: threads started together must not draw the same values.
TEST(FastRandomTest, ThreadsDrawDifferentSequences) {
  constexpr int kThreads = 4;
  std::vector<std::uint64_t> first(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&first, i] { first[i] = FastRandom(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::uint64_t>(first.begin(), first.end()).size(), static_cast<std::size_t>(kThreads));
}

// Threads are seeded from one process-wide draw: each thread's stream must be its own,
// not a neighbour's shifted by a few steps (what seeding thread k with the shared seed
// plus k steps would give), so no value repeats across threads' first draws.
TEST(FastRandomTest, ThreadStreamsDoNotOverlap) {
  constexpr int kThreads = 16;
  constexpr int kDraws = 256;
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&drawn, i] {
      for (int j = 0; j < kDraws; ++j) drawn[i].push_back(FastRandom());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads) * kDraws);
}

}  // namespace
}  // namespace tavix
