// Shared billing through the built executable's daemon: a task whose agent bills the
// workspace's shared account reaches teammates' share endpoints (loopback stand-ins
// that answer as a share endpoint relays an upstream) through the daemon's share
// router, with the server's share routes on the fake daemon API. The agent is the
// replaying stand-in, which runs a small client of its gateway variables; the interop
// test runs the published Messages-API client against the router instead.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daemon_task_fixture.h"
#include "support/fake_server.h"
#include "support/npm_interop.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using namespace cmd::testing;
using testsupport::FakeServer;
using testsupport::Reply;

constexpr std::string_view kShareConfig = "GET /api/daemon/share/config";
constexpr std::string_view kShareTokens = "POST /api/daemon/share/tokens";
constexpr std::string_view kShareUsage = "POST /api/daemon/share/usage";

std::string sse(const std::vector<Json>& events) {
  std::string out;
  for (const Json& e : events) out += "event: " + e.value("type", "") + "\ndata: " + e.dump() + "\n\n";
  return out;
}

// A whole streamed answer of the messages protocol, as an endpoint relays it.
std::string messageStream(const std::string& text, int input, int output) {
  return sse({{{"type", "message_start"},
               {"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "supplier-model"},
                            {"content", Json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                            {"usage", {{"input_tokens", input}, {"output_tokens", 1}}}}}},
              {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}},
              {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}},
              {{"type", "content_block_stop"}, {"index", 0}},
              {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
               {"usage", {{"output_tokens", output}}}},
              {{"type", "message_stop"}}});
}

net::ServerResponse streamAnswer(std::string body) {
  net::ServerResponse r = net::ServerResponse::Text(200, std::move(body));
  r.headers.Set("Content-Type", "text/event-stream");
  r.headers.Set("Cache-Control", "no-cache");
  return r;
}

// The suppliers' endpoints and the server's share directory naming them.
class ShareBillingBinaryTest : public DaemonTaskBinaryTest {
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
                                                          {"entries", Json::array({step(1, "ua"), step(2, "ub")})}}})}}));
    api.Respond(kShareTokens, [](const testsupport::DaemonCall& call) {
      const Json body = call.Body();
      return Reply::JSON(200, {{"token", "tvxshare-" + body.value("supplier_user_id", "") + "-" +
                                             body.value("task_id", "")}});
    });
  }

  static Json member(const std::string& id, const FakeServer& s) {
    return {{"user_id", id},
            {"models", Json::array({"supplier-model"})},
            {"reachability", {{"lan", false}, {"explicit_address", s.URL() + "/"}}},
            {"lan_endpoints", nullptr}};
  }
  static Json step(int seq, const std::string& supplier) {
    return {{"seq", seq}, {"supplier_user_id", supplier}, {"model", "claude-shared"}, {"mapped_model", "supplier-model"}};
  }

  // A claimed task whose agent bills the shared account through the combo.
  Json sharedTask(const std::string& id) const {
    Json t = taskFor(id);
    t["agent"]["billing_account"] = "shared";
    t["agent"]["billing_shared_combo_id"] = "combo-1";
    t["agent"]["model"] = "claude-shared";
    return t;
  }

  // The agent's step that sends one request through its gateway.
  static std::string gateway(const std::string& args) {
    return "@run " + testsupport::FakeAgentBinary("gateway-client") + " " + args + "\n";
  }

  // The outputs of the agent's gateway requests, in order: "status N" and the body.
  std::vector<std::pair<std::string, std::string>> gatewayAnswers() const {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string all = claude.Record("run.out");
    for (std::size_t at = all.find("status "); at != std::string::npos; at = all.find("status ", at + 1)) {
      const std::size_t bodyAt = all.find("\n--- body\n", at);
      const std::size_t end = all.find("\n--- end\n", bodyAt);
      if (bodyAt == std::string::npos || end == std::string::npos) break;
      out.emplace_back(all.substr(at, bodyAt - at), all.substr(bodyAt + 10, end - bodyAt - 10));
      at = end;
    }
    return out;
  }

  FakeServer supplierA, supplierB;
};

