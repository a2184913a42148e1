// Runs a backend of the OpenCode family against the replaying stand-in installed as
// its program, and collects what a task runner would see.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/opencode/opencode.h"
#include "support/replay_agent.h"
#include "support/temp_home.h"

namespace tavix::agent {

// What one run produced. When startErr is set, the other fields keep their defaults.
struct FamilyRun {
  tavix::Error startErr;
  agent::Result result;
  std::vector<Message> messages;
  std::vector<Json> display;  // the display events, in order
  std::vector<std::string> rawStderr;

  std::vector<Json> displayOf(std::string_view type) const {
    std::vector<Json> out;
    for (const Json& d : display) {
      if (d.value("type", "") == type) out.push_back(d);
    }
    return out;
  }
  std::vector<std::string> messageTypes() const {
    std::vector<std::string> out;
    for (const Message& m : messages) out.push_back(m.Type);
    return out;
  }
};

inline FamilyRun drainFamilyRun(Backend& backend, const std::string& prompt, ExecOptions opts,
                                const Context& ctx = Context::Background()) {
  FamilyRun out;
  // The callback shares ownership of these, so they stay valid for as long as a copy of it exists,
  // even after this function returns.
  auto mu = std::make_shared<std::mutex>();
  auto display = std::make_shared<std::vector<Json>>();
  auto stderrChunks = std::make_shared<std::vector<std::string>>();
  // A callback given by the caller is kept; `display` and `rawStderr` then stay empty.
  if (!opts.TraceCallback) {
    opts.TraceCallback = [mu, display, stderrChunks](const std::string& ch, const std::string& content,
                                                     const std::string&) {
      std::lock_guard lk(*mu);
      if (ch == "display_event") {
        if (auto j = ParseJSON(content)) display->push_back(*j);
      } else if (ch == "raw_stderr") {
        stderrChunks->push_back(content);
      }
    };
  }
  auto session = backend.Execute(ctx, prompt, std::move(opts));
  if (!session) {
    out.startErr = session.error();
    return out;
  }
  // Reads until the queue closes. The background context keeps a cancelled `ctx` from cutting the
  // drain short, so stopped runs are collected in full too.
  for (;;) {
    auto m = (*session)->Messages->Recv(Context::Background());
    if (!m) break;
    out.messages.push_back(std::move(*m));
  }
  auto r = (*session)->Result->Recv(Context::Background());
  EXPECT_TRUE(r) << "the result must arrive before the message queue closes";
  if (r) out.result = std::move(*r);
  // Needs the result queue closed after its one value; if it stayed open, this wait would not end.
  EXPECT_FALSE((*session)->Result->Recv(Context::Background())) << "exactly one result";
  session->reset();
  std::lock_guard lk(*mu);
  out.display = *display;
  out.rawStderr = *stderrChunks;
  return out;
}

// The fake program installed under `command` with a short stop grace, so that tests
// of stopped runs do not wait the production 5 s.
class FamilyFixture : public ::testing::Test {
 protected:
  explicit FamilyFixture(const char* command) : fake(home, command) {
    // These values are shared by the process. Both are set because the fixture serves either
    // backend, and the destructor writes 0 so that the 300 ms do not leak into other tests.
    opencodeTerminateGraceNanos = std::chrono::nanoseconds(std::chrono::milliseconds(300)).count();
    devecoTerminateGraceNanos = opencodeTerminateGraceNanos.load();
  }
  ~FamilyFixture() override {
    opencodeTerminateGraceNanos = 0;
    devecoTerminateGraceNanos = 0;
  }

  Config config() const {
    Config cfg;
    cfg.ExecutablePath = fake.Path();
    cfg.Env = fake.Env();
    return cfg;
  }

  // Must stay declared before `fake`, whose constructor takes it; members are built in this order
  // and destroyed in reverse.
  testsupport::TempHome home;
  testsupport::ReplayAgent fake;
};

}  // namespace tavix::agent
