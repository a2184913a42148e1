// Confirmation prompts: asked only of someone at a terminal. A script that pipes into
// a command, or runs it without input, gets a failure that names the flag which
// confirms in advance, never a question it cannot see and a silent "no".
#pragma once

#include <string_view>

#include "base/error.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// No error when standard input is a terminal. Otherwise "<action> needs a confirmation,
// but standard input is not a terminal; re-run with <yesFlag> to confirm".
Error requireTerminalForConfirmation(const cmdkit::IOStreams& io, std::string_view action,
                                     std::string_view yesFlag);

}  // namespace tavix::cmd
