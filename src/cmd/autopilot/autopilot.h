// `tavix autopilot`: scheduled and triggered automations that hand work to an agent.
// The autopilots' verbs are manage.h's, their triggers' triggers.h's, each verb's
// options, flags and run together.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, get, create, update, delete, trigger, runs and the trigger-* commands, added
// to the `autopilot` group of the root.
void addAutopilotCommands(cmdkit::Command& autopilot);

}  // namespace tavix::cmd
