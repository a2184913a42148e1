// The published Copilot program run through this backend for one turn with one
// permission round trip, against a loopback stand-in of the OpenAI-compatible model
// API that its own provider settings (COPILOT_PROVIDER_BASE_URL, offline mode) point it
// at, in a private network namespace so that nothing it tries can leave the machine.
// The program is installed by the test itself, at a pinned version, into the build's package
// cache; the test is skipped with the reason when that cannot be done here. Its
// time bounds add up to less than the per-test limit of the test runner.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "agent/acp/copilot.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/fake_server.h"
#include "support/npm_interop.h"
#include "test_paths.h"
#include "support/temp_home.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPackage = "@github/copilot@1.0.102";
constexpr const char* kInnerVar = "TAVIX_COPILOT_INTEROP_PROGRAM";
constexpr const char* kReply = "Hello from the stand-in";

// One streamed chat completion: a call of the agent's shell tool until the request
// carries that call's result, then the answer.
net::ServerResponse completion(const net::ServerRequest& req) {
  const Json body = ParseJSON(req.body).value_or(Json::object());
  bool toolResultSeen = false;
  for (const Json& m : body.value("messages", Json::array())) {
    if (m.is_object() && m.value("role", "") == "tool") toolResultSeen = true;
  }
  Json delta = {{"role", "assistant"}, {"content", kReply}};
  std::string finish = "stop";
  if (!toolResultSeen) {
    delta = {{"role", "assistant"},
             {"tool_calls", Json::array({{{"index", 0},
                                          {"id", "call_1"},
                                          {"type", "function"},
                                          {"function",
                                           {{"name", "bash"},
                                            {"arguments", Json{{"command", "echo interop-ok"},
                                                               {"description", "say ok"}}
                                                              .dump()}}}}})}};
    finish = "tool_calls";
  }
  const Json chunks[] = {
      {{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m1"},
       {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}})}},
      {{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m1"},
       {"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", finish}}})},
       {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 5}, {"total_tokens", 16}}}},
  };
  std::string out;
  for (const Json& c : chunks) out += "data: " + c.dump() + "\n\n";
  net::ServerResponse resp = net::ServerResponse::Text(200, out + "data: [DONE]\n\n");
  resp.headers.Set("Content-Type", "text/event-stream");
  return resp;
}

void innerTurn(const std::string& program) {
  testsupport::TempHome home;
  testsupport::FakeServer model;
  model.OnHandler("POST", "/v1/chat/completions", completion);
  const std::string work = home.Join("work");
  ASSERT_FALSE(MkdirAll(work, 0755));

  Config cfg;
  cfg.ExecutablePath = program;
  cfg.Env = {{"HOME", home.Path()},
             {"COPILOT_HOME", home.Join("copilot-home")},
             {"COPILOT_OFFLINE", "true"},
             {"COPILOT_AUTO_UPDATE", "false"},
             {"COPILOT_PROVIDER_BASE_URL", model.URL() + "/v1"},
             {"COPILOT_PROVIDER_TYPE", "openai"},
             {"COPILOT_PROVIDER_API_KEY", "test-key"},
             {"COPILOT_MODEL", "m1"}};
  cfg.EnvUnset = {"COPILOT_GITHUB_TOKEN", "GH_TOKEN", "GITHUB_TOKEN", "COPILOT_ALLOW_ALL"};
  std::mutex mu;
  std::vector<ApprovalRequest> asked;
  ExecOptions opts;
  opts.Cwd = work;
  // A hang guard, not a speed: copilot unpacks its own package into the fresh home on
  // its first start (9 s seen at a load of 20), before the turn begins.
  opts.Timeout = 150s;
  opts.OnApproval = [&](const Context&, const ApprovalRequest& req) -> tavix::Result<ApprovalAnswer> {
    std::lock_guard lk(mu);
    asked.push_back(req);
    return ApprovalAnswer{"allow_once", true};
  };
  copilotBackend backend(cfg);
  auto s = backend.Execute(Context::Background(), "Run echo interop-ok", opts);
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<Message> messages;
  for (;;) {
    auto m = (*s)->Messages->Recv(Context::Background());
    if (!m) break;
    messages.push_back(*m);
  }
  auto r = (*s)->Result->Recv(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "completed") << r->Error;
  EXPECT_EQ(r->Output, kReply);
  EXPECT_FALSE(r->SessionID.empty());
  ASSERT_EQ(r->Usage.count("copilot"), 1u);
  EXPECT_GT(r->Usage["copilot"].InputTokens, 0);

  std::lock_guard lk(mu);
  ASSERT_EQ(asked.size(), 1u) << "one permission round trip";
  EXPECT_EQ(asked[0].Type, "permission_request");
  EXPECT_TRUE(Contains(asked[0].Detail, "echo interop-ok")) << asked[0].Detail;
  bool ran = false;
  for (const Message& m : messages) {
    if (m.Type == MessageToolResult && Contains(m.Output, "interop-ok")) ran = true;
  }
  EXPECT_TRUE(ran) << "the granted command ran and its output came back";
  EXPECT_GE(model.RequestsTo("POST", "/v1/chat/completions").size(), 2u);
}

TEST(CopilotInterop, OneTurnWithAPermissionRoundTripAgainstALoopbackModelAPI) {
  if (const char* program = testsupport::InsidePrivateNetwork(kInnerVar)) return innerTurn(program);
  testsupport::NpmPackages pkgs = testsupport::InstallNpmPackages(TAVIX_NPM_CACHE, "copilot", {kPackage});
  const std::string program = pkgs.Require("copilot");
  if (!pkgs.skip.empty()) GTEST_SKIP() << pkgs.skip;
  testsupport::RunInsidePrivateNetwork("CopilotInterop.OneTurnWithAPermissionRoundTripAgainstALoopbackModelAPI", {std::string(kInnerVar) + "=" + program}, 200s);
}

}  // namespace
}  // namespace tavix::agent
