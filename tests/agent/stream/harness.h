// Runs a backend of the stream-JSON or the whole-output family against the replaying stand-in installed
// under the agent's own command name, and collects what a task runner would see:
// every message until the queue closes, the one result, the trace and the log.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/oneshot/oneshot.h"
#include "agent/stream/stream.h"
#include "support/captured_log.h"
#include "support/replay_agent.h"
#include "support/temp_home.h"

namespace tavix::agent {

struct StreamTrace {
  std::string channel, content, raw;
};

struct StreamRun {
  tavix::Error startErr;
  agent::Result result;
  std::vector<Message> messages;
  std::vector<StreamTrace> trace;
  std::string log;

  std::vector<const Message*> ofType(std::string_view type) const;
};

class StreamFixture : public ::testing::Test {
 protected:
  StreamFixture();
  ~StreamFixture() override;

  // The recorded stream of tests/agent/fixtures/stream/<name>.
  static std::string fixture(std::string_view name);

  // Runs `kind` ("codebuddy", "cursor", "antigravity", ...) with the script; the fake
  // is installed as `command`.
  StreamRun run(const std::string& kind, const std::string& command, const std::string& script, ExecOptions opts,
                const Context& ctx = Context::Background(), const std::string& prompt = "Say hello");
  StreamRun runFixture(const std::string& kind, const std::string& command, const std::string& name,
                       ExecOptions opts, const Context& ctx = Context::Background()) {
    return run(kind, command, "@file " + fixture(name), std::move(opts), ctx);
  }

  testsupport::ReplayAgent& fake(const std::string& command);

  testsupport::TempHome home;

 private:
  std::map<std::string, std::unique_ptr<testsupport::ReplayAgent>> fakes_;
  Duration savedGrace_, savedOneshotGrace_;
  std::function<std::string()> savedPiHome_;
};

}  // namespace tavix::agent
