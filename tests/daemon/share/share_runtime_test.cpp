// The consumer's share state against the fake daemon API: which suppliers a task gets
// from the share directory and in which order, the gateway variables, the refreshes,
// and the control-plane calls behind the router's interfaces.
#include "daemon/share/share_runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "support/captured_log.h"
#include "support/guard.h"
#include "support/fake_server.h"
#include "support/fake_daemon_api.h"
#include "support/manual_clock.h"
#include "support/ports.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeDaemonAPI;
using testsupport::Reply;

// The fake API files its scripts and its recorded calls under method and path together, so one
// constant serves both to set an answer and to look up what was sent.
constexpr std::string_view kConfig = "GET /api/daemon/share/config";
constexpr std::string_view kTokens = "POST /api/daemon/share/tokens";
constexpr std::string_view kUsage = "POST /api/daemon/share/usage";
constexpr std::string_view kProbe = "POST /api/daemon/share/probe";

// One supplier record of the share directory. The explicit address, the LAN flag and the LAN
// endpoints are set apart from each other, so a case can give endpoints with the flag off, which
// is how "uc" ends up listed but without a usable address.
Json member(const std::string& id, std::vector<std::string> models, const std::string& explicitAddress,
            bool lan = false, std::vector<std::string> lanEndpoints = {}) {
  return {{"user_id", id},
          {"models", models},
          {"reachability", {{"lan", lan}, {"explicit_address", explicitAddress}}},
          {"lan_endpoints", lanEndpoints}};
}

// One entry of a combo. With `mapped` set, the supplier has to offer the mapped name instead of
// `model`: "ud" offers just "mapped-only" and still qualifies for step(2, "ud", "m1",
// "mapped-only").
Json step(int seq, const std::string& supplier, const std::string& model, const std::string& mapped = "") {
  return {{"seq", seq}, {"supplier_user_id", supplier}, {"model", model}, {"mapped_model", mapped}};
}

// A task billed to a shared source, either a combo or a single model; with both set the combo
// decides. `agentModel` matters by being empty or not: a non-empty one limits the gateway session
// to the shared model, an empty one lets the session take any model name.
Task sharedTask(const std::string& combo, const std::string& model, const std::string& agentModel = "m-agent") {
  Task t;
  t.ID = "task-1";
  t.WorkspaceID = "ws-1";
  AgentData a;
  a.BillingAccount = "shared";
  a.BillingSharedComboID = combo;
  a.BillingSharedModel = model;
  a.Model = agentModel;
  t.Agent = a;
  return t;
}

std::vector<std::string> describe(const std::vector<sharerouter::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e.SupplierUserID + " " + e.Model + (e.MappedModel.empty() ? std::string() : "->" + e.MappedModel) + " " +
                  e.BaseURL + (e.MatchAny ? " any" : ""));
  }
  return out;
}

class ShareRuntimeTest : public ::testing::Test {
 protected:
  // The workspace callback reads `workspaces` when it is called, so a test may assign a new list
  // after the runtime is built and the next full refresh walks that one.
  ShareRuntimeTest() {
    client->SetToken("tvx_daemon_tok");
    ShareRuntimeDeps deps;
    deps.client = client;
    deps.clock = clock;
    deps.logger = log.logger;
    deps.workspaceIDs = [this] { return workspaces; };
    share = std::make_unique<ShareRuntime>(std::move(deps));
  }

  // Stores `directory` as the workspace's share directory.
  void Directory(const Json& directory, const std::string& workspace = "ws-1") {
    // The answer has to be scripted before the refresh that fetches it. The refresh returns an
    // error value, so false means it succeeded. A failed assertion leaves this helper but not the
    // test that called it.
    api.Script(kConfig, Reply::JSON(200, directory));
    ASSERT_FALSE(share->refreshShareWorkspace(Context::Background(), workspace));
  }

  // Counts lines, not occurrences: a line that holds the text twice adds one. The log is kept for
  // the whole test, so a count also covers what earlier steps wrote.
  std::size_t LogCount(std::string_view text) const {
    std::size_t n = 0;
    for (const std::string& l : log.Lines()) n += Contains(l, text);
    return n;
  }

  // Members are built in this order and destroyed in reverse. `client` needs the URL of `api`, and
  // `share` comes last so that it goes first, while the API, clock, log and workspace list it was
  // given still exist.
  FakeDaemonAPI api;
  std::shared_ptr<Client> client = NewClient(api.URL());
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  testsupport::CapturedLog log;
  std::vector<std::string> workspaces = {"ws-1"};
  std::unique_ptr<ShareRuntime> share;
};

