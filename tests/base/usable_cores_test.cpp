#include "base/usable_cores.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/pinned_thread.h"

namespace tavix {
namespace {

// The count follows the affinity mask, not the machine: a thread held to one or two
// processors (as `taskset -c N` holds a process) sees one or two.
TEST(UsableCoresTest, CountsTheProcessorsTheAffinityMaskAllows) {
  const int allowed = testsupport::AllowedProcessors();
  ASSERT_GT(allowed, 0);
  EXPECT_EQ(UsableCores(), static_cast<std::size_t>(allowed));
  if (!testsupport::RunPinned(1, [] {})) GTEST_SKIP() << "this system holds no thread to processors";
  for (int want = 1; want <= std::min(2, allowed); ++want) {
    SCOPED_TRACE(want);
    std::size_t seen = 0;
    ASSERT_TRUE(testsupport::RunPinned(want, [&] { seen = UsableCores(); }));
    EXPECT_EQ(seen, static_cast<std::size_t>(want));
  }
}

}  // namespace
}  // namespace tavix
