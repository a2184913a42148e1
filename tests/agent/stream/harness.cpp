/*
 * Plays a script through a real backend and gathers everything it emits into one StreamRun. The
 * fixture shortens the global kill graces and redirects the pi home for the length of a test, then
 * puts them back. run() prepares the fake, starts the backend, drains the messages, takes the
 * result, and only then copies the log and trace.
 */
#include "agent/stream/harness.h"

#include <fstream>
#include <sstream>
#include "test_paths.h"

namespace tavix::agent {

using namespace std::chrono_literals;

// The pointers refer into this run's messages, in arrival order, so the StreamRun must outlive
// them.
std::vector<const Message*> StreamRun::ofType(std::string_view type) const {
  std::vector<const Message*> out;
  for (const Message& m : messages) {
    if (m.Type == type) out.push_back(&m);
  }
  return out;
}

// The initialiser list saves the graces before the body overwrites them.
StreamFixture::StreamFixture() : savedGrace_(streamKillGrace), savedOneshotGrace_(oneshotKillGrace) {
  streamKillGrace = 300ms;
  oneshotKillGrace = 300ms;
  // pi keeps its sessions below the home directory: never the real one in tests.
  savedPiHome_ = piHomeDir;
  // The path is captured by value, so the hook does not depend on the fixture object.
  piHomeDir = [path = home.Path()] { return path; };
}

// Runs after a failed assertion too, so no later test inherits the changed globals.
StreamFixture::~StreamFixture() {
  streamKillGrace = savedGrace_;
  oneshotKillGrace = savedOneshotGrace_;
  piHomeDir = savedPiHome_;
}

std::string StreamFixture::fixture(std::string_view name) {
  return std::string(TAVIX_AGENT_FIXTURES) + "/stream/" + std::string(name);
}

testsupport::ReplayAgent& StreamFixture::fake(const std::string& command) {
  // A first use creates an empty slot. Later calls return the same agent, which lets a test read
  // its records after run().
  auto& slot = fakes_[command];
  if (!slot) slot = std::make_unique<testsupport::ReplayAgent>(home, command);
  return *slot;
}

StreamRun StreamFixture::run(const std::string& kind, const std::string& command, const std::string& script,
                             ExecOptions opts, const Context& ctx, const std::string& prompt) {
  testsupport::ReplayAgent& f = fake(command);
  if (script.rfind("@file ", 0) == 0) {
    std::ifstream in(script.substr(6), std::ios::binary);
    EXPECT_TRUE(in) << script;
    std::stringstream ss;
    ss << in.rdbuf();
    f.Script(ss.str());
  } else {
    f.Script(script);
  }
  // Records left by an earlier run of the same command would otherwise be mistaken for this one's.
  f.ClearRecords();

  auto captured = std::make_shared<testsupport::CapturedLog>();
  Config cfg;
  cfg.ExecutablePath = f.Path();
  cfg.Env = f.Env();
  cfg.Logger = captured->logger;
  StreamRun out;
  // The callback shares ownership of the mutex and list, so a late call cannot reach a dead stack
  // frame.
  auto traceMu = std::make_shared<std::mutex>();
  auto traced = std::make_shared<std::vector<StreamTrace>>();
  // A test that brings its own callback gets an empty trace in the StreamRun.
  if (!opts.TraceCallback) {
    opts.TraceCallback = [traceMu, traced](const std::string& ch, const std::string& content, const std::string& raw) {
      std::lock_guard lk(*traceMu);
      traced->push_back({ch, content, raw});
    };
  }
  auto backend = New(kind, cfg);
  if (!backend) {
    out.startErr = backend.error();
    return out;
  }
  auto session = (*backend)->Execute(ctx, prompt, std::move(opts));
  if (!session) {
    out.startErr = session.error();
    return out;
  }
  for (;;) {
    // Receives with the background context, so cancelling ctx does not cut the collection short.
    auto m = (*session)->Messages->Recv(Context::Background());
    if (!m) break;
    out.messages.push_back(std::move(*m));
  }
  auto r = (*session)->Result->Recv(Context::Background());
  EXPECT_TRUE(r) << "the result must arrive before the message queue closes";
  if (r) out.result = std::move(*r);
  EXPECT_FALSE((*session)->Result->Recv(Context::Background())) << "exactly one result";
  // The session is released first, so that log lines and traces written while it shuts down are
  // included.
  session->reset();
  for (const std::string& l : captured->Lines()) out.log += l + "\n";
  std::lock_guard lk(*traceMu);
  out.trace = *traced;
  return out;
}

}  // namespace tavix::agent