TEST_F(ShareRuntimeTest, OrdersSuppliersFromTheDirectory) {
  // The records differ in what makes a supplier usable: an explicit address with a trailing slash,
  // which is dropped from the result; two LAN endpoints, of which the first is used; endpoints
  // without the LAN flag; and a model offered just under its mapped name. "ux" in the last combo
  // has no directory record at all.
  const Json directory = {
      {"config_version", 3},
      {"directory",
       {member("ua", {"m1", "m-mapped"}, "http://10.0.0.1:47821/"),
        member("ub", {"m1"}, "", true, {"http://10.0.0.2:47821", "http://10.0.0.3:47821"}),
        member("uc", {"m1"}, "", false, {"http://10.0.0.4:47821"}),  // not on the LAN: no address
        member("ud", {"mapped-only"}, "https://d.example.test/share"),
        member("ua", {"m1"}, "http://10.9.9.9:1")}},  // a second record of ua: never reached
      {"combos",
       {{{"id", "c-order"}, {"enabled", true},
         {"entries", {step(3, "ub", "m1"), step(1, "ua", "m1"), step(2, "ud", "m1", "mapped-only"), step(1, "uc", "m1"),
                      step(2, "ua", "m-mapped")}}},
        {{"id", "c-off"}, {"enabled", false}, {"entries", {step(1, "ua", "m1")}}},
        {{"id", "c-nobody"}, {"enabled", true}, {"entries", {step(1, "uc", "m1"), step(2, "ux", "m1")}}}}}};
  Directory(directory);

  // An empty `error` means the call must succeed with exactly `want`; otherwise the message is
  // compared and `want` is not looked at.
  struct Case {
    const char* name;
    Task task;
    std::vector<std::string> want;
    std::string error;
  };
  // Each of these tasks departs from a good one in a single field, so the refusal can come from
  // that field alone. A missing agent gives the same message as an agent with other billing.
  Task notShared = sharedTask("", "m1");
  notShared.Agent->BillingAccount = "own";
  Task noAgent = sharedTask("", "m1");
  noAgent.Agent.reset();
  // A workspace without a stored directory is told apart from one whose directory has no fitting
  // supplier: the messages differ.
  Task otherWorkspace = sharedTask("", "m1");
  otherWorkspace.WorkspaceID = "ws-never-fetched";
  const std::vector<Case> cases = {
      {"combo by seq, equal seq in combo order; the mapped-only supplier qualifies",
       sharedTask("c-order", ""),
       {"ua m1 http://10.0.0.1:47821", "ud m1->mapped-only https://d.example.test/share",
        "ua m-mapped http://10.0.0.1:47821", "ub m1 http://10.0.0.2:47821"},
       ""},
      {"a combo wins over a shared model, even a disabled one", sharedTask("c-off", "m1"), {}, "shared combo unavailable"},
      {"an unknown combo", sharedTask("c-none", ""), {}, "shared combo unavailable"},
      {"no member of the combo is usable", sharedTask("c-nobody", ""), {}, "no usable share supplier"},
      {"shared model: every offering member in directory order", sharedTask("", "m1"),
       {"ua m1 http://10.0.0.1:47821", "ub m1 http://10.0.0.2:47821", "ua m1 http://10.0.0.1:47821"},
       ""},
      {"shared model nobody offers", sharedTask("", "m-none"), {}, "no usable share supplier"},
      {"neither combo nor model", sharedTask("", ""), {}, "shared source missing"},
      {"not shared billing", notShared, {}, "not shared billing"},
      {"no agent", noAgent, {}, "not shared billing"},
      {"no directory for the workspace", otherWorkspace, {}, "share directory unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = share->shareEntries(c.task);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    // The message is streamed only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(describe(*got), c.want);
  }
}

// The scheme is matched without regard to case and a base path is allowed, but a host is required.
// User info, a query and a fragment are refused, and so is a bare "?" with nothing after it.
// Request paths such as /share/health are added to the base URL, and behind a query or fragment
// they would no longer be part of the path.
TEST(ShareAddress, AcceptsPlainHTTPBaseURLsOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://10.0.0.1:47821", true},
      {"HTTPS://share.example.test/base/", true},
      {"ftp://10.0.0.1/", false},
      {"http://user:pw@10.0.0.1:47821", false},
      {"http://user@10.0.0.1:47821", false},
      {"http://10.0.0.1:47821?x=1", false},
      {"http://10.0.0.1:47821/?", false},
      {"http://10.0.0.1:47821#frag", false},
      {"http:///path-only", false},
      {"10.0.0.1:47821", false},
      {"", false},
  };
  for (const auto& [address, ok] : cases) EXPECT_EQ(validShareAddress(address), ok) << address;
}

