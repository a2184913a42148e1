// Shared billing through the built executable's daemon: a task whose agent bills the
// workspace's shared account reaches teammates' share endpoints (loopback stand-ins
// that answer as a share endpoint relays an upstream) through the daemon's share
// router, with the server's share routes on the fake daemon API. The agent is the
// replaying stand-in, which runs a small client of its gateway variables; the interop
// test runs the published Messages-API client against the router instead.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "share_fixture.h"
#include "support/fake_server.h"
#include "support/guard.h"
#include "support/npm_interop.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using namespace cmd::testing;
using testsupport::FakeServer;
using testsupport::Reply;

// The suppliers' endpoints and the server's share directory naming them.
class ShareBillingBinaryTest : public SharedBillingTaskTest {
 protected:
  void SetUp() override {
    DaemonTaskBinaryTest::SetUp();
    for (FakeServer* s : {&supplierA, &supplierB}) s->On("GET", "/share/health", Reply::JSON(200, {{"ok", true}}));
    // One combo: a's endpoint first, then b's, both asked for the model under the
    // name they serve it by.
    api.Script(kShareConfig,
               Reply::JSON(200, {{"config_version", 4},
                                 {"directory", Json::array({member("ua", supplierA), member("ub", supplierB)})},
                                 {"combos", Json::array({{{"id", "combo-1"},
                                                          {"enabled", true},
                                                          {"entries", Json::array({comboStep(1, "ua", "supplier-model"),
                                                                                   comboStep(2, "ub", "supplier-model")})}}})}}));
    issueShareTokens();
  }

  static Json member(const std::string& id, const FakeServer& s) {
    return {{"user_id", id},
            {"models", Json::array({"supplier-model"})},
            {"reachability", {{"lan", false}, {"explicit_address", s.URL() + "/"}}},
            {"lan_endpoints", nullptr}};
  }
  FakeServer supplierA, supplierB;
};

