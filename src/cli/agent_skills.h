// `agent skills list|set|add|remove` (which of the workspace's skills an agent has)
// and `agent env get|set` (the agent's custom environment, which holds secrets).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/agent_input.h"
#include "cli/command_env.h"

namespace tavix::cli {

struct AgentSkillsOptions {
  std::string AgentID;
  // The --skill-ids values when the flag was given (even empty), else nullopt.
  std::optional<std::vector<std::string>> SkillIDs;
  std::string Output = "json";
};

struct AgentEnvOptions {
  std::string AgentID;
  SecretInput CustomEnv;  // set only
  std::string Output = "json";
};

// The values trimmed, blanks dropped; order and repeats kept.
std::vector<std::string> cleanSkillIDs(const std::vector<std::string>& values);

Error runAgentSkillsList(const CommandEnv& env, const AgentSkillsOptions& opts);
Error runAgentSkillsSet(const CommandEnv& env, const AgentSkillsOptions& opts);
Error runAgentSkillsAdd(const CommandEnv& env, const AgentSkillsOptions& opts);
Error runAgentSkillsRemove(const CommandEnv& env, const AgentSkillsOptions& opts);
Error runAgentEnvGet(const CommandEnv& env, const AgentEnvOptions& opts);
Error runAgentEnvSet(const CommandEnv& env, const AgentEnvOptions& opts);

}  // namespace tavix::cli
