// The daemon's side of an agent's environment: its own settings and environment go
// into buildAgentEnv, and the control port and secret it bound are laid on top.
#include "base/strings.h"
#include "daemon/runner/task_runner.h"

namespace tavix::daemon {

std::map<std::string, std::string> TaskRunner::agentEnvForRun(const Task& task, const std::string& provider,
                                                          const std::string& agentName,
                                                          const std::string& traceRunID, int slot,
                                                          const execenv::Environment* env, const agentRunEnv& run,
                                                          const Logger& taskLog) const {
  agentEnvHost host = agentEnvHost::From(deps_.env);
  if (runnerHooks_.dwsPath) host.dwsPath = [find = runnerHooks_.dwsPath](const Env&) { return find(); };
  envMap out = buildAgentEnv(task, provider, cfg_, agentName, traceRunID, slot, env, taskLog, host);
  applyAgentRunEnv(out, run);
  // The port actually bound wins over the configured one; the secret lets the
  // agent's own tavix commands reach the routes that change state.
  for (auto& [k, v] : deps_.services->controlEnvForAgents()) out[k] = v;
  const envMap none;
  const envMap& custom = task.Agent ? task.Agent->CustomEnv : none;
  std::vector<std::string> keys = customEnvKeys(custom);
  taskLog.Info("agent spawn env prepared", {{"task_auth_token_type", taskAuthTokenType(task)},
                                            {"custom_env_key_count", static_cast<std::int64_t>(keys.size())},
                                            {"custom_env_keys", JoinStrings(keys, ",")}});
  return out;
}

std::vector<std::string> TaskRunner::agentEnvUnset() const { return inheritedCredentialEnvNames(deps_.env); }

}  // namespace tavix::daemon