TEST_F(ShareBillingBinaryTest, ASharedTaskStreamsThroughTheRouterWithFailoverAndMeteredUsage) {
  const std::string whole = messageStream("Hello from a", 21, 42);
  const std::string fromB = messageStream("Hello from b", 5, 7);
  const std::string head = messageHead(30);
  std::atomic<int> served{0};
  // The held stream notices that the router let it go at its next write, which may come
  // after the task is done: the check below waits for it, within a bound.
  std::mutex endedMu;
  std::condition_variable endedCv;
  bool abortedStreamEnded = false;
  // a: a whole answer, then a stream that its client leaves, then a failure.
  supplierA.OnHandler("POST", "/v1/messages", [&](const net::ServerRequest&) {
    const int n = ++served;
    if (n == 1) return streamAnswer(whole);
    if (n == 3) return net::ServerResponse::Text(503, "upstream busy");
    // Held open until the router gives up on it (the client went away).
    return heldStream(head, [&] {
      std::lock_guard lk(endedMu);
      abortedStreamEnded = true;
      endedCv.notify_all();
    });
  });
  supplierB.OnHandler("POST", "/v1/messages", [&](const net::ServerRequest&) { return streamAnswer(fromB); });

  scriptFourRequests(head.size());
  api.QueueTasks({sharedTask("t-shared")});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete));
  agentPID();
  EXPECT_TRUE(api.Calls(kFail).empty()) << (api.Calls(kFail).empty() ? "" : api.Calls(kFail)[0].Body().dump());
  EXPECT_TRUE(Contains(daemonLog(), "share router listening")) << daemonLog();

  // The agent got the router's address and its own credential, never a supplier's.
  const std::string base = claude.EnvValue("TAVIX_CLAUDE_GATEWAY_BASE_URL");
  EXPECT_TRUE(HasPrefix(base, "http://127.0.0.1:")) << base;
  const std::string credential = claude.EnvValue("TAVIX_CLAUDE_GATEWAY_KEY");
  EXPECT_TRUE(HasPrefix(credential, "tavix-share-")) << credential;
  EXPECT_EQ(claude.EnvValue("TAVIX_GATEWAY_TASK_ID"), "<unset>");

  // a's answer; the stream the client left after the first events; a failed, and the
  // retry went to b, so a's failure never reached the agent; a credential of no
  // session, refused by the router itself.
  expectFourAnswers(whole, fromB);

  // What reached the suppliers: the mapped model, the share token of this task and
  // supplier, and the client's request otherwise unchanged.
  const auto atA = supplierA.RequestsTo("POST", "/v1/messages");
  ASSERT_EQ(atA.size(), 3u);
  EXPECT_EQ(atA[0].body,
            R"({"model":"supplier-model","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hello"}]})");
  EXPECT_EQ(atA[0].Header("Authorization"), "Bearer tvxshare-ua-t-shared");
  EXPECT_EQ(atA[0].Header("Anthropic-Version"), "2023-06-01");
  const auto atB = supplierB.RequestsTo("POST", "/v1/messages");
  ASSERT_EQ(atB.size(), 1u);
  EXPECT_EQ(atB[0].Header("Authorization"), "Bearer tvxshare-ub-t-shared");
  {
    std::unique_lock lk(endedMu);
    EXPECT_TRUE(endedCv.wait_for(lk, testsupport::Guard(10s), [&] { return abortedStreamEnded; }))
        << "the supplier's stream outlived the client that left it";
  }

  // Usage: once per stream, the aborted one with what it carried, as running totals
  // per supplier and model. The aborted stream's report may come after b's: a's
  // reports are in order among themselves.
  ASSERT_TRUE(api.WaitForCalls(kShareUsage, 3)) << daemonLog();
  const auto usage = api.Calls(kShareUsage);
  EXPECT_EQ(usage.size(), 3u) << daemonLog();
  for (const DaemonCall& call : usage) {
    const Json e = call.Body()["entries"].at(0);
    EXPECT_EQ(e["side"], "consume") << e.dump();
    EXPECT_EQ(e["task_id"], "t-shared") << e.dump();
    EXPECT_EQ(e["model"], "supplier-model") << e.dump();
    EXPECT_EQ(call.request.Header("X-Workspace-ID"), "ws-1");
  }
  const std::vector<std::string> totals = usageTotals(usage, "consume");
  std::vector<std::string> ofA;
  for (const std::string& t : totals) {
    if (HasPrefix(t, "ua ")) ofA.push_back(t);
  }
  EXPECT_EQ(ofA, (std::vector<std::string>{"ua 21/42/0", "ua 51/43/0"})) << ::testing::PrintToString(totals);
  EXPECT_EQ(std::count(totals.begin(), totals.end(), "ub 5/7/0"), 1) << ::testing::PrintToString(totals);
  // The directory was fetched for the task before it started, with the daemon's token.
  ASSERT_FALSE(api.Calls(kShareConfig).empty());
  EXPECT_EQ(api.Calls(kShareConfig)[0].request.Header("Authorization"), "Bearer tavix_pat_test");

  // The task's session ended with its run: its credential is refused from now on.
  ProcessSpec late;
  late.program = testsupport::FakeAgentBinary("gateway-client");
  late.args = {"/v1/messages", "claude-shared"};
  late.env = claude.Environ();
  late.timeout = 60s;
  auto after = RunProcess(Context::Background(), late);
  ASSERT_TRUE(after);
  EXPECT_TRUE(HasPrefix(after->out, "status 401")) << after->out << after->err;

  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
}

// Without suppliers in the directory the task fails before its agent starts, saying
// why; the start itself never waited for the share directory.
TEST_F(ShareBillingBinaryTest, ASharedTaskWithoutUsableSuppliersFailsClosed) {
  api.Script(kShareConfig, Reply::JSON(200, {{"config_version", 1}, {"directory", Json::array()}}));
  api.QueueTasks({sharedTask("t-none")});
  startForeground();
  ASSERT_TRUE(waitFor(kFail));
  const DaemonCall failed = onlyCall(kFail, "t-none");
  EXPECT_TRUE(Contains(failed.Body().value("error", ""), "shared billing unavailable: shared combo unavailable"))
      << failed.Body().dump();
  EXPECT_TRUE(claude.Args().empty()) << "the agent must not start";
  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
}