TEST_F(ShareBillingBinaryTest, ASharedTaskStreamsThroughTheRouterWithFailoverAndMeteredUsage) {
  const std::string whole = messageStream("Hello from a", 21, 42);
  const std::string fromB = messageStream("Hello from b", 5, 7);
  const std::string head = sse({{{"type", "message_start"},
                                 {"message", {{"id", "msg_2"}, {"usage", {{"input_tokens", 30}, {"output_tokens", 1}}}}}},
                                {{"type", "content_block_delta"}, {"index", 0},
                                 {"delta", {{"type", "text_delta"}, {"text", "partial answer"}}}}});
  std::atomic<int> served{0};
  std::atomic<bool> abortedStreamEnded{false};
  // a: a whole answer, then a stream that its client leaves, then a failure.
  supplierA.OnHandler("POST", "/v1/messages", [&](const net::ServerRequest&) {
    const int n = ++served;
    if (n == 1) return streamAnswer(whole);
    if (n == 3) return net::ServerResponse::Text(503, "upstream busy");
    net::ServerResponse r = streamAnswer("");
    r.stream = [&, head](net::ResponseStream& out) {
      bool open = out.Write(head) && out.Flush();
      // Held open until the router gives up on it (the client went away).
      for (int i = 0; open && i < 6000; ++i) {
        std::this_thread::sleep_for(10ms);
        open = out.Write(": ping\n\n") && out.Flush();
      }
      abortedStreamEnded = true;
    };
    return r;
  });
  supplierB.OnHandler("POST", "/v1/messages", [&](const net::ServerRequest&) { return streamAnswer(fromB); });

  claude.Script("@read\n" + initLine("sess-1") + "\n" + gateway("/v1/messages claude-shared") +
                gateway("/v1/messages claude-shared abort-after=" + std::to_string(head.size())) +
                gateway("/v1/messages claude-shared") +
                gateway("/v1/messages claude-shared key=tavix-share-" + std::string(64, 'f')) +
                textLine("Done") + "\n" + successLine("sess-1", "Done") + "\n@eof\n");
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

  const auto answers = gatewayAnswers();
  ASSERT_EQ(answers.size(), 4u) << claude.Record("run.out") << daemonLog();
  // 1. a's answer, byte for byte.
  EXPECT_EQ(answers[0].first, "status 200");
  EXPECT_EQ(answers[0].second, whole);
  // 2. the client left after the first events.
  EXPECT_EQ(answers[1].first, "status 200 aborted");
  // 3. a failed: the retry went to b, and a's failure never reached the agent.
  EXPECT_EQ(answers[2].first, "status 200");
  EXPECT_EQ(answers[2].second, fromB);
  // 4. a credential of no session is refused by the router itself.
  EXPECT_EQ(answers[3].first, "status 401");
  EXPECT_EQ(answers[3].second, "{\"error\":\"invalid router credential\"}\n");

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
  EXPECT_TRUE(abortedStreamEnded) << "the supplier's stream outlived the client that left it";

  // Usage: once per stream, the aborted one with what it carried, as running totals
  // per supplier and model. The aborted stream's report may come after b's: a's
  // reports are in order among themselves.
  ASSERT_TRUE(api.WaitForCalls(kShareUsage, 3)) << daemonLog();
  const auto usage = api.Calls(kShareUsage);
  EXPECT_EQ(usage.size(), 3u) << daemonLog();
  std::vector<std::string> totals;
  for (const DaemonCall& call : usage) {
    const Json e = call.Body()["entries"].at(0);
    EXPECT_EQ(call.Body()["entries"].size(), 1u);
    EXPECT_EQ(e["side"], "consume") << e.dump();
    EXPECT_EQ(e["task_id"], "t-shared") << e.dump();
    EXPECT_EQ(e["model"], "supplier-model") << e.dump();
    EXPECT_EQ(call.request.Header("X-Workspace-ID"), "ws-1");
    totals.push_back(e.value("counterparty_user_id", "") + " " + std::to_string(e.value("input_tokens", -1)) + "/" +
                     std::to_string(e.value("output_tokens", -1)) + "/" + std::to_string(e.value("cache_read_tokens", -1)));
  }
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

// Inside the namespace the loopback device must be up before the fixture's servers bind.
struct LoopbackFirst {
  LoopbackFirst() : prefix(testsupport::InsidePrivateNetwork(kInnerVar)) {}
  const char* prefix;
};

class ShareBillingSDKTest : public LoopbackFirst, public ShareBillingBinaryTest {};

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
