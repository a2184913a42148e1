// The claims' pause for a full work root: which failures start it, and the probe
// write that ends it.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "daemon/claims/space_gate.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

TEST(SaysOutOfSpace, KnowsTheErrnoAndTheTextOfPrograms) {
  const struct {
    const char* name;
    Error err;
    bool full;
  } cases[] = {
      {"errno in the chain", Wrap(PathErr("write", "/w/x", ENOSPC), "prepare execution environment"), true},
      {"quota", PathErr("write", "/w/x", EDQUOT), true},
      {"git's text", NewError("git worktree add: fatal: write error: No space left on device: exit status 128"), true},
      {"another errno", Wrap(PathErr("open", "/w/x", EACCES), "prepare"), false},
      {"another text", NewError("clone failed: repository not found"), false},
      {"none", Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(saysOutOfSpace(c.err), c.full) << c.name;
}

TEST(ClaimSpaceGate, PausesOnASpaceFailureAndResumesWhenTheProbeWrites) {
  testsupport::TempHome home;
  const std::string root = home.Join("workspaces");
  ASSERT_FALSE(MkdirAll(root, 0700));
  auto clock = std::make_shared<testsupport::FakeClock>();
  claimSpaceGate gate(root, *clock, Logger(), std::chrono::seconds(5));

  gate.trip(NewError("clone failed: repository not found"));
  EXPECT_TRUE(gate.mayClaim());
  EXPECT_EQ(gate.pausedReason(), "");

  gate.trip(Wrap(PathErr("write", root + "/x", ENOSPC), "prepare execution environment"));
  EXPECT_EQ(gate.pausedReason(), "no space left on device in " + root);
  // Within the probe gap nothing is written: still paused, though the disk has room.
  EXPECT_FALSE(gate.mayClaim());

  // A probe that cannot write keeps the pause (a directory that refuses new files
  // stands in for a full disk; root would write anyway).
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(root.c_str(), 0500), 0);
    clock->Advance(std::chrono::seconds(5));
    EXPECT_FALSE(gate.mayClaim());
    ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  }
  clock->Advance(std::chrono::seconds(5));
  EXPECT_TRUE(gate.mayClaim());
  EXPECT_EQ(gate.pausedReason(), "");
  // The probe leaves nothing behind.
  EXPECT_TRUE(std::filesystem::is_empty(root));
}

}  // namespace
}  // namespace tavix::daemon
