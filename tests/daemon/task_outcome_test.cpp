/*
 * Checks three rules around running a task and reporting on it: which cleanup record is derived
 * from the task's ids, when a prior session may be resumed, and how long a report context lives
 * after its root is cancelled. The tests call the functions directly and run no task. Only the
 * session test uses the fixture, and it takes just the logger from it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "daemon/daemon.h"
#include "daemon/runner/reuse_gates.h"
#include "daemon/claims/task_outcome.h"
#include "daemon/runner/run_rules.h"
#include "support/captured_log.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::TempHome;

// The daemon is built from the home's environment and the log's logger. Both are declared before
// it, so they are destroyed after it.
struct OutcomeFixture {
  OutcomeFixture() {
    DaemonDeps deps;
    deps.env = home.env;
    daemon = New(log.logger, Config{}, deps);
  }
  TempHome home;
  CapturedLog log;
  std::unique_ptr<Daemon> daemon;
};

TEST(TaskOutcome, GCMetaKindByFirstMatch) {
  struct Case {
    const char* name;
    Task task;
    std::optional<execenv::GCMeta> want;
  };
  // Has both a chat and an issue id, so the expected chat record shows the order of the checks.
  Task chatAndIssue;
  chatAndIssue.WorkspaceID = "ws";
  chatAndIssue.ChatSessionID = "chat-1";
  chatAndIssue.IssueID = "issue-1";
  Task channel;
  channel.ID = "t1";
  channel.WorkspaceID = "ws";
  channel.AgentID = "a1";
  channel.ChannelID = "c1";
  channel.ChannelThreadID = "th1";
  Task quick;
  quick.ID = "t2";
  quick.QuickCreatePrompt = "make an issue";
  // A task id alone is not enough to derive a record from.
  Task none;
  none.ID = "t3";
  execenv::GCMeta chatMeta;
  chatMeta.Kind = "chat";
  chatMeta.ChatSessionID = "chat-1";
  chatMeta.WorkspaceID = "ws";
  execenv::GCMeta channelMeta;
  channelMeta.Kind = "channel";
  channelMeta.TaskID = "t1";
  channelMeta.AgentID = "a1";
  channelMeta.ChannelID = "c1";
  channelMeta.ChannelThreadID = "th1";
  channelMeta.WorkspaceID = "ws";
  execenv::GCMeta quickMeta;
  quickMeta.Kind = "quick_create";
  quickMeta.TaskID = "t2";
  const std::vector<Case> cases = {
      {"chat wins over issue", chatAndIssue, chatMeta},
      {"channel without issue", channel, channelMeta},
      {"quick create", quick, quickMeta},
      {"nothing to collect by", none, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deriveGCMeta(c.task), c.want);
  }
}

TEST(TaskOutcome, ResumeGateDropsAPriorSessionWhoseWorkdirWasNotReused) {
  OutcomeFixture f;
  Task task;
  task.PriorSessionID = "sess";
  task.PriorWorkDir = "/old/workdir";
  execenv::TaskContextForEnv ctx;
  ctx.PriorSessionResumed = true;
  // The directory equals PriorWorkDir, so task and context stay untouched and the next call starts
  // with the session still in place.
  EXPECT_TRUE(gateResumeToReusedWorkdir(task, ctx, "/old/workdir", true, f.log.logger));
  EXPECT_EQ(task.PriorSessionID, "sess");
  EXPECT_TRUE(ctx.PriorSessionResumed);

  // Another directory clears the session in both objects, so the caller must go on with the
  // changed task and context.
  EXPECT_FALSE(gateResumeToReusedWorkdir(task, ctx, "/fresh/workdir", true, f.log.logger));
  EXPECT_EQ(task.PriorSessionID, "");
  EXPECT_FALSE(ctx.PriorSessionResumed);
  EXPECT_TRUE(ctx.PriorSessionResumeUnavailable);
  EXPECT_EQ(ctx.SessionContinuityState, "new");  // no issue snapshot to rebuild from
}

TEST(TaskOutcome, ReportContextOutlivesTheRootByABoundedTime) {
  auto [root, cancelRoot] = WithCancel(Context::Background());
  auto [ctx, release] = reportContext(root, 50ms);
  cancelRoot();
  // Looks right after the cancel, well within the 50ms, so the root's end must not carry over at
  // once.
  EXPECT_FALSE(ctx.Done());
  // The 5s are only a ceiling for slow machines; the context should end by its own limit.
  EXPECT_TRUE(ctx.WaitFor(5s));
  release();
  auto [root2, cancelRoot2] = WithCancel(Context::Background());
  auto [ctx2, release2] = reportContext(root2);
  // root2 is still live, so the end of ctx2 can come from the release alone.
  release2();
  EXPECT_TRUE(ctx2.Done());
  cancelRoot2();
}

}  // namespace
}  // namespace tavix::daemon
