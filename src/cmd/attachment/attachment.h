// `tavix attachment`: files kept by the server, fetched by id (`download`) or
// attached to the reply of the current chat task (`upload`); and `issue attachment`,
// the attachments of one issue. The verbs, their options, flags and runs are in
// manage.h.
#pragma once

#include <memory>

#include "cmdkit/command.h"

namespace tavix::cmd {

std::unique_ptr<cmdkit::Command> newAttachmentCmd();
// `issue attachment list|remove|replace`.
std::unique_ptr<cmdkit::Command> newIssueAttachmentCmd();

}  // namespace tavix::cmd
