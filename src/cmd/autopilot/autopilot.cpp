/*
 * Attaches the autopilot and trigger verbs to the group handed in, passing each newly built
 * command straight on to AddCommand. The builders get no arguments here, so no substitute run
 * function is supplied.
 */
#include "cmd/autopilot/autopilot.h"

#include "cmd/autopilot/manage.h"
#include "cmd/autopilot/triggers.h"

namespace tavix::cmd {

void addAutopilotCommands(cmdkit::Command& autopilot) {
  autopilot.AddCommand(newAutopilotListCmd());
  autopilot.AddCommand(newAutopilotGetCmd());
  autopilot.AddCommand(newAutopilotCreateCmd());
  autopilot.AddCommand(newAutopilotUpdateCmd());
  autopilot.AddCommand(newAutopilotDeleteCmd());
  autopilot.AddCommand(newAutopilotTriggerCmd());
  autopilot.AddCommand(newAutopilotRunsCmd());
  autopilot.AddCommand(newTriggerAddCmd());
  autopilot.AddCommand(newTriggerUpdateCmd());
  autopilot.AddCommand(newTriggerDeleteCmd());
  autopilot.AddCommand(newTriggerRotateCmd());
}

}  // namespace tavix::cmd
