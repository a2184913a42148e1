/*
 * Hangs the agent verbs on the command it is given, taking each from its own factory and passing
 * the result straight to AddCommand, so nothing is kept here.
 */
#include "cmd/agent/agent.h"

#include "cmd/agent/manage.h"
#include "cmd/agent/skills.h"

namespace tavix::cmd {

void addAgentCommands(cmdkit::Command& agent) {
  agent.AddCommand(newAgentListCmd());
  agent.AddCommand(newAgentGetCmd());
  agent.AddCommand(newAgentCreateCmd());
  agent.AddCommand(newAgentUpdateCmd());
  agent.AddCommand(newAgentArchiveCmd());
  agent.AddCommand(newAgentRestoreCmd());
  agent.AddCommand(newAgentTasksCmd());
  agent.AddCommand(newAgentAvatarCmd());
  agent.AddCommand(newAgentSkillsCmd());
  agent.AddCommand(newAgentEnvCmd());
}

}  // namespace tavix::cmd
