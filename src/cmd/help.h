// Help pages of the command tree and the program's own argument-count check.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// The error of a check that has already printed its own message: the entry prints
// nothing for it and exits with status 1.
const Error& errSilent();
// errSilent with another exit status: for a command that has printed why it failed
// (not signed in, an unreachable server) and must still tell a script so.
Error silentExit(int code);
// errSilent itself or silentExit's error: the entry prints nothing for either.
bool isSilent(const Error& err);

// Installs the help pages on the finished tree: the root page, the group page for
// commands with subcommands and the leaf page for the rest, plus the help groups.
void initHelp(cmdkit::Command& root);
// The pages of the built commands under `cmd`; applyTemplatesFrom gives `cmd` its own too.
void applyTemplates(cmdkit::Command& cmd);
void applyTemplatesFrom(cmdkit::Command& cmd);

// "  name:  summary" lines, aligned two columns after the longest name's colon.
std::string formatCommandList(const std::vector<const cmdkit::Command*>& commands);
std::vector<const cmdkit::Command*> commandsInGroup(
    const std::vector<const cmdkit::Command*>& commands, std::string_view groupID);

// Exactly n positional arguments, else the count message, a blank line and the
// command's help, and errSilent.
cmdkit::ArgsValidator exactArgs(int n);

// The first value that is non-empty after trimming, trimmed; empty when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

}  // namespace tavix::cmd
