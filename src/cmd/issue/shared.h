// What the issue verbs share to declare their flags: the three sources of one text
// (--<name>, --<name>-stdin, --<name>-file) bound into its record, the description's
// flags of create and update, and the check for a choice of exactly one flag; and the
// closed value sets of issue fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/text_input.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// In the order messages list them.
const std::vector<std::string>& validIssueStatuses();
const std::vector<std::string>& validIssuePriorities();
const std::vector<std::string>& validIssueSortColumns();
// The sort columns other than "position".
const std::vector<std::string>& directionalIssueSortColumns();

// "invalid <field> "<value>"; valid values: a, b, c" unless `value` is one of
// `allowed` exactly.
Error validateIssueEnum(std::string_view field, std::string_view value,
                        const std::vector<std::string>& allowed);
Error validateIssueStatus(std::string_view value);
// A calendar day as YYYY-MM-DD (2024-02-29 is one, 2023-02-29 and "tomorrow" are not);
// refused with the exit status of an invalid request.
Error validateCalendarDay(std::string_view flag, std::string_view value);
Error validateIssuePriority(std::string_view value);

// The description's three sources and the switch that lets them (and --attachment)
// reach outside the working directory; create and update differ only in wording.
void bindDescriptionFlags(cmdkit::FlagSet& f, TextSource& description,
                          bool& allowExternalFile, const std::string& title,
                          const std::string& noun, const std::string& staleWhat);

// The command line refuses a run that names none or several of a set of alternatives.
Error exactlyOneOf(cmdkit::Command& c, const std::vector<std::string>& names);

}  // namespace tavix::cmd
