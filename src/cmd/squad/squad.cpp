/*
 * Attaches the squad verbs and the nested member group to the caller's command, leaving each
 * builder on its real run.
 */
#include "cmd/squad/squad.h"

#include "cmd/squad/manage.h"

namespace tavix::cmd {

void addSquadCommands(cmdkit::Command& squad) {
  squad.AddCommand(newSquadListCmd());
  squad.AddCommand(newSquadGetCmd());
  squad.AddCommand(newSquadCreateCmd());
  squad.AddCommand(newSquadUpdateCmd());
  squad.AddCommand(newSquadDeleteCmd());
  squad.AddCommand(newSquadMemberCmd());
  squad.AddCommand(newSquadActivityCmd());
}

}  // namespace tavix::cmd
