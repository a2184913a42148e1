/*
 * Checks three small helpers of the daemon: the growing delay between retries, the test for a
 * usable program path, and the table of agent versions shared between threads.
 */
#include "daemon/state/daemon_defaults.h"

#include <sys/stat.h>

#include <climits>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

TEST(PreflightRetryDelayTest, DoublesUpToTheCap) {
  struct Case {
    int attempt;
    int seconds;
  } cases[] = {{0, 2}, {1, 4}, {2, 8}, {3, 16}, {4, 32}, {5, 60}, {6, 60}, {63, 60}, {64, 60}, {INT_MAX, 60}};
  // The delay is 2 seconds doubled once per attempt: attempt 4 gives 32, and attempt 5 would give
  // 64 but is held at 60. The large attempts would overflow a plain shift, so the cap has to apply
  // before that.
  for (const Case& c : cases) {
    EXPECT_EQ(PreflightRetryDelay(c.attempt), std::chrono::seconds(c.seconds)) << c.attempt;
  }
}

TEST(ProfilePathExecutableTest, NeedsAnExecutableNonDirectory) {
  testsupport::TempHome home;
  const std::string exe = home.Join("tool"), plain = home.Join("plain"), link = home.Join("link");
  ASSERT_FALSE(WriteFileAtomic(exe, "#!/bin/sh\n", 0700));
  ASSERT_FALSE(WriteFileAtomic(plain, "x", 0600));
  ASSERT_EQ(::symlink(exe.c_str(), link.c_str()), 0);
  ASSERT_EQ(::chmod(exe.c_str(), 0710), 0);
  struct Case {
    std::string path;
    bool want;
  } cases[] = {{exe, true}, {link, true}, {plain, false}, {home.Path(), false}, {home.Join("missing"), false}};
  // The link counts because its target is executable. The home directory is refused although
  // directories carry execute bits.
  for (const Case& c : cases) EXPECT_EQ(ProfilePathExecutable(c.path), c.want) << c.path;
}

TEST(AgentVersionsTest, RecordsAndReplacesAcrossThreads) {
  AgentVersions v;
  EXPECT_EQ(v.Get("claude"), "");
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) v.Set("claude", "1." + std::to_string(i));
  });
  // These reads overlap the writer, so their values are not predictable; only the state after join
  // is checked.
  for (int i = 0; i < 100; ++i) (void)v.Get("claude");
  writer.join();
  EXPECT_EQ(v.Get("claude"), "1.99");
  EXPECT_EQ(v.Get("codex"), "");
}

}  // namespace
}  // namespace tavix::daemon
