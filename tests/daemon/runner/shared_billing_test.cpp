// Shared billing of the task runner through a scripted share service, on a runner
// that talks to the fake server.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "task_runner_parts.h"

namespace tavix::daemon {
namespace {

// Shared billing through a scripted share service.
class FakeShare : public TaskRunner::sharedBillingService {
 public:
  // A default Error stands for success, so a test sets this just to make the refresh fail.
  Error refreshErr;
  std::map<std::string, std::string> pins;
  // The counters let tests see how far the runner got: refreshed counts attempts, released counts
  // runs of the cleanup function handed out below.
  int refreshed = 0, released = 0;

  Error refreshShareWorkspace(const Context&, const std::string& workspaceID) override {
    // Counted before the error is returned, so a failed refresh is counted too.
    ++refreshed;
    lastWorkspace = workspaceID;
    return refreshErr;
  }
  Result<std::function<void()>> applySharedBillingEnv(const Context&, const Task&, const std::string&,
                                                      std::map<std::string, std::string>& env) override {
    // Pins are written into the caller's map in place; a key present on both sides ends up with
    // the pin's value.
    for (auto& [k, v] : pins) env[k] = v;
    // The function captures this, so the fake must live until cleanup has run. The tests keep
    // their own shared_ptr for that.
    return std::function<void()>([this] { ++released; });
  }
  std::string lastWorkspace;
};

class SharedBillingTest : public ::testing::Test, protected runnertest::TaskRunnerParts {
 protected:
  void SetUp() override { Make(); }

  // The default is the exact lowercase word that switches shared billing on.
  Task SharedTask(std::string account = "shared") {
    Task t;
    t.ID = "t1";
    t.RuntimeID = "r1";
    t.WorkspaceID = "w1";
    t.Agent = AgentData{};
    t.Agent->BillingAccount = std::move(account);
    return t;
  }
  // This key is in none of the pin sets, so finding it afterwards shows that the merge kept the
  // task's own settings.
  const std::map<std::string, std::string> custom{{"ANTHROPIC_MODEL", "m1"}};
};

TEST_F(SharedBillingTest, ANonSharedTaskKeepsItsCustomEnv) {
  auto share = std::make_shared<FakeShare>();
  runner->setSharedBillingService(share);
  // "Shared" belongs in this list because the account is compared case-sensitively.
  for (std::string account : {"", "own", "Shared"}) {
    // The provider is one that a shared task is refused for, so success here shows the account is
    // looked at before the provider.
    auto got = runner->prepareSharedClaudeEnv(Context::Background(), SharedTask(account), "cursor", "", custom);
    ASSERT_TRUE(got) << account;
    EXPECT_EQ(got->env, custom);
    // Cleanup must be callable even when nothing was applied.
    got->cleanup();
  }
  EXPECT_EQ(share->refreshed, 0);
}

TEST_F(SharedBillingTest, ASharedTaskGetsTheGatewayPins) {
  auto share = std::make_shared<FakeShare>();
  share->pins = {{"TAVIX_CLAUDE_GATEWAY_BASE_URL", "http://127.0.0.1:47820"},
                 {"TAVIX_CLAUDE_GATEWAY_KEY", "gk"},
                 {"TAVIX_GATEWAY_TASK_ID", "t1"}};
  runner->setSharedBillingService(share);
  auto got = runner->prepareSharedClaudeEnv(Context::Background(), SharedTask(), "claude", "", custom);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->env.at("ANTHROPIC_MODEL"), "m1");
  EXPECT_EQ(got->env.at("TAVIX_CLAUDE_GATEWAY_KEY"), "gk");
  EXPECT_EQ(share->lastWorkspace, "w1");
  // The lease stays open after a successful call; it ends when the caller runs cleanup.
  EXPECT_EQ(share->released, 0);
  got->cleanup();
  EXPECT_EQ(share->released, 1);
}

TEST_F(SharedBillingTest, Refusals) {
  struct Case {
    std::string name;
    std::string provider;
    std::string version;
    bool service;
    Error refreshErr;
    std::map<std::string, std::string> pins;
    std::string error;
    // One release is expected where the environment was applied and then rejected, since the
    // caller gets no cleanup function on failure. Earlier refusals have nothing to release.
    int released;
  };
  // The key is present but empty, which must count the same as a missing pin.
  const std::map<std::string, std::string> claudeOnlyBase{{"TAVIX_CLAUDE_GATEWAY_BASE_URL", "http://gw"},
                                                          {"TAVIX_CLAUDE_GATEWAY_KEY", ""}};
  // Versions compare by number: 0.130.9 is below 0.131.0 because 130 is less than 131, whatever
  // the last part says. An unreadable version passes, so that row fails later, at the absent
  // service.
  const std::vector<Case> cases = {
      {"other provider", "cursor", "", true, {}, {}, "shared billing supports Claude or Codex only", 0},
      {"old codex", "codex", "codex-cli 0.130.9", true, {}, {}, "shared Codex subscription requires codex CLI >= 0.131.0",
       0},
      {"unreadable codex version passes the version check", "codex", "dev build", false, {}, {},
       "shared directory unavailable: runtime sharing is not available in this build", 0},
      {"directory refresh fails", "claude", "", true, NewError("502 from share directory"), {},
       "shared directory unavailable: 502 from share directory", 0},
      {"no pins", "claude", "", true, {}, claudeOnlyBase, "shared gateway pins unavailable", 1},
      {"claude pins for a codex task", "codex", "0.131.0", true, {}, {{"TAVIX_CLAUDE_GATEWAY_BASE_URL", "a"},
                                                                      {"TAVIX_CLAUDE_GATEWAY_KEY", "b"}},
       "shared gateway pins unavailable", 1},
  };
  for (const Case& c : cases) {
    // A new runner per row drops the service set by the row before, which the row without a
    // service depends on.
    Make();
    auto share = std::make_shared<FakeShare>();
    share->refreshErr = c.refreshErr;
    share->pins = c.pins;
    if (c.service) runner->setSharedBillingService(share);
    auto got = runner->prepareSharedClaudeEnv(Context::Background(), SharedTask(), c.provider, c.version, custom);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    EXPECT_EQ(share->released, c.released) << c.name;
  }
}

}  // namespace
}  // namespace tavix::daemon
