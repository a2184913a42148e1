/*
 * Checks two decisions about carrying earlier work into a new task, against real directories in a
 * temporary home. shouldReusePriorWorkdir is tested with directories that Managed prepares and
 * tasks that differ from them in one respect at a time. gateCodexResumeToRolloutPresence is tested
 * with one session file on disk: when the task's session has no such file, the task and its
 * context are both changed to a fresh start.
 */
#include "daemon/runner/reuse_gates.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "daemon/execenv/gc_meta.h"
#include "daemon/execenv/markers.h"
#include "support/captured_log.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

namespace fs = std::filesystem;

class ReuseGate : public ::testing::Test {
 protected:
  // A work directory this daemon prepared: <root>/<workspace>/<env>/workdir with its
  // provenance record and agent-task marker.
  std::string Managed(const std::string& workspace, const std::string& env, const std::string& issue = "iss-1") {
    const std::string root = JoinPath(wsRoot, workspace, env);
    const std::string work = JoinPath(root, "workdir");
    EXPECT_TRUE(MkdirAll(work, 0755) == Error{});
    EXPECT_TRUE(execenv::WriteManagedEnvProvenance(root, {"", workspace, issue, "ag-1"}) == Error{});
    execenv::TaskContextForEnv task;
    task.WorkspaceID = workspace;
    task.IssueID = issue;
    task.AgentID = "ag-1";
    task.TaskID = "t-old";
    EXPECT_TRUE(execenv::writeAgentTaskMarker(work, nullptr, task) == Error{});
    return work;
  }

  // The ids equal those Managed writes by default, so a case fails the gate only through the one
  // thing it changes.
  Task Leader(const std::string& prior) {
    Task t;
    t.WorkspaceID = "w1";
    t.IssueID = "iss-1";
    t.AgentID = "ag-1";
    t.IsLeaderTask = true;
    t.PriorWorkDir = prior;
    return t;
  }

  testsupport::TempHome home;
  // Must stay below home, because members are initialised in order and this one is built from it.
  std::string wsRoot = home.Join("ws");
};

TEST_F(ReuseGate, DecidesWhetherThePriorWorkDirectoryIsTried) {
  const std::string own = Managed("w1", "e1");
  const std::string otherWorkspace = Managed("w2", "e2");
  const std::string otherIssue = Managed("w1", "e3", "iss-2");
  // Has one directory more between the root and workdir than Managed makes, and neither a
  // provenance record nor a marker.
  const std::string deeper = JoinPath(wsRoot, "w1", "x", "e4", "workdir");
  ASSERT_TRUE(MkdirAll(deeper, 0755) == Error{});
  fs::create_directory_symlink(wsRoot, home.Join("wslink"));
  // The same directory as own under another spelling; comparing the paths as plain text would turn
  // it down.
  const std::string viaLink = JoinPath(home.Join("wslink"), "w1", "e1", "workdir");

  execenv::localDirectoryAssignment local;
  local.AbsPath = home.Join("proj");
  struct Case {
    const char* name;
    Task task;
    bool withLocal;
    bool want;
  };
  Task plain;
  // This path is never created: for a task that is not a leader the gate says yes without looking
  // at the disk. The same task is refused as soon as a local directory is assigned.
  plain.PriorWorkDir = home.Join("gone/workdir");
  Task noIssue = Leader(own);
  noIssue.IssueID.clear();
  const Case cases[] = {
      {"no prior directory", Task{}, false, false},
      {"non-leader, even a missing directory", plain, false, true},
      {"local directory assigned", plain, true, false},
      {"leader, own managed directory", Leader(own), false, true},
      {"leader, through a link", Leader(viaLink), false, true},
      {"leader, another workspace", Leader(otherWorkspace), false, false},
      {"leader, another issue", Leader(otherIssue), false, false},
      {"leader, one level deeper", Leader(deeper), false, false},
      {"leader without issue", noIssue, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shouldReusePriorWorkdir(c.task, c.withLocal ? std::optional(local) : std::nullopt, wsRoot), c.want);
  }
}

TEST_F(ReuseGate, CodexSessionWithoutItsRolloutIsDropped) {
  testsupport::CapturedLog log;
  const std::string codexHome = home.Join("codex-home");
  const std::string day = JoinPath(codexHome, "sessions", "2026", "01", "02");
  ASSERT_TRUE(MkdirAll(day, 0755) == Error{});
  // The session id forms the end of the file name, after the time stamp, and the file lies under
  // sessions/year/month/day.
  ASSERT_TRUE(WriteFileAtomic(JoinPath(day, "rollout-2026-01-02T03-04-05-sess-here.jsonl"), "{}", 0644) == Error{});

  struct Case {
    const char* name;
    std::string provider, session;
    bool dropped;
  };
  // Taken as a pattern, "sess-*" would find the file of sess-here and keep a session that does not
  // exist.
  const Case cases[] = {
      {"rollout present", "codex", "sess-here", false},
      {"rollout missing", "codex", "sess-gone", true},
      {"not codex", "claude", "sess-gone", false},
      // An id that would be a pattern of its own never matches the rollout.
      {"glob metacharacter", "codex", "sess-*", true},
      {"path separator", "codex", "../02/sess-here", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task t;
    t.WorkspaceID = "w1";
    t.IssueID = "iss-1";
    t.ID = "t1";
    t.PriorSessionID = c.session;
    execenv::TaskContextForEnv ctx;
    // Starts out as resumed, so a kept session must leave these fields alone and a dropped one
    // must change them together with the task's id.
    ctx.PriorSessionResumed = true;
    ctx.SessionContinuityState = "resumed";
    gateCodexResumeToRolloutPresence(t, ctx, c.provider, codexHome, log.logger);
    EXPECT_EQ(t.PriorSessionID.empty(), c.dropped);
    EXPECT_EQ(ctx.PriorSessionResumed, !c.dropped);
    EXPECT_EQ(ctx.PriorSessionResumeUnavailable, c.dropped);
    // An issue task without a snapshot starts anew.
    EXPECT_EQ(ctx.SessionContinuityState, c.dropped ? "new" : "resumed");
  }
  // The log is shared by the cases, so this shows that at least one drop was reported, not which
  // one.
  bool warned = false;
  for (const auto& l : log.Lines()) warned = warned || l.find("dropping prior codex session") != std::string::npos;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace tavix::daemon
