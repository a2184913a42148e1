// The daemon's share steps: the router bound at start, the share directories refreshed
// beside the start (never holding it up) and whenever the server asks.
#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "support/fake_ws.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::Reply;

constexpr std::string_view kConfig = "GET /api/daemon/share/config";

class DaemonShare : public DaemonFixture {};

TEST_F(DaemonShare, BindsTheRouterAndAShareDirectoryThatNeverComesHoldsNothingUp) {
  ScriptOneWorkspace();
  api.Script(kConfig, Reply::Hang());
  Make(BaseConfig());
  StartRun();
  WaitForPort();
  ASSERT_TRUE(WaitForLoops());
  ASSERT_TRUE(api.WaitForCalls(kConfig, 1)) << "the first refresh, beside the start";
  EXPECT_EQ(api.Calls(kConfig)[0].request.Header("X-Workspace-ID"), "w1");
  EXPECT_EQ(api.Calls(kConfig)[0].request.Header("Authorization"), "Bearer tok-123");
  EXPECT_TRUE(LogHas("share router listening"));
  const int port = daemon->share().port();
  EXPECT_GE(port, 47820);
  EXPECT_LE(port, 47999);
  // The start went on to the claims while the directory request hangs.
  daemon->markInitialFeatureFlagsReady();
  EXPECT_TRUE(WaitForHealth("running"));
  EXPECT_TRUE(api.WaitForCalls("POST /api/daemon/tasks/claim", 1));
  Stop();
  EXPECT_TRUE(Is(RunResult(), ErrCanceled));
}

TEST_F(DaemonShare, AConfigFrameAndAnAcknowledgementThatAsksEachRefreshEveryWorkspace) {
  testsupport::FakeWSEndpoint endpoint;
  endpoint.Install(api.Server());
  ScriptOneWorkspace();
  Make(BaseConfig());
  StartRun();
  WaitForPort();
  ASSERT_TRUE(endpoint.WaitForConnections(1));
  ASSERT_TRUE(api.WaitForCalls(kConfig, 1));
  // The clock stands still: no refresh comes from the 30 s loop meanwhile.
  ASSERT_TRUE(endpoint.Push(R"({"type":"daemon:share_config_changed","payload":{"workspace_id":"w-other"}})"));
  ASSERT_TRUE(api.WaitForCalls(kConfig, 2));
  EXPECT_EQ(api.Calls(kConfig)[1].request.Header("X-Workspace-ID"), "w1") << "the frame's workspace narrows nothing";
  ASSERT_TRUE(endpoint.Push(R"({"type":"daemon:heartbeat_ack","payload":{"runtime_id":"r1","pending_share_config":true}})"));
  ASSERT_TRUE(api.WaitForCalls(kConfig, 3));
  Stop();
  EXPECT_TRUE(Is(RunResult(), ErrCanceled));
}

}  // namespace
}  // namespace tavix::daemon
