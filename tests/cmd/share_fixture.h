// What the tests of runtime sharing through the built executable share: streamed
// answers as an upstream or a share endpoint sends them, a consumer's shared-billing
// task whose agent sends model requests through its gateway, the supplier's part of
// the server's share configuration, and a supplier's daemon in a home of its own.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "daemon/share/offering_fixture.h"
#include "daemon_instance.h"
#include "daemon_task_fixture.h"
#include "net/http_server.h"
#include "support/npm_interop.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::cmd::testing {

constexpr std::string_view kShareConfig = "GET /api/daemon/share/config";
constexpr std::string_view kShareTokens = "POST /api/daemon/share/tokens";
constexpr std::string_view kShareUsage = "POST /api/daemon/share/usage";
constexpr std::string_view kShareSync = "POST /api/daemon/share/offering/sync";
constexpr std::string_view kShareSecrets = "POST /api/daemon/share/offering/secrets/pull";
constexpr std::string_view kShareIntrospect = "POST /api/daemon/share/tokens/introspect";

// Server-sent events, each with its event line.
inline std::string sse(const std::vector<Json>& events) {
  std::string out;
  for (const Json& e : events) out += "event: " + e.value("type", "") + "\ndata: " + e.dump() + "\n\n";
  return out;
}

// A whole streamed answer of the messages protocol: `input` tokens in (and `cache` of
// them read from the cache) and `output` out.
inline std::string messageStream(const std::string& text, int input, int output, int cache = 0,
                                 const std::string& model = "supplier-model") {
  Json usage = {{"input_tokens", input}, {"output_tokens", 1}};
  if (cache > 0) usage["cache_read_input_tokens"] = cache;
  return sse({{{"type", "message_start"},
               {"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                            {"content", Json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                            {"usage", usage}}}},
              {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}},
              {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}},
              {{"type", "content_block_stop"}, {"index", 0}},
              {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
               {"usage", {{"output_tokens", output}}}},
              {{"type", "message_stop"}}});
}

// The first events of an answer that goes on: a start with `input` tokens in and one
// text delta.
inline std::string messageHead(int input) {
  return sse({{{"type", "message_start"},
               {"message", {{"id", "msg_2"}, {"usage", {{"input_tokens", input}, {"output_tokens", 1}}}}}},
              {{"type", "content_block_delta"}, {"index", 0},
               {"delta", {{"type", "text_delta"}, {"text", "partial answer"}}}}});
}

inline net::ServerResponse streamAnswer(std::string body) {
  net::ServerResponse r = net::ServerResponse::Text(200, std::move(body));
  r.headers.Set("Content-Type", "text/event-stream");
  r.headers.Set("Cache-Control", "no-cache");
  return r;
}

// An answer that sends `head` and then holds the stream open, a keep-alive comment
// every 10 ms, until its reader went away (or a minute passed); `ended` runs then.
inline net::ServerResponse heldStream(std::string head, std::function<void()> ended) {
  net::ServerResponse r = streamAnswer("");
  r.stream = [head = std::move(head), ended = std::move(ended)](net::ResponseStream& out) {
    bool open = out.Write(head) && out.Flush();
    for (int i = 0; open && i < 6000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      open = out.Write(": ping\n\n") && out.Flush();
    }
    ended();
  };
  return r;
}

// Usage entries of the server's record as "<counterparty> <input>/<output>/<cache>",
// in order of arrival, of one side ("consume" or "provide").
inline std::vector<std::string> usageTotals(const std::vector<DaemonCall>& calls, const std::string& side) {
  std::vector<std::string> out;
  for (const DaemonCall& call : calls) {
    const Json body = call.Body();
    if (!body.contains("entries") || body["entries"].size() != 1) {
      out.push_back("malformed " + body.dump());
      continue;
    }
    const Json& e = body["entries"][0];
    if (e.value("side", "") != side) continue;
    out.push_back(e.value("counterparty_user_id", "") + " " + std::to_string(e.value("input_tokens", -1)) + "/" +
                  std::to_string(e.value("output_tokens", -1)) + "/" + std::to_string(e.value("cache_read_tokens", -1)));
  }
  return out;
}

