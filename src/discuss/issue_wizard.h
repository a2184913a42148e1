// The Issue wizard's screens over the form engine: the two error screens, the
// twelve-group edit form drawn in the inline region, and the same questions as
// plain prompts for terminals that cannot draw (TERM=dumb, output not a terminal).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "discuss/issue_form.h"
#include "tui/form.h"
#include "tui/writer.h"

namespace tavix::discuss {

// Raw bytes of the user's keys: empty when nothing came in time, nullopt at the end.
using localDiscussionWizardInput = std::function<std::optional<std::string>()>;

// One screen; answers an action ("create", "edit", "continue", "retry_load",
// "cancel_native"). A user abort is an action, never an error.
Result<std::string> runLocalDiscussionIssueForm(localDiscussionIssueForm* form, const localDiscussionWizardInput& in,
                                                tui::Writer* out, bool accessible);

// Lines out of raw key bytes for the plain prompts, echoed to `echo` (the terminal is
// raw, so nothing else shows what is typed).
std::function<std::optional<std::string>()> localDiscussionLineReader(localDiscussionWizardInput in, tui::Writer* echo);

}  // namespace tavix::discuss
