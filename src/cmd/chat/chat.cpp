/*
 * Attaches the history and thread verbs, each with its default run.
 */
#include "cmd/chat/chat.h"

#include "cmd/chat/read.h"

namespace tavix::cmd {

void addChatCommands(cmdkit::Command& chat) {
  chat.AddCommand(newChatHistoryCmd());
  chat.AddCommand(newChatThreadCmd());
}

}  // namespace tavix::cmd