constexpr const char* kInnerVar = "TAVIX_SHARE_SDK_PREFIX";
constexpr const char* kSDKPackage = "@anthropic-ai/sdk@1.22.0";

class ShareBillingSDKTest : public LoopbackFirst, public ShareBillingBinaryTest {
 protected:
  ShareBillingSDKTest() : LoopbackFirst(kInnerVar), prefix(inside) {}
  const char* prefix;
};

// The published Messages-API client, given a shared-billing task's gateway, streams a
// whole answer through the router and reads every event of it.
TEST_F(ShareBillingSDKTest, TheOfficialClientStreamsThroughTheRouter) {
  if (!prefix) {
    testsupport::NpmPackages pkgs = testsupport::InstallNpmPackages(TAVIX_NPM_CACHE, "anthropic-sdk", {kSDKPackage});
    if (!pkgs.skip.empty()) GTEST_SKIP() << pkgs.skip;
    if (std::string why = testsupport::PrivateNetworkSkipReason(); !why.empty()) GTEST_SKIP() << why;
    testsupport::RunInsidePrivateNetwork("ShareBillingSDKTest.TheOfficialClientStreamsThroughTheRouter",
                                         {std::string(kInnerVar) + "=" + pkgs.prefix}, 300s);
    return;
  }
  const std::string answer = messageStream("Shared hello", 11, 13);
  supplierA.OnHandler("POST", "/v1/messages", [&](const net::ServerRequest&) { return streamAnswer(answer); });
  const std::string script = home.Join("sdk-client.cjs");
  ASSERT_FALSE(WriteFileAtomic(script, R"JS(
const sdk = require()JS" + Json(JoinPath(prefix, "node_modules/@anthropic-ai/sdk")).dump() + R"JS();
const Client = sdk.Anthropic || sdk.default || sdk;
const client = new Client({
  baseURL: process.env.TAVIX_CLAUDE_GATEWAY_BASE_URL,
  authToken: process.env.TAVIX_CLAUDE_GATEWAY_KEY,
  apiKey: null,
  maxRetries: 0,
});
(async () => {
  const stream = await client.messages.create({
    model: "claude-shared", max_tokens: 64, stream: true,
    messages: [{ role: "user", content: "hello" }],
  });
  const types = [];
  let text = "";
  for await (const event of stream) {
    types.push(event.type);
    if (event.type === "content_block_delta") text += event.delta.text;
  }
  console.log("status done");
  console.log("events " + types.join(","));
  console.log("text " + text);
})().catch((err) => { console.log("status failed " + err); process.exit(1); });
)JS", 0644));
  claude.Script("@read\n" + initLine("sess-1") + "\n@run node " + script + "\n" + textLine("Done") + "\n" +
                successLine("sess-1", "Done") + "\n@eof\n");
  api.QueueTasks({sharedTask("t-sdk")});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete));
  agentPID();
  const std::string out = claude.Record("run.out");
  EXPECT_TRUE(Contains(out, "status done")) << out << daemonLog();
  EXPECT_TRUE(Contains(out, "events message_start,content_block_start,content_block_delta,content_block_stop,"
                            "message_delta,message_stop"))
      << out;
  EXPECT_TRUE(Contains(out, "text Shared hello")) << out;
  const auto atA = supplierA.RequestsTo("POST", "/v1/messages");
  ASSERT_EQ(atA.size(), 1u);
  EXPECT_TRUE(Contains(atA[0].body, R"("model":"supplier-model")")) << atA[0].body;
  ASSERT_TRUE(api.WaitForCalls(kShareUsage, 1));
  const Json e = api.Calls(kShareUsage)[0].Body()["entries"].at(0);
  EXPECT_EQ(e["input_tokens"], 11);
  EXPECT_EQ(e["output_tokens"], 13);
  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
}

}  // namespace
}  // namespace tavix
