/*
 * Turns one scripted backend run into plain data that a test can assert on. The fixture shortens
 * three global timeouts for its lifetime and builds a Config that points the backend at the fake
 * program. run() drains the session's messages until their queue closes, then takes the result,
 * and copies the trace last. The trace readers pick display events out of that copy by parsing
 * their content, passing over what does not parse.
 */
#include "agent/claude/harness.h"
#include "test_paths.h"

namespace tavix::agent {

using namespace std::chrono_literals;

std::vector<std::string> ClaudeRun::displayTypes() const {
  std::vector<std::string> out;
  for (const TraceRecord& t : trace) {
    if (t.channel != "display_event") continue;
    auto j = ParseJSON(t.content);
    if (j) out.push_back((*j)["type"].get<std::string>());
  }
  return out;
}

std::vector<Json> ClaudeRun::displayEvents(std::string_view type) const {
  std::vector<Json> out;
  for (const TraceRecord& t : trace) {
    if (t.channel != "display_event") continue;
    auto j = ParseJSON(t.content);
    if (j && (*j)["type"] == std::string(type)) out.push_back(*j);
  }
  return out;
}

ClaudeFixture::ClaudeFixture()
    : savedGrace_(claudeKillGrace), savedDelay_(claudeWaitDelay), savedExitGrace_(claudeExitGrace) {
  claudeKillGrace = 300ms;
  claudeWaitDelay = 500ms;
  claudeExitGrace = 300ms;
}

ClaudeFixture::~ClaudeFixture() {
  claudeKillGrace = savedGrace_;
  claudeWaitDelay = savedDelay_;
  claudeExitGrace = savedExitGrace_;
}

std::string ClaudeFixture::fixture(std::string_view name) {
  return std::string(TAVIX_AGENT_FIXTURES) + "/claude/" + std::string(name);
}

Config ClaudeFixture::config(std::map<std::string, std::string> extraEnv) const {
  Config cfg;
  cfg.ExecutablePath = fake.Path();
  cfg.Env = fake.Env();
  // The tests may run as root, where Claude Code refuses to bypass permissions
  // outside a sandbox; the refusal itself has its own test.
  cfg.Env["IS_SANDBOX"] = "1";
  // Applied last, so a test can override IS_SANDBOX or a variable of the fake's own.
  for (auto& [k, v] : extraEnv) cfg.Env[k] = v;
  return cfg;
}

ClaudeRun ClaudeFixture::run(const std::string& fixtureName, ExecOptions opts, const Context& ctx, Config cfg) {
  if (cfg.ExecutablePath.empty()) cfg = config();
  fake.ScriptFile(fixture(fixtureName));
  fake.ClearRecords();
  cfg.Env["FAKE_AGENT_SCRIPT"] = fixture(fixtureName);
  ClaudeRun out;
  auto traceMu = std::make_shared<std::mutex>();
  auto traced = std::make_shared<std::vector<TraceRecord>>();
  // Replaces a callback the caller put in opts. It owns its mutex and vector jointly with this
  // call, so it stays valid if the backend keeps it longer.
  opts.TraceCallback = [traceMu, traced](const std::string& ch, const std::string& content, const std::string& raw) {
    std::lock_guard lk(*traceMu);
    traced->push_back({ch, content, raw});
  };
  claudeBackend backend(cfg);
  auto session = backend.Execute(ctx, "Say hello", std::move(opts));
  if (!session) {
    out.startErr = session.error();
    return out;
  }
  // Drained under the background context: a test that cancels ctx still gets the messages sent
  // after the cancellation.
  for (;;) {
    auto m = (*session)->Messages->Recv(Context::Background());
    if (!m) break;
    out.messages.push_back(std::move(*m));
  }
  auto r = (*session)->Result->Recv(Context::Background());
  EXPECT_TRUE(r) << "the result must arrive before the message queue closes";
  if (r) out.result = std::move(*r);
  EXPECT_FALSE((*session)->Result->Recv(Context::Background())) << "exactly one result";
  session->reset();
  std::lock_guard lk(*traceMu);
  out.trace = *traced;
  return out;
}

}  // namespace tavix::agent
