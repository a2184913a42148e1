// The Codex proxy of a local run: the rewrite of thread requests (and the bytes of
// everything else), the managed-override test, the plan hand-off, and the proxy on
// loopback between a client and a stand-in app-server.
#include "localrun/providers/codex_proxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "localrun/discussion.h"
#include "localrun/providers/recording_verbs.h"
#include "net/http_server.h"
#include "net/websocket.h"
#include "support/upgrade_probe.h"

namespace tavix::localrun {
namespace {

using namespace std::chrono_literals;

const Json kManaged = Json::parse(R"({
  "shell_environment_policy": {"inherit": "all", "ignore_default_excludes": true, "include_only": ["HOME", "PATH"]},
  "features": {"shell_snapshot": false}})");

codexAppServerMapper mapperWith(std::string instructions, Json managed = kManaged) {
  return codexAppServerMapper(localRunReporter(), localRunUsageReporter(), std::move(instructions),
                              std::move(managed), nullptr);
}

TEST(CodexThreadRewrite, ThreadRequestsCarryTheInstructionsAndTheManagedConfig) {
  auto m = mapperWith("Local run context.");
  Json start = Json::parse(m.rewriteClientMessage(R"({"id":1,"method":"thread/start"})"));
  EXPECT_EQ(start["params"]["developerInstructions"], "Local run context.");
  EXPECT_EQ(start["params"]["config"], kManaged);

  Json resume = Json::parse(m.rewriteClientMessage(
      R"({"id":2,"method":"thread/resume","params":{"threadId":"t","developerInstructions":"  Mine.  "}})"));
  EXPECT_EQ(resume["params"]["developerInstructions"], "Mine.\n\nLocal run context.");
  EXPECT_EQ(resume["params"]["threadId"], "t");

  Json fork =
      Json::parse(m.rewriteClientMessage(R"({"id":3,"method":"thread/fork","params":[1]})"));
  EXPECT_EQ(fork["params"]["config"], kManaged);

  // Blank instructions and no managed entries leave the request as it was, re-encoded.
  auto bare = mapperWith("  ", Json::object());
  EXPECT_EQ(Json::parse(bare.rewriteClientMessage(
                R"({"id":4,"method":"thread/start","params":{"cwd":"/w"}})")),
            Json::parse(R"({"id":4,"method":"thread/start","params":{"cwd":"/w"}})"));
}

TEST(CodexThreadRewrite, UserSettingsOfTheManagedPolicyAreReplaced) {
  auto m = mapperWith("");
  const std::string out =
      m.rewriteClientMessage(R"({"id":1,"method":"thread/start","params":{"config":{
      "profile":" work ",
      "profiles.work.model":"o3",
      "features":{"shell_snapshot":true,"web_search":true},
      "features.shell_snapshot":true,
      "shell_environment_policy.inherit":"none"}}})");
  EXPECT_EQ(Json::parse(out)["params"]["config"], Json::parse(R"({
      "profile":"work",
      "features":{"web_search":true,"shell_snapshot":false},
      "profiles.\"work\".features":{"shell_snapshot":false},
      "shell_environment_policy":{"inherit":"all","ignore_default_excludes":true,"include_only":["HOME","PATH"]}})"));
  // A flat feature flag other than the snapshot is the user's to keep; so is any other key.
  Json kept = Json::parse(m.rewriteClientMessage(
      R"({"method":"thread/start","id":2,"params":{"config":{"features.web_search":false,"'features'":{"x":1},"model":"m"}}})"));
  EXPECT_EQ(kept["params"]["config"],
            Json::parse(R"({"features.web_search":false,"model":"m",
      "features":{"x":1,"shell_snapshot":false},"shell_environment_policy":)" +
                        kManaged["shell_environment_policy"].dump() + "}"));
}

TEST(CodexThreadRewrite, TheBytesOfWhatIsNotChangedStay) {
  auto m = mapperWith("Ctx.");
  const std::string out = m.rewriteClientMessage(
      R"({"jsonrpc":"2.0","id":2.0,"method":"thread/start","params":{"n":12345678901234567890123,"f":1.50e3,"s":"caf\u00e9","l":[1.0, -0.0,{"k":1E+2}],"config":{"model_context_window":1.50e3,"big":-9007199254740993}}})");
  for (const char* bytes : {R"("id":2.0)", R"("n":12345678901234567890123)", R"("f":1.50e3)",
                            R"("s":"caf\u00e9")", R"("l":[1.0, -0.0,{"k":1E+2}])",
                            R"("model_context_window":1.50e3)", R"("big":-9007199254740993)"}) {
    EXPECT_TRUE(Contains(out, bytes)) << bytes << " missing from " << out;
  }
  // Every other message goes on exactly as it came.
  for (const char* same :
       {R"({"id":3, "method":"turn/list","params":{"limit":1e2}})",
        R"({"method":"turn/started","params":{"turn":{"id":"t"}}})",
        R"({"id":9,"result":{"thread":{"id":"t"}},"method":"thread/startx"})",
        R"([{"method":"thread/start"}])", "not json", R"({"method":"thread/start",)",
        R"({"method":"thread/start","params":{}} trailing)"}) {
    EXPECT_EQ(m.rewriteClientMessage(same), same);
  }
}

