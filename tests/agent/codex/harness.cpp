#include "agent/codex/harness.h"

#include "base/fs.h"
#include "base/strings.h"
#include "test_paths.h"

namespace tavix::agent {

using namespace std::chrono_literals;

// Replies carry no method, so they read as an empty name and drop out; matches keep the order in
// which they were written.
std::vector<Json> CodexRun::framesOf(std::string_view method) const {
  std::vector<Json> out;
  for (const Json& f : frames) {
    if (f.value("method", "") == method) out.push_back(f);
  }
  return out;
}

std::vector<std::string> CodexRun::messageTypes() const {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(m.Type);
  return out;
}

// Display events whose content does not parse as JSON are skipped, while parsed ones without a
// type yield an empty string.
std::vector<std::string> CodexRun::displayTypes() const {
  std::vector<std::string> out;
  for (const CodexTrace& t : trace) {
    if (t.channel != "display_event") continue;
    if (auto j = ParseJSON(t.content)) out.push_back(j->value("type", ""));
  }
  return out;
}

CodexFixture::CodexFixture() : savedGrace_(codexGracefulShutdown) {
  codexGracefulShutdown = 300ms;
  codexHome = home.Join("codex-home");
  EXPECT_FALSE(MkdirAll(codexHome, 0700));
}

CodexFixture::~CodexFixture() { codexGracefulShutdown = savedGrace_; }

std::string CodexFixture::fixture(std::string_view name) {
  return std::string(TAVIX_AGENT_FIXTURES) + "/codex/" + std::string(name);
}

Config CodexFixture::config() const {
  Config cfg;
  cfg.ExecutablePath = fake.Path();
  cfg.Env = fake.Env();
  cfg.Env["CODEX_HOME"] = codexHome;
  return cfg;
}

CodexRun CodexFixture::run(const std::string& name, ExecOptions opts, const Context& ctx) {
  return execute(fixture(name), std::move(opts), ctx);
}

CodexRun CodexFixture::runScript(const std::string& script, ExecOptions opts, const Context& ctx) {
  // The same file is overwritten on each call, so a test may loop over scripts but must run them
  // one after another.
  std::string path = home.Join("inline.script");
  EXPECT_FALSE(WriteFileAtomic(path, script, 0644));
  return execute(path, std::move(opts), ctx);
}

CodexRun CodexFixture::execute(const std::string& scriptPath, ExecOptions opts, const Context& ctx) {
  // Without this, a test that runs several scripts on one fixture would find earlier runs' frames
  // in the list built below.
  fake.ClearRecords();
  Config cfg = config();
  cfg.Env["FAKE_AGENT_SCRIPT"] = scriptPath;
  CodexRun out;
  auto mu = std::make_shared<std::mutex>();
  auto traced = std::make_shared<std::vector<CodexTrace>>();
  opts.TraceCallback = [mu, traced](const std::string& ch, const std::string& content, const std::string& raw) {
    std::lock_guard lk(*mu);
    traced->push_back({ch, content, raw});
  };
  codexBackend backend(cfg);
  auto session = backend.Execute(ctx, "Say hello", std::move(opts));
  if (!session) {
    out.startErr = session.error();
    return out;
  }
  for (;;) {
    auto m = (*session)->Messages->Recv(Context::Background());
    if (!m) break;
    out.messages.push_back(std::move(*m));
  }
  auto r = (*session)->Result->Recv(Context::Background());
  EXPECT_TRUE(r) << "the result must arrive before the message queue closes";
  if (r) out.result = std::move(*r);
  // A second receive has to come back empty, which also requires the queue to be closed.
  EXPECT_FALSE((*session)->Result->Recv(Context::Background())) << "exactly one result";
  session->reset();
  {
    std::lock_guard lk(*mu);
    out.trace = *traced;
  }
  for (const std::string& line : fake.StdinLines()) {
    if (auto j = ParseJSON(TrimSpace(line))) out.frames.push_back(*j);
  }
  return out;
}

std::string codexOpening(const std::string& thread) {
  return "@expect initialize\n{\"id\":$ID,\"result\":{}}\n@expect thread/start\n{\"id\":$ID,\"result\":{\"thread\":{\"id\":\"" +
         thread + "\"}}}\n";
}

// The body lands between turn/started and turn/completed, and each of its lines needs its own
// newline, or the last would merge with the completion. With n = 2 the turn is tu-2.
std::string codexTurn(int n, const std::string& thread, const std::string& body) {
  std::string turn = "tu-" + std::to_string(n);
  return "@expect turn/start\n{\"id\":$ID,\"result\":{\"turn\":{\"id\":\"" + turn + "\"}}}\n" +
         "{\"method\":\"turn/started\",\"params\":{\"threadId\":\"" + thread + "\",\"turn\":{\"id\":\"" + turn +
         "\"}}}\n" + body + "{\"method\":\"turn/completed\",\"params\":{\"threadId\":\"" + thread +
         "\",\"turn\":{\"id\":\"" + turn + "\",\"status\":\"completed\"}}}\n";
}

}  // namespace tavix::agent
