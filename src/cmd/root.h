// The root of the command tree and the process entry that runs it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmdkit/command.h"

namespace tavix::cmd {

// The whole tree, help installed.
std::unique_ptr<cmdkit::Command> NewRootCmd();

// Runs one command line (argv[0] included) and gives the exit status: prints the
// former-name warning, executes the tree, prints a failed command's error.
int Run(cmdkit::Invocation& inv, const std::vector<std::string>& argv);

}  // namespace tavix::cmd