TEST_F(ShareRuntimeTest, GivesASharedTaskItsGatewayAndClosesTheSessionAfterwards) {
  testsupport::FakeServer supplier;
  // Opening a session probes its suppliers, so the health route has to be in place before the
  // first successful call below.
  supplier.On("GET", "/share/health", Reply::JSON(200, {{"ok", true}}));
  Directory({{"directory", Json::array({member("ua", {"m1"}, supplier.URL())})}, {"combos", Json::array()}});
  std::map<std::string, std::string> env = {{"KEEP", "1"}};

  // Before the router is bound every shared-billing task fails closed.
  auto unbound = share->applySharedBillingEnv(env, "claude", sharedTask("", "m1"));
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().Message(), "share router unavailable");
  EXPECT_EQ(env.size(), 1u);

  // The expected base URL uses the port the runtime reports, not the one asked for, so the check
  // holds whichever port was bound.
  ASSERT_TRUE(share->BindRouter(sharerouter::kRouterFirstPort));
  const std::string base = "http://127.0.0.1:" + std::to_string(share->port());

  auto claude = share->applySharedBillingEnv(env, "claude", sharedTask("", "m1"));
  ASSERT_TRUE(claude) << claude.error().Message();
  EXPECT_EQ(env["TAVIX_CLAUDE_GATEWAY_BASE_URL"], base);
  // The key names the session: the router looks up eligible suppliers by it, and the checks before
  // and after the close use this same value.
  const std::string cred = env["TAVIX_CLAUDE_GATEWAY_KEY"];
  EXPECT_TRUE(HasPrefix(cred, "tavix-share-"));
  EXPECT_FALSE(env.contains("TAVIX_GATEWAY_TASK_ID"));
  EXPECT_EQ(env["KEEP"], "1");
  // The agent names a model: only that model is served; the probe of the new session
  // reached the supplier's health route and was reported.
  EXPECT_EQ(share->router().Eligible(cred, "m1").size(), 1u);
  EXPECT_TRUE(share->router().Eligible(cred, "m-other").empty());
  // The probe runs on its own time, so the test waits for its report before indexing the recorded
  // calls. The report follows the health request, which is why that one can be counted without a
  // wait of its own.
  ASSERT_TRUE(api.WaitForCalls(kProbe, 1));
  EXPECT_EQ(supplier.RequestsTo("GET", "/share/health").size(), 1u);
  const Json probe = api.Calls(kProbe)[0].Body();
  EXPECT_EQ(probe["supplier_user_id"], "ua");
  EXPECT_EQ(probe["model"], "m1");
  EXPECT_EQ(probe["reachable"], true);
  EXPECT_EQ(api.Calls(kProbe)[0].request.Header("X-Workspace-ID"), "ws-1");

  (*claude)();
  EXPECT_TRUE(share->router().Eligible(cred, "m1").empty()) << "the session is closed";

  // Codex gets the task id too; an agent without a model takes whatever is asked.
  std::map<std::string, std::string> codexEnv;
  auto codex = share->applySharedBillingEnv(codexEnv, "codex", sharedTask("", "m1", ""));
  ASSERT_TRUE(codex);
  EXPECT_EQ(codexEnv["TAVIX_CODEX_GATEWAY_BASE_URL"], base);
  EXPECT_EQ(codexEnv["TAVIX_GATEWAY_TASK_ID"], "task-1");
  // No directory record offers "m-other". The entry is eligible all the same because the agent has
  // no model, and MatchAny marks that.
  const auto any = share->router().Eligible(codexEnv["TAVIX_CODEX_GATEWAY_KEY"], "m-other");
  ASSERT_EQ(any.size(), 1u);
  EXPECT_TRUE(any[0].MatchAny);
  EXPECT_EQ(codexEnv.size(), 3u);

  // Failures leave the map alone.
  struct Case {
    const char* name;
    std::string provider;
    Task task;
    std::string error;
  };
  // The router is bound by now, so these refusals come from the provider and from the supplier
  // choice. Neither may leave half of the gateway variables behind.
  const std::vector<Case> failures = {
      {"another provider", "gemini", sharedTask("", "m1"), "shared billing supports Claude or Codex only"},
      {"no supplier", "claude", sharedTask("", "m-none"), "no usable share supplier"},
  };
  for (const Case& c : failures) {
    std::map<std::string, std::string> untouched;
    auto r = share->applySharedBillingEnv(untouched, c.provider, c.task);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    EXPECT_TRUE(untouched.empty()) << c.name;
  }
  // A task of the user's own billing is not touched at all.
  Task own = sharedTask("", "m1");
  own.Agent->BillingAccount = "";
  std::map<std::string, std::string> ownEnv = {{"A", "b"}};
  auto noop = share->applySharedBillingEnv(ownEnv, "gemini", own);
  ASSERT_TRUE(noop);
  (*noop)();
  EXPECT_EQ(ownEnv, (std::map<std::string, std::string>{{"A", "b"}}));
  // `supplier` is local to this test and is destroyed before the fixture's `share`, so the router
  // is stopped while the supplier still answers.
  share->StopRouter();
}