// A consumer's daemon whose claimed tasks bill the workspace's shared account, with an
// agent that sends its model requests through the gateway it was given.
class SharedBillingTaskTest : public DaemonTaskBinaryTest {
 protected:
  // A claimed task whose agent bills the shared account through `combo` and asks for
  // the model "claude-shared".
  Json sharedTask(const std::string& id, const std::string& combo = "combo-1") const {
    Json t = taskFor(id);
    t["agent"]["billing_account"] = "shared";
    t["agent"]["billing_shared_combo_id"] = combo;
    t["agent"]["model"] = "claude-shared";
    return t;
  }

  // The server issues share tokens that name their supplier and task:
  // "tvxshare-<supplier>-<task>".
  void issueShareTokens() {
    api.Respond(kShareTokens, [](const DaemonCall& call) {
      const Json body = call.Body();
      return Reply::JSON(200, {{"token", "tvxshare-" + body.value("supplier_user_id", "") + "-" +
                                             body.value("task_id", "")}});
    });
  }

  // One combo step: the task's model, asked of `supplier` as `mapped`.
  static Json comboStep(int seq, const std::string& supplier, const std::string& mapped) {
    return {{"seq", seq}, {"supplier_user_id", supplier}, {"model", "claude-shared"}, {"mapped_model", mapped}};
  }

  // The agent's step that sends one request through its gateway.
  static std::string gateway(const std::string& args) {
    return "@run " + testsupport::FakeAgentBinary("gateway-client") + " " + args + "\n";
  }

  // The agent's four requests through its gateway, in order: a stream read whole, one
  // it leaves once `headBytes` of the answer arrived, another read whole, and one with
  // a credential of no session.
  void scriptFourRequests(std::size_t headBytes) {
    claude.Script("@read\n" + initLine("sess-1") + "\n" + gateway("/v1/messages claude-shared") +
                  gateway("/v1/messages claude-shared abort-after=" + std::to_string(headBytes)) +
                  gateway("/v1/messages claude-shared") +
                  gateway("/v1/messages claude-shared key=tavix-share-" + std::string(64, 'f')) +
                  textLine("Done") + "\n" + successLine("sess-1", "Done") + "\n@eof\n");
  }

  // What the agent got of those four: `first` byte for byte, the second cut short,
  // `third` byte for byte, and the router's refusal with its error object. `context`
  // goes with a failure.
  void expectFourAnswers(const std::string& first, const std::string& third, const std::string& context = "") const {
    const auto answers = gatewayAnswers();
    ASSERT_EQ(answers.size(), 4u) << claude.Record("run.out") << daemonLog() << context;
    EXPECT_EQ(answers[0].first, "status 200");
    EXPECT_EQ(answers[0].second, first);
    EXPECT_EQ(answers[1].first, "status 200 aborted");
    EXPECT_EQ(answers[2].first, "status 200");
    EXPECT_EQ(answers[2].second, third);
    EXPECT_EQ(answers[3].first, "status 401");
    EXPECT_EQ(answers[3].second, "{\"error\":\"invalid router credential\"}\n");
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
};

// Inside a private network namespace the loopback device must be up before a
// fixture's servers bind: a base class that comes first does it.
struct LoopbackFirst {
  explicit LoopbackFirst(const char* var) : inside(testsupport::InsidePrivateNetwork(var)) {}
  const char* inside;  // the variable's value inside the namespace; null outside
};

// The supplier's part of the share configuration's answer (of ws-1, one upstream
// "up-1" at `upstreamURL` serving "claude-x").
inline Json supplierOffering(const std::string& upstreamURL, bool enabled = true, std::int64_t version = 3) {
  return testsupport::SupplierOfferingAnswer(upstreamURL, version, enabled);
}

// The secret pull's answer that relays the key of "up-1" to the supplier's machine.
inline Json relayedSecret(const std::string& upstreamURL, const std::string& key) {
  return {{"secrets", Json::array({Json{{"upstream_id", "up-1"},
                                        {"name", "main"},
                                        {"base_url", upstreamURL},
                                        {"kind", "api_key"},
                                        {"key", key}}})}};
}

// A supplier's daemon: the built executable in a home of its own, logged in with
// `token`, whose one runtime's agent only tells its version. Sharing was set up for
// ws-1 on this machine on the port kPort, but the key is still on the server. Stopped
// (SIGTERM, then SIGKILL) when it goes.
class SupplierDaemon {
 public:
  static constexpr int kPort = 47850;

