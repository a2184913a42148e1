/*
 * Checks 64-bit integer helpers that stop at the ends of the signed range instead of overflowing.
 * Tables of inputs and expected results mix ordinary values with ones on and just past both
 * bounds. The tests share no state.
 */
#include "base/int_bounds.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tavix {
namespace {

TEST(TruncToInt64Test, TowardZeroAndHeldAtTheBounds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double in;
    std::int64_t out;
  };
  // Doubles just below 2^63 are 1024 apart, so the largest one that fits is kMax - 1023; the next,
  // 2^63 itself, must already be held. A plain cast of the values out of range, or of NaN, would
  // be undefined behaviour.
  const Case cases[] = {
      {0, 0},
      {-0.0, 0},
      {2.9, 2},
      {-2.9, -2},
      {0x1p63 - 1024, kMax - 1023},  // the largest double below 2^63
      {0x1p63, kMax},
      {1.1e116, kMax},
      {std::numeric_limits<double>::infinity(), kMax},
      {-0x1p63, kMin},
      {-1e300, kMin},
      {-std::numeric_limits<double>::infinity(), kMin},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncToInt64(c.in), c.out) << c.in;
}

TEST(HoldToInt64Test, UnsignedCountsPastTheRangeHoldAtItsTop) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(HoldToInt64(0), 0);
  EXPECT_EQ(HoldToInt64(12), 12);
  EXPECT_EQ(HoldToInt64(static_cast<std::uint64_t>(kMax)), kMax);
  // One past kMax is 2^63, which a plain cast would turn into kMin.
  EXPECT_EQ(HoldToInt64(static_cast<std::uint64_t>(kMax) + 1), kMax);
  EXPECT_EQ(HoldToInt64(std::numeric_limits<std::uint64_t>::max()), kMax);
}

TEST(AddHeldTest, SumsAndHoldsAtTheBoundItWouldPass) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t a, b, sum;
  };
  // Only a true sum outside the range is held: kMax + kMin is exactly -1 and passes through.
  const Case cases[] = {
      {2, 3, 5},
      {-2, 3, 1},
      {kMax - 1, 1, kMax},
      {kMax, 1, kMax},
      {kMax, kMax, kMax},
      {kMin + 1, -1, kMin},
      {kMin, -1, kMin},
      {kMin, kMin, kMin},
      {kMax, kMin, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(AddHeld(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

TEST(SubHeldTest, SubtractsAndHoldsAtTheBoundItWouldPass) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t a, b, difference;
  };
  // Subtracting cannot be done by adding -b, as -kMin does not fit: 0 - kMin is 2^63 and is held
  // at kMax, while -1 - kMin is exactly kMax.
  const Case cases[] = {
      {5, 3, 2},
      {3, 5, -2},
      {kMax, -1, kMax},
      {kMax, kMin, kMax},
      {0, kMin, kMax},
      {-1, kMin, kMax},
      {kMin, 1, kMin},
      {kMin, kMax, kMin},
      {kMin, kMin, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SubHeld(c.a, c.b), c.difference) << c.a << " - " << c.b;
}

}  // namespace
}  // namespace tavix
