// Shell completion: the `completion` command that prints a script for bash, zsh or
// fish, and the hidden `__complete` command those scripts call.
#pragma once

#include <memory>

#include "cmdkit/command.h"

namespace tavix::cmdkit {

std::unique_ptr<Command> newCompletionCmd(const std::string& program, bool hidden);
std::unique_ptr<Command> newCompleteCmd();

}  // namespace tavix::cmdkit