TEST_F(ShareRuntimeTest, RefreshesKeepTheLastGoodDirectoryAndSayOnceThatSharingIsOn) {
  // This answer has no "combos" key and is still accepted, unlike a "directory" of the wrong type
  // further down.
  const Json one = {{"config_version", 1}, {"directory", Json::array({member("ua", {"m1"}, "http://10.0.0.1:1")})}};
  const Json empty = {{"config_version", 1}, {"directory", Json::array()}, {"combos", Json::array()}};
  // An empty directory is stored without the log line; the line belongs to the first answer that
  // lists a supplier, and the second fetch of `one` does not repeat it.
  Directory(empty, "ws-quiet");
  EXPECT_EQ(LogCount("runtime sharing is on"), 0u);
  Directory(one);
  Directory(one);
  EXPECT_EQ(LogCount("runtime sharing is on in this workspace"), 1u);
  EXPECT_EQ(LogCount("workspace_id=ws-1"), 1u);

  // An error status, a wrong type and an empty body with status 200 each make the refresh return
  // an error and leave the stored directory as it was.
  for (Reply bad : {Reply::Status(500), Reply::JSON(200, {{"directory", "not a list"}}), Reply::Status(200)}) {
    api.Script(kConfig, bad);
    EXPECT_TRUE(share->refreshShareWorkspace(Context::Background(), "ws-1"));
    auto kept = share->directory("ws-1");
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->Directory.size(), 1u);
    EXPECT_EQ(kept->Directory[0].UserID, "ua");
  }

  // A full refresh walks every served workspace, logs each failure and goes on.
  workspaces = {"ws-down", "ws-1"};
  int supplierRefreshes = 0;
  share->setSupplierRefresh([&] { ++supplierRefreshes; });
  api.Respond(kConfig, [&](const testsupport::DaemonCall& call) {
    if (call.request.Header("X-Workspace-ID") == "ws-down") return Reply::Status(503);
    return Reply::JSON(200, {{"config_version", 2}, {"directory", Json::array()}});
  });
  share->refreshShareConfig();
  // The supplier hook runs once for a full refresh, not once per workspace: two workspaces, one
  // call.
  EXPECT_EQ(supplierRefreshes, 1);
  // The three failures above went back to their direct caller and were not logged this way, so the
  // count for the whole test is one.
  EXPECT_EQ(LogCount("share directory refresh failed"), 1u);
  EXPECT_EQ(LogCount("workspace_id=ws-down"), 1u);
  // A valid answer with an empty list does replace the stored directory; just failed ones are
  // ignored.
  EXPECT_EQ(share->directory("ws-1")->ConfigVersion, 2);
  EXPECT_FALSE(share->directory("ws-down"));
}