TEST(CodexManagedOverrides, WhichKeysAreManaged) {
  struct Case {
    const char* override;
    bool managed;
  } cases[] = {
      {"shell_environment_policy.inherit=none", true},
      {" shell_environment_policy = {} ", true},
      {"profiles.'x'.features.shell_snapshot=true", true},
      {"profiles.work.shell_environment_policy.inherit=none", true},
      {"features={}", true},
      {"\"features\" . shell_snapshot=true", true},
      {"features.web_search=true", false},
      {"profile=work", false},
      {"model=o3", false},
      {"shell_environment_policy_x=1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codexConfigOverridesManagedLocalRunPolicy(c.override), c.managed) << c.override;
}

TEST(CodexPlanHandoff, TurnInputsThatAskForTheHandoff) {
  struct Case {
    const char* payload;
    const char* mode;
  } cases[] = {
      {R"({"method":"turn/start","params":{"input":[{"type":"text","text":"  Implement the plan. "}]}})",
       "current_context"},
      {R"({"method":"turn/start","params":{"input":"A previous agent produced the plan below to accomplish the user's task. Implement the plan in a fresh context.\n1. x"}})",
       "native_clear"},
      {R"({"method":"turn/start","params":{"input":[{"type":"text","text":"Implement the plan."},{"text":"and more"}]}})",
       ""},
      {R"({"method":"turn/steer","params":{"input":"Implement the plan."}})", ""},
      {"Implement the plan.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(codexNativePlanHandoff(c.payload), c.mode) << c.payload;
  EXPECT_EQ(
      codexTurnInputText(Json::parse(R"([" a ",{"content":[{"text":"b"}]},{"prompt":" "},7])")),
      "a\nb");
  EXPECT_EQ(codexTurnInputText(Json::parse(R"({"text":" ","prompt":" p "})")), " p ");
}

// A stand-in app-server: takes only the capability token, records what it gets and
// the upgrade's headers, echoes every message and greets each connection.
class FakeUpstream {
 public:
  explicit FakeUpstream(std::string token) : token_(std::move(token)) {
    net::WebSocketRouteOptions route;
    route.admit = [this](const net::ServerRequest& req) -> std::optional<net::ServerResponse> {
      std::lock_guard lk(mu);
      headers.push_back(req.headers);
      if (req.headers.Get("Authorization") != "Bearer " + token_)
        return net::ServerResponse::Text(401, "");
      return std::nullopt;
    };
    server.HandleWebSocket(
        "/",
        [this](const net::ServerRequest&, net::WebSocket& ws) {
          (void)ws.WriteText(
              R"({"method":"item/completed","params":{"threadId":"th","turnId":"tu","item":{"type":"agentMessage","id":"m","text":"hello"}}})",
              5s);
          while (auto msg = ws.ReadMessage()) {
            {
              std::lock_guard lk(mu);
              received.push_back(*msg);
              cv.notify_all();
            }
            if (msg->binary ? ws.WriteBinary(msg->data, 5s) : ws.WriteText(msg->data, 5s)) break;
          }
        },
        std::move(route));
    port = *server.Start();
  }
  // The server's connection threads run the admission and the handler above, which
  // use the members below: they must all be gone before those are destroyed (a proxy
  // that closes may leave its dial to this server half done, to be admitted later).
  ~FakeUpstream() { server.Stop(); }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port); }

  net::HttpServer server;
  std::string token_;
  int port = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<net::HttpHeaders> headers;
  std::vector<net::WebSocketMessage> received;
};

// A discussion's controller as the proxy sees it: a hand-off request blocks until the
// test answers it, and every call is recorded.
class HandoffController final : public localDiscussionController {
 public:
  void attachPTY(int, localRunProcess*) override {}
  void detachPTY() override {}
  void setProviderTerminalResizer(std::function<Error(int)>) override {}
  int providerTerminalReservedRows() override { return 0; }
  void pumpInput(std::string_view) override {}
  Result<std::size_t> writeProviderOutput(int, std::string_view b) override { return b.size(); }
  std::uint64_t providerOutputSequence() override { return 7; }
  void observeProviderSession(const std::string&) override {}
  bool observeNativePlanAction(const std::string&) override { return false; }
  bool isNativeCancelled(const Error&) override { return false; }
  localDiscussionIssueRef createdIssue() override { return {}; }
  Error writePTYResult(std::string_view) override { return {}; }
  void terminateProvider() override {}
  void setPluginControlPrefix(std::string) override {}
  Error requestNativeHandoffWithOptions(const std::string& mode, bool terminate) override {
    std::unique_lock lk(mu);
    calls.push_back("handoff " + mode + (terminate ? " terminate" : ""));
    cv.notify_all();
    cv.wait(lk, [&] { return answer.has_value(); });
    return *answer;
  }
  void scheduleIssueCreatedNoticeAfterProviderOutput(std::uint64_t seq) override {
    std::lock_guard lk(mu);
    calls.push_back("notice after " + std::to_string(seq));
    cv.notify_all();
  }
  bool waitCalls(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return calls.size() >= n; });
  }
  void reply(Error err) {
    std::lock_guard lk(mu);
    answer = err;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::optional<Error> answer;
};

class CodexProxyTest : public ::testing::Test {
 protected:
  std::unique_ptr<codexRemoteProxy> startProxy(const std::string& upstreamURL,
                                               localDiscussionController* controller = nullptr) {
    codexRemoteProxyOptions o;
    o.upstreamURL = upstreamURL;
    o.upstreamToken = "sidecar-secret";
    o.clientToken = "run-secret";
    o.reporter = reporter;
    o.developerInstructions = "Ctx.";
    o.managedConfig = kManaged;
    o.controller = controller;
    auto p = newCodexRemoteProxy(std::move(o));
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }
  Result<std::unique_ptr<net::WebSocket>> dial(const codexRemoteProxy& p,
                                               const std::string& token = "run-secret") {
    net::WebSocketDialOptions d;
    d.headers.Set("Authorization", "Bearer " + token);
    d.headers.Set("x-codex-app-server-compression", "zstd-stream-v1");
    d.env = Env();
    return net::DialWebSocket(Context::Background(), p.URL(), d);
  }

  std::shared_ptr<testing::RecordingVerbs> verbs = std::make_shared<testing::RecordingVerbs>();
  localRunReporter reporter = newLocalRunReporterWithOptions(verbs, "run-1", nullptr, 0, 5s, {});
};

TEST_F(CodexProxyTest, RelaysBothWaysWithTheSidecarsTokenAndTheRewrite) {
  FakeUpstream up("sidecar-secret");
  auto proxy = startProxy(up.URL());
  ASSERT_TRUE(proxy);
  auto ws = dial(*proxy);
  ASSERT_TRUE(ws) << ws.error().Message();
  auto greeting = (*ws)->Read();
  ASSERT_TRUE(greeting);
  EXPECT_TRUE(Contains(*greeting, R"("text":"hello")"));

  const std::string list = R"({"id":5, "method":"turn/list","params":{"limit":1e2}})";
  ASSERT_FALSE((*ws)->WriteText(R"({"id":4,"method":"thread/start","params":{"n":1.50e3}})", 5s));
  ASSERT_FALSE((*ws)->WriteText(list, 5s));
  ASSERT_FALSE((*ws)->WriteBinary(std::string("\x00\xff zstd", 7), 5s));
  std::vector<net::WebSocketMessage> echoed;
  for (int i = 0; i < 3; ++i) {
    auto m = (*ws)->ReadMessage();
    ASSERT_TRUE(m) << m.error().Message();
    echoed.push_back(*m);
  }
  // The sidecar got the rewritten request, the other message as it was sent, and the
  // binary one untouched, each with its type.
  Json start = Json::parse(echoed[0].data);
  EXPECT_EQ(start["params"]["developerInstructions"], "Ctx.");
  EXPECT_EQ(start["params"]["config"], kManaged);
  EXPECT_TRUE(Contains(echoed[0].data, R"("n":1.50e3)")) << echoed[0].data;
  EXPECT_EQ(echoed[1].data, list);
  EXPECT_FALSE(echoed[1].binary);
  EXPECT_TRUE(echoed[2].binary);
  EXPECT_EQ(echoed[2].data, std::string("\x00\xff zstd", 7));

  {
    std::lock_guard lk(up.mu);
    ASSERT_EQ(up.headers.size(), 1u);
    EXPECT_EQ(up.headers[0].Get("Authorization"), "Bearer sidecar-secret");
    EXPECT_EQ(up.headers[0].Get("x-codex-app-server-compression"), "")
        << "only the credential goes upstream";
  }
  (*ws)->Close();
  proxy->Close();
  reporter.Close();
  EXPECT_EQ(verbs->Lines(),
            (std::vector<std::string>{"text|thread:th:turn:tu:agent:m:text|hello"}));
}

TEST_F(CodexProxyTest, OnlyTheRunsTerminalGetsIn) {
  FakeUpstream up("sidecar-secret");
  auto proxy = startProxy(up.URL());
  ASSERT_TRUE(proxy);
  const std::string port = std::to_string(proxy->Port());
  const std::string host = "127.0.0.1:" + port, bearer = "Authorization: Bearer run-secret\r\n";
  struct Case {
    std::string what, host, headers, status;
  } cases[] = {
      {"no token", host, "", "401"},
      {"another token", host, "Authorization: Bearer sidecar-secret\r\n", "401"},
      {"a foreign origin", host, bearer + "Origin: http://evil.example\r\n", "403"},
      {"an origin on another port", host, bearer + "Origin: http://127.0.0.1:1\r\n", "403"},
      {"a foreign host", "evil.example:" + port, bearer, "403"},
      {"the loopback name on another port", "localhost:1", bearer, "403"},
      {"its own origin", host, bearer + "Origin: http://" + host + "\r\n", "101"},
      {"localhost", "localhost:" + port, bearer, "101"},
  };
  for (const auto& c : cases) {
    std::string line = testsupport::ProbeUpgrade(proxy->Port(), c.host, c.headers);
    EXPECT_TRUE(Contains(line, " " + c.status + " ")) << c.what << ": " << line;
  }
}

TEST_F(CodexProxyTest, AGoneSidecarIsTold1013AndTheProxyKeepsServing) {
  std::string goneURL;
  {
    FakeUpstream gone("sidecar-secret");
    goneURL = gone.URL();
  }
  auto proxy = startProxy(goneURL);
  ASSERT_TRUE(proxy);
  for (int i = 0; i < 2; ++i) {
    auto ws = dial(*proxy);
    ASSERT_TRUE(ws) << ws.error().Message();
    EXPECT_FALSE((*ws)->Read());
    auto status = (*ws)->PeerCloseStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1013);
    EXPECT_TRUE(Contains(status->reason, "websocket dial")) << status->reason;
  }
}

