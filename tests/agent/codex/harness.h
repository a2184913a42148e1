// Runs the Codex backend against the scripted app-server stand-in and collects what a
// task runner would see: every message, the one result, the trace, the frames the
// backend wrote.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/codex/codex.h"
#include "support/replay_agent.h"
#include "support/temp_home.h"

namespace tavix::agent {

struct CodexTrace {
  std::string channel, content, raw;
};

struct CodexRun {
  tavix::Error startErr;
  agent::Result result;
  std::vector<Message> messages;
  std::vector<CodexTrace> trace;
  // What the stand-in read from its standard input, one decoded frame per line.
  std::vector<Json> frames;

  std::vector<Json> framesOf(std::string_view method) const;
  std::vector<std::string> messageTypes() const;
  std::vector<std::string> displayTypes() const;
};

class CodexFixture : public ::testing::Test {
 protected:
  CodexFixture();
  ~CodexFixture() override;

  static std::string fixture(std::string_view name);
  Config config() const;
  // Runs the fixture script `name`.
  CodexRun run(const std::string& name, ExecOptions opts, const Context& ctx = Context::Background());
  // Runs a script given as text.
  CodexRun runScript(const std::string& script, ExecOptions opts, const Context& ctx = Context::Background());

  testsupport::TempHome home;
  testsupport::ReplayAgent fake{home, "codex"};
  std::string codexHome;

 private:
  CodexRun execute(const std::string& scriptPath, ExecOptions opts, const Context& ctx);
  Duration savedGrace_;
};

// The usual opening of a scripted app-server: initialize answered, thread `thread`
// started, then `turns` turn/start requests answered (turn ids tu-1, tu-2, ...) each
// followed by the lines the caller gives for that turn.
std::string codexOpening(const std::string& thread);
std::string codexTurn(int n, const std::string& thread, const std::string& body);

}  // namespace tavix::agent
