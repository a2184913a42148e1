// The built-in adapters' plan hand-off hooks with the real controller: Claude Code's
// plan hook waits while the input loop creates the Issue with the provider paused.
#include <gtest/gtest.h>

#include "discuss_fixture.h"
#include "localrun/providers/claude_launch.h"

namespace tavix::discuss {
namespace {

using testing::ControllerRig;
using Entries = std::vector<std::string>;

// The same hand-off ends in creation or in cancellation, and the log fixes the order of events.
// The provider is stopped before finalize runs and continued afterwards. When cancelled, CONT has
// to come before TERM, since a stopped process does not act on TERM until it is resumed.
TEST(ClaudePlanHookInDiscussion, CreatesTheIssueThenSchedulesTheNotice) {
  struct Case {
    bool cancel;
    std::string error;
    Entries signals;
  };
  for (const Case& c : {Case{false, "", {"STOP", "finalize:native_clear", "CONT", "WINCH"}},
                        Case{true, "Issue creation was cancelled; the provider was stopped.",
                             {"STOP", "finalize:native_clear", "CONT", "TERM", "KILL later"}}}) {
    SCOPED_TRACE(c.cancel);
    // The finalize callback needs the log, but the log belongs to the rig, which is built from
    // these options. The pointer is therefore filled in after the rig exists and before the loop
    // thread starts.
    testing::EventLog* log = nullptr;
    std::vector<std::string> sessions;
    localDiscussionControllerOptions opts = testing::handoffOptions(sessions);
    opts.finalize = [&](const std::string& mode) -> Result<localDiscussionFinalizeResult> {
      log->add("finalize:" + mode);
      localDiscussionFinalizeResult r;
      r.Created = !c.cancel;
      r.NativeCancelled = c.cancel;
      r.ExecutionMode = mode;
      r.IssueTitle = "Plan";
      r.IssueKey = "PEL-12";
      return r;
    };
    ControllerRig rig(std::move(opts));
    log = &rig.log;
    // Runs on its own thread because the handler call below blocks until finalize is done.
    // Declared after the rig, it is joined before the rig is destroyed.
    std::jthread loop([&] { rig.controller->pumpInput(""); });

    auto handler = localrun::claudeDiscussionPlanHandler(rig.controller.get(), localrun::localRunReporter());
    localrun::claudePlanHandoffHookPayload payload;
    payload.Session.SessionID = "sess-9";
    payload.Plan = "1. do it";
    payload.Mode = "native_clear";
    auto [after, err] = handler(payload);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(sessions, (std::vector<std::string>{"sess-9"}));
    EXPECT_EQ(rig.log.entries(), c.signals);
    if (!c.cancel) {
      ASSERT_TRUE(after);
      after();  // once the hook was answered
      rig.controller->detachPTY();  // joins the notice task
      EXPECT_EQ(rig.notices.all(), "\r\n\xe3\x80\x90Plan\xe3\x80\x91Issue PEL-12 \xe5\x88\x9b\xe5\xbb\xba\xe6\x88\x90\xe5\x8a\x9f\r\n");
    }
    // After a success this is the second call, so detaching must tolerate being repeated.
    rig.controller->detachPTY();
  }
}

}  // namespace
}  // namespace tavix::discuss
