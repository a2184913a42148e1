// `tavix chat`: an agent of a chat task reads the conversation it runs for; the verbs,
// with their options, flags and runs, are read.h's.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// history and thread, added to the `chat` group of the root.
void addChatCommands(cmdkit::Command& chat);

}  // namespace tavix::cmd