  // `avoidPort`: a health port that another daemon of the test takes.
  void Start(const std::string& serverURL, const std::string& token, std::int64_t avoidPort = 0) {
    ASSERT_FALSE(MkdirAll(home.Join("bin"), 0755));
    ASSERT_FALSE(WriteFileAtomic(home.Join("bin/claude"), "#!/bin/sh\necho \"2.1.0 (Claude Code)\"\n", 0755));
    for (int slot = 0; slot < 1000 && configPath.empty(); ++slot) {
      const std::string candidate = testsupport::ConfigPathForPortSlot(home.Path(), (::getpid() + 500 + slot) % 1000);
      const std::int64_t p = daemon::healthPortForInstance("", candidate);
      if (p != avoidPort && testsupport::LoopbackPortFree(p)) configPath = candidate;
    }
    ASSERT_FALSE(configPath.empty()) << "no free health port";
    dir = PathDir(configPath);
    ASSERT_FALSE(MkdirAll(dir, 0700));
    ASSERT_FALSE(WriteFileAtomic(configPath, Json{{"token", token}, {"server_url", serverURL}}.dump(), 0600));
    ASSERT_FALSE(WriteFileAtomic(shareFile(),
                                 R"({"enabled":false,"workspace_id":"ws-1","port":)" + std::to_string(kPort) + "}",
                                 0600));
    SubprocessSpec spec;
    spec.program = TAVIX_BINARY;
    spec.args = {"daemon", "start", "--foreground", "--poll-interval", "200ms", "--heartbeat-interval", "1s",
                 "--config", configPath};
    spec.env = {"HOME=" + home.Path(), "PATH=" + home.Join("bin") + ":/usr/bin:/bin", "SHELL=/bin/sh",
                "TMPDIR=" + home.Path(), "TAVIX_LOCAL_NOTIFICATION_ENABLED=false"};
    spec.stdoutMode = Stdio::Null();
    spec.stderrMode = Stdio::Null();
    auto child = Subprocess::Start(spec);
    ASSERT_TRUE(child) << child.error().Message();
    process.emplace(std::move(*child));
  }

  // SIGTERM; the exit status once it ended within `bound`.
  std::optional<ExitStatus> Stop(Duration bound = std::chrono::seconds(20)) {
    if (!process) return std::nullopt;
    (void)process->Signal(SIGTERM);
    auto [ctx, cancel] = WithTimeout(Context::Background(), bound);
    Result<ExitStatus> st = process->Wait(ctx);
    cancel();
    if (!st) {
      (void)process->Signal(SIGKILL);
      (void)process->Wait(Context::Background());
    }
    process.reset();
    if (!st) return std::nullopt;
    return *st;
  }

  ~SupplierDaemon() { (void)Stop(); }

  std::string shareFile() const { return JoinPath(dir, "share-endpoint.json"); }
  std::string log() const { return ReadFile(JoinPath(dir, "daemon.log")).value_or("<no supplier daemon.log>"); }

  testsupport::TempHome home;
  std::string configPath, dir;
  std::optional<Subprocess> process;
};

}  // namespace tavix::cmd::testing
