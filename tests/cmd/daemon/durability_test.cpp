// What a task did is kept through the faults of a long-lived daemon on a user's
// machine, through the built executable against the fake daemon API: descriptors that
// runs leave behind, a full disk, a stop in the middle of a claim, a crash.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/daemon_task_fixture.h"
#include "test_paths.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using namespace cmd::testing;

// The daemon's open descriptors that name a file under `root`.
std::vector<std::string> openFilesUnder(pid_t pid, const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkErr;
    const std::string target = std::filesystem::read_symlink(e.path(), linkErr).string();
    if (!linkErr && HasPrefix(target, root + "/")) out.push_back(target);
  }
  return out;
}

// Every run's trace file is closed as the run ends: a daemon that ran tasks holds no
// descriptor of them, where it used to hold one per run until the trace GC a week
// later and so ran out of descriptors after a few hundred tasks.
TEST_F(DaemonTaskBinaryTest, AFinishedRunHoldsNoTraceFileOpen) {
  claude.Script("@read\n" + initLine("sess-1") + "\n" + textLine("Working") + "\n" +
                successLine("sess-1", "Done here") + "\n@eof\n");
  const std::vector<std::string> ids = {"t-a", "t-b", "t-c"};
  for (const std::string& id : ids) api.QueueTasks({taskFor(id)});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete, ids.size()));

  const std::string traces = std::filesystem::weakly_canonical(file("workspaces/.traces")).string();
  for (const std::string& id : ids) {
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::is_empty(JoinPath(traces, id), ec) || ec) << "no trace of " << id << "\n"
                                                                             << daemonLog();
  }
  // The descriptors go as the runs' releases end, which may come just after the report.
  std::vector<std::string> open;
  for (auto until = std::chrono::steady_clock::now() + kStep; std::chrono::steady_clock::now() < until;) {
    open = openFilesUnder(foreground->Pid(), traces);
    if (open.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(open.empty()) << ::testing::PrintToString(open);

  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
}

}  // namespace
}  // namespace tavix
