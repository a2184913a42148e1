// What the verbs of the command groups share to build themselves: the leaf-command
// builder, its variant that insists on flags, and the common flag texts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmdkit/command.h"

namespace tavix::cmd {

inline constexpr const char* kOutputHelp = "Output format: table or json";
inline constexpr const char* kFullIDHelp = "Show full UUIDs in table output";

// A command with its use line, short help, an exact argument count (-1: any) and
// its action.
std::unique_ptr<cmdkit::Command> leaf(const char* use, const char* shortDesc, int exactCount,
                                      cmdkit::Action action);

// A leaf whose action runs only when every flag of `required` was given; otherwise
// the run fails naming each missing one: required flag(s) "a", "b" not set.
std::unique_ptr<cmdkit::Command> requiredLeaf(const char* use, const char* shortDesc,
                                              int exactCount, std::vector<std::string> required,
                                              cmdkit::Action action);

}  // namespace tavix::cmd