TEST_F(CodexProxyTest, CloseEndsLiveConnections) {
  FakeUpstream up("sidecar-secret");
  auto proxy = startProxy(up.URL());
  ASSERT_TRUE(proxy);
  auto a = dial(*proxy), b = dial(*proxy);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Read());
  ASSERT_TRUE((*b)->Read());
  proxy->Close();
  EXPECT_FALSE((*a)->Read());
  EXPECT_FALSE((*b)->Read());
  EXPECT_FALSE(dial(*proxy)) << "a closed proxy takes no connection";
}

TEST_F(CodexProxyTest, ImplementThePlanWaitsForTheHandoffAndIsDroppedWhenItFails) {
  const std::string implement =
      R"({"id":9,"method":"turn/start","params":{"threadId":"th","input":[{"type":"text","text":"Implement the plan."}]}})";
  for (bool succeed : {true, false}) {
    SCOPED_TRACE(succeed);
    FakeUpstream up("sidecar-secret");
    HandoffController controller;
    auto proxy = startProxy(up.URL(), &controller);
    ASSERT_TRUE(proxy);
    auto ws = dial(*proxy);
    ASSERT_TRUE(ws) << ws.error().Message();
    ASSERT_TRUE((*ws)->Read());  // the greeting
    ASSERT_FALSE((*ws)->WriteText(implement, 5s));
    ASSERT_TRUE(controller.waitCalls(1));
    {
      std::lock_guard lk(up.mu);
      EXPECT_TRUE(up.received.empty()) << "held back while the Issue is created";
    }
    controller.reply(succeed ? Error() : NewError("no visible assistant plan is available yet"));
    if (succeed) {
      auto echoed = (*ws)->ReadMessage();
      ASSERT_TRUE(echoed) << echoed.error().Message();
      EXPECT_TRUE(Contains(echoed->data, "Implement the plan."));
      ASSERT_TRUE(controller.waitCalls(2));
      EXPECT_EQ(controller.calls, (std::vector<std::string>{"handoff current_context terminate", "notice after 7"}));
    } else {
      // The relay stops: nothing reaches the app-server and the terminal is cut off.
      EXPECT_FALSE((*ws)->ReadMessage());
      std::lock_guard lk(up.mu);
      EXPECT_TRUE(up.received.empty());
      EXPECT_EQ(controller.calls, (std::vector<std::string>{"handoff current_context terminate"}));
    }
    (*ws)->Close();
    proxy->Close();
  }
  reporter.Close();
}

}  // namespace
}  // namespace tavix::localrun
