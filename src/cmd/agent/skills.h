// `agent skills list|set|add|remove` (which of the workspace's skills an agent has)
// and `agent env get|set` (the agent's custom environment, which holds secrets).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmdkit/command.h"
#include "base/error.h"
#include "cli/command_env.h"
#include "cmd/agent/input.h"

namespace tavix::cmd {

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

Error runAgentSkillsList(const cli::CommandEnv& env, const AgentSkillsOptions& opts);
Error runAgentSkillsSet(const cli::CommandEnv& env, const AgentSkillsOptions& opts);
Error runAgentSkillsAdd(const cli::CommandEnv& env, const AgentSkillsOptions& opts);
Error runAgentSkillsRemove(const cli::CommandEnv& env, const AgentSkillsOptions& opts);
Error runAgentEnvGet(const cli::CommandEnv& env, const AgentEnvOptions& opts);
Error runAgentEnvSet(const cli::CommandEnv& env, const AgentEnvOptions& opts);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newAgentSkillsListCmd(cmdkit::RunFunc<AgentSkillsOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAgentSkillsSetCmd(cmdkit::RunFunc<AgentSkillsOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAgentSkillsAddCmd(cmdkit::RunFunc<AgentSkillsOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAgentSkillsRemoveCmd(
    cmdkit::RunFunc<AgentSkillsOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAgentEnvGetCmd(cmdkit::RunFunc<AgentEnvOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAgentEnvSetCmd(cmdkit::RunFunc<AgentEnvOptions> runF = {});
// The `skills` and `env` subgroups with their verbs.
std::unique_ptr<cmdkit::Command> newAgentSkillsCmd();
std::unique_ptr<cmdkit::Command> newAgentEnvCmd();

}  // namespace tavix::cmd
