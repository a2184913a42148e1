// `tavix skill`: the workspace's skills and their files (manage.h) and the import of
// one from a URL or an archive (import.h), each verb's options, flags and run together.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, get, create, update, delete, import, search and files, added to the `skill`
// group of the root.
void addSkillCommands(cmdkit::Command& skill);

}  // namespace tavix::cmd
