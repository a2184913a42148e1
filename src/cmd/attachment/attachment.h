// `tavix attachment`: files kept by the server, fetched by id (`download`) or
// attached to the reply of the current chat task (`upload`). The verbs, their options,
// flags and runs are in manage.h; `issue attachment` is built in cmd/issue/.
#pragma once

#include <memory>

#include "cmdkit/command.h"

namespace tavix::cmd {

std::unique_ptr<cmdkit::Command> newAttachmentCmd();

}  // namespace tavix::cmd
