// The Issue wizard's screens over the form engine: the two error screens, the
// twelve-group edit form drawn in the inline region, and the same questions as
// plain prompts for terminals that cannot draw (TERM=dumb, keys that do not come from
// a terminal) and for output that is not a terminal, laid out there in 80 columns.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "discuss/issue_form.h"
#include "tui/form.h"
#include "tui/writer.h"

namespace tavix::discuss {

// The user's keys as the wizard reads them (the input reader's view).
struct localDiscussionWizardInput {
  // Raw bytes: waits at most `limit` when one is given, else as long as it takes;
  // empty when the limit passed, nullopt at the end.
  tui::formInput next;
  // Bytes read but not used, to be handed out again first; none: they are dropped.
  std::function<void(std::string)> unread;
};

// The width of the plain screens when the output is not a terminal.
inline constexpr int kLocalDiscussionPlainWidth = 80;

// One screen; answers an action ("create", "edit", "continue", "retry_load",
// "cancel_native"). A user abort is an action, never an error.
Result<std::string> runLocalDiscussionIssueForm(localDiscussionIssueForm* form, const localDiscussionWizardInput& in,
                                                tui::Writer* out, bool accessible);

// Lines out of raw key bytes for the plain prompts, echoed to `echo` (the terminal is
// raw, so nothing else shows what is typed). What follows a line goes back through
// `unread`.
std::function<std::optional<std::string>()> localDiscussionLineReader(localDiscussionWizardInput in, tui::Writer* echo);

}  // namespace tavix::discuss
