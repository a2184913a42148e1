// Runs the Claude backend against the fake claude program and collects what a task
// runner would see: every message until the queue closes, the one result, the trace.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/claude/claude.h"
#include "support/replay_agent.h"
#include "support/temp_home.h"

namespace tavix::agent {

struct TraceRecord {
  std::string channel, content, raw;
};

struct ClaudeRun {
  tavix::Error startErr;
  agent::Result result;
  std::vector<Message> messages;
  std::vector<TraceRecord> trace;

  std::vector<std::string> displayTypes() const;
  // The content of the display events of one type, in order.
  std::vector<Json> displayEvents(std::string_view type) const;
};

class ClaudeFixture : public ::testing::Test {
 protected:
  ClaudeFixture();
  ~ClaudeFixture() override;

  static std::string fixture(std::string_view name);

  // A Config that runs the fake; extra variables are added to the child's.
  Config config(std::map<std::string, std::string> extraEnv = {}) const;
  // Executes with the script of `fixtureName` and drains the session.
  ClaudeRun run(const std::string& fixtureName, ExecOptions opts, const Context& ctx = Context::Background(),
                Config cfg = {});

  testsupport::TempHome home;
  testsupport::ReplayAgent fake{home, "claude"};

 private:
  Duration savedGrace_, savedDelay_, savedExitGrace_;
};

}  // namespace tavix::agent
