// The agent-program lookups of a test: each lookup the test sets answers in place of
// the machine's, and every one it leaves unset is the machine's (machineAgentPrograms).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/runtimes/agent_catalog.h"

namespace tavix::daemon {

struct fakeAgentPrograms final : agentProgramLookup {
  std::function<AgentMap(const Env&)> probe;
  std::function<std::optional<std::string>(const Env&, std::string_view command)> reresolve;
  std::function<std::string(const Env&)> desktopApp;
  std::function<bool(const Env&)> bridgeAvailable;

  AgentMap probeAgentCLIs(const Env& env) const override {
    return probe ? probe(env) : machineAgentPrograms()->probeAgentCLIs(env);
  }
  std::optional<std::string> reresolveAgentCommand(const Env& env, std::string_view command) const override {
    return reresolve ? reresolve(env, command) : machineAgentPrograms()->reresolveAgentCommand(env, command);
  }
  std::string zcodeDesktopApp(const Env& env) const override {
    return desktopApp ? desktopApp(env) : machineAgentPrograms()->zcodeDesktopApp(env);
  }
  bool zcodeBridgeAvailable(const Env& env) const override {
    return bridgeAvailable ? bridgeAvailable(env) : machineAgentPrograms()->zcodeBridgeAvailable(env);
  }
};

}  // namespace tavix::daemon
