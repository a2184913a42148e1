// What the issue verbs share to declare their flags: the three sources of one text
// (--<name>, --<name>-stdin, --<name>-file) bound into its record, the description's
// flags of create and update, and the check for a choice of exactly one flag.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/issue_input.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// The description's three sources and the switch that lets them (and --attachment)
// reach outside the working directory; create and update differ only in wording.
void bindDescriptionFlags(cmdkit::FlagSet& f, cli::TextSource& description,
                          bool& allowExternalFile, const std::string& title,
                          const std::string& noun, const std::string& staleWhat);

// The command line refuses a run that names none or several of a set of alternatives.
Error exactlyOneOf(cmdkit::Command& c, const std::vector<std::string>& names);

}  // namespace tavix::cmd
