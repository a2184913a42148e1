// The verb kit under the name the command groups outside src/cmd/<group>/ still include
// (new code includes cmd/verb.h), and `issue attachment`, which is built with the
// top-level attachment command in issue_attachment.cpp.
#pragma once

#include <memory>

#include "cmd/verb.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// `issue attachment list|remove|replace`.
std::unique_ptr<cmdkit::Command> newIssueAttachmentCmd();

}  // namespace tavix::cmd
