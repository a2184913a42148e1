/*
 * Checks that the retry sleep returns true at once when its context has already ended, even for an
 * hour's wait, and false when a short wait runs out.
 */
#include "cli/command_env.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tavix::cli {
namespace {

TEST(RetrySleepTest, EndsEarlyForAnEndedContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(assigneeResolveRetrySleep(ctx, std::chrono::hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(assigneeResolveRetrySleep(Context::Background(), std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace tavix::cli
