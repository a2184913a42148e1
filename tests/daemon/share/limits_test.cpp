#include "daemon/share/limits.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "support/fake_clock.h"

namespace tavix::shareendpoint {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;

std::shared_ptr<FakeClock> At(const char* rfc3339) { return std::make_shared<FakeClock>(ParseRFC3339(rfc3339).value()); }

// The rate window slides over the requests let through: a slot frees exactly 60 s after
// the request that took it, and refused requests take none.
TEST(LimiterTest, RequestsPerMinuteSlideOverTheAdmittedOnes) {
  auto clock = At("2026-03-01T10:00:00Z");
  Limiter limits(clock);
  EXPECT_TRUE(limits.Allow("m", 2, 0, 0).ok);
  clock->Advance(20s);
  EXPECT_TRUE(limits.Allow("m", 2, 0, 0).ok);
  clock->Advance(20s);
  Limiter::Verdict third = limits.Allow("m", 2, 0, 0);
  EXPECT_FALSE(third.ok);
  EXPECT_EQ(third.reason, "share_rate_limited");
  clock->Advance(19s);  // 59 s after the first
  EXPECT_FALSE(limits.Allow("m", 2, 0, 0).ok);
  clock->Advance(1s);  // exactly 60 s: the first slot is free, and only that one
  EXPECT_TRUE(limits.Allow("m", 2, 0, 0).ok);
  EXPECT_FALSE(limits.Allow("m", 2, 0, 0).ok);
  // Another model has a window of its own; no limit means no window at all.
  EXPECT_TRUE(limits.Allow("other", 2, 0, 0).ok);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(limits.Allow("m", 0, 0, 0).ok);
}

TEST(LimiterTest, DailyBudgetCountsRecordedAndOutsideTokensPerUTCDay) {
  auto clock = At("2026-03-01T23:59:00Z");
  Limiter limits(clock);
  limits.Record("m", 999);
  EXPECT_TRUE(limits.Allow("m", 0, 1000, 0).ok);
  limits.Record("m", 1);
  Limiter::Verdict spent = limits.Allow("m", 0, 1000, 0);
  EXPECT_FALSE(spent.ok);
  EXPECT_EQ(spent.reason, "share_quota_exhausted");
  // Zero and negative counts change nothing; no limit lets everything through.
  limits.Record("m", 0);
  limits.Record("m", -500);
  EXPECT_FALSE(limits.Allow("m", 0, 1000, 0).ok);
  EXPECT_TRUE(limits.Allow("m", 0, 0, 0).ok);
  // Tokens spent elsewhere add to the local count.
  limits.Record("n", 400);
  EXPECT_TRUE(limits.Allow("n", 0, 1000, 599).ok);
  EXPECT_FALSE(limits.Allow("n", 0, 1000, 600).ok);
  // At UTC midnight the day's count starts again.
  clock->Advance(60s);
  EXPECT_TRUE(limits.Allow("m", 0, 1000, 0).ok);
  EXPECT_TRUE(limits.Allow("n", 0, 1000, 600).ok);
}

// Counts an upstream or the server reports past int64 hold the day at its bound: the
// budget stays spent rather than wrap to room.
TEST(LimiterTest, CountsPastTheTypesBoundKeepTheBudgetSpent) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto clock = At("2026-03-01T12:00:00Z");
  Limiter limits(clock);
  limits.Record("m", kMax);
  limits.Record("m", kMax);
  EXPECT_EQ(limits.Allow("m", 0, 1000, 0).reason, "share_quota_exhausted");
  EXPECT_EQ(limits.Allow("m", 0, 1000, kMax).reason, "share_quota_exhausted");
  limits.Record("n", 100);
  EXPECT_EQ(limits.Allow("n", 0, 1000, kMax).reason, "share_quota_exhausted");
}

// Whichever test refuses, the refused request leaves the window as it was.
TEST(LimiterTest, ARefusedRequestTakesNoSlot) {
  auto clock = At("2026-03-01T12:00:00Z");
  Limiter limits(clock);
  limits.Record("m", 100);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limits.Allow("m", 1, 100, 0).reason, "share_quota_exhausted");
  EXPECT_TRUE(limits.Allow("m", 1, 0, 0).ok);  // the daily refusals took no slot
  clock->Advance(30s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limits.Allow("m", 1, 0, 0).reason, "share_rate_limited");
  clock->Advance(30s);  // 60 s after the one admitted request, not after the refusals
  EXPECT_TRUE(limits.Allow("m", 1, 0, 0).ok);
}

}  // namespace
}  // namespace tavix::shareendpoint