TEST_F(ShareRuntimeTest, IssuesTokensAndReportsRunningUsageTotals) {
  api.Script(kTokens, Reply::JSON(200, {{"token", "tvxshare-abc"}}));
  auto token = share->Issue("ws-1", "task-1", "ua");
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "tvxshare-abc");
  // Comparing the raw text also fixes the order of the keys, which a comparison of parsed JSON
  // would miss.
  EXPECT_EQ(api.Calls(kTokens)[0].request.body, R"({"task_id":"task-1","supplier_user_id":"ua"})");
  EXPECT_EQ(api.Calls(kTokens)[0].request.Header("X-Workspace-ID"), "ws-1");
  api.Script(kTokens, Reply::Status(200));
  EXPECT_FALSE(share->Issue("ws-1", "task-1", "ua")) << "an empty answer is a decode error";

  // Totals run per task, supplier and model. The second report makes 100+30=130 input, 50+20=70
  // output and 10+0=10 cached tokens, and they stay added although its post gets a 502.
  share->ReportUsage({"ws-1", "task-1", "ua", "m1", 100, 50, 10});
  api.Script(kUsage, Reply::Status(502));
  share->ReportUsage({"ws-1", "task-1", "ua", "m1", 30, 20, 0});
  EXPECT_EQ(LogCount("shared usage report failed"), 1u);
  EXPECT_EQ(LogCount("task_id=task-1"), 1u);
  api.Script(kUsage, Reply::JSON(200, Json::object()));
  share->ReportUsage({"ws-1", "task-1", "ua", "m2", 1, 1, 1});  // another model: its own totals
  // A report of zeros is still posted and carries 130/70/10 again, so the totals from the failed
  // post reach the server with the next successful one.
  share->ReportUsage({"ws-1", "task-1", "ua", "m1", 0, 0, 0});
  const auto calls = api.Calls(kUsage);
  ASSERT_EQ(calls.size(), 4u);
  const char* want[] = {
      R"({"entries":[{"side":"consume","task_id":"task-1","counterparty_user_id":"ua","model":"m1","input_tokens":100,"output_tokens":50,"cache_read_tokens":10}]})",
      R"({"entries":[{"side":"consume","task_id":"task-1","counterparty_user_id":"ua","model":"m1","input_tokens":130,"output_tokens":70,"cache_read_tokens":10}]})",
      R"({"entries":[{"side":"consume","task_id":"task-1","counterparty_user_id":"ua","model":"m2","input_tokens":1,"output_tokens":1,"cache_read_tokens":1}]})",
      R"({"entries":[{"side":"consume","task_id":"task-1","counterparty_user_id":"ua","model":"m1","input_tokens":130,"output_tokens":70,"cache_read_tokens":10}]})",
  };
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].request.body, want[i]) << i;
}

// Two answers of one task, supplier and model end at once, and the first report's post
// is slow: the server still takes the smaller total first and the larger one last.
// (Left unordered, the second report overtook the first, and the stale total was the
// one the server kept.)
TEST_F(ShareRuntimeTest, ConcurrentReportsOfOneKeyReachTheServerInTheOrderTheirTotalsGrew) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> taken;  // the totals in the order the server finished with them
  // The post with total 100 is held until `release`. Waiting gives up `mu`, so another post can be
  // recorded meanwhile, and a total is added to `taken` after the wait, which makes it the order
  // of finishing and not of arrival.
  api.Respond(kUsage, [&](const testsupport::DaemonCall& call) {
    const Json e = call.Body()["entries"][0];
    std::unique_lock lock(mu);
    if (e.value("input_tokens", 0) == 100) cv.wait_for(lock, testsupport::Guard(30s), [&] { return release; });
    taken.push_back(std::to_string(e.value("input_tokens", 0)));
    cv.notify_all();
    return Reply::JSON(200, Json::object());
  });
  std::thread first([&] { share->ReportUsage({"ws-1", "task-1", "ua", "m1", 100, 50, 10}); });
  // The second report may start only when the first post is at the server. Started together, 30
  // could be counted first, and the totals would be 30 and 130.
  ASSERT_TRUE(api.WaitForCalls(kUsage, 1, testsupport::Guard(10s)));
  std::thread second([&] { share->ReportUsage({"ws-1", "task-1", "ua", "m1", 30, 20, 0}); });
  // Unordered, the second post is taken meanwhile; ordered, it waits for the first.
  {
    // With ordered reports this wait runs its full 500 ms, since nothing can finish before the
    // release; an overtaking post would end it early and be first in `taken`. `release` is set
    // under `mu`, so the held handler cannot miss it between its check and its sleep.
    std::unique_lock lock(mu);
    (void)cv.wait_for(lock, 500ms, [&] { return !taken.empty(); });
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(taken, (std::vector<std::string>{"100", "130"}));
}

TEST_F(ShareRuntimeTest, TheProbeLoopRefreshesEveryThirtySecondsUntilItsContextEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, c = ctx] { share->shareProbeLoop(c); });
  // The clock may move only once the loop is asleep. Advanced earlier, the 30 s would pass before
  // the sleep began and the tick would not come. The same holds before the second advance, as the
  // loop sleeps again after its refresh.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_TRUE(api.Calls(kConfig).empty()) << "the first tick comes 30 s after the start";
  clock->Advance(30s);
  EXPECT_TRUE(api.WaitForCalls(kConfig, 1));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(30s);
  EXPECT_TRUE(api.WaitForCalls(kConfig, 2));
  // The clock stands still here, so the cancelled context alone has to end the sleep; otherwise
  // the join would hang.
  cancel();
  loop.join();
}

}  // namespace
}  // namespace tavix::daemon
