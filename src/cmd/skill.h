// `tavix skill`: the workspace's skills and their files. The actions read their flags
// into the option records of cli/skill_manage.h and cli/skill_import.h.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, get, create, update, delete, import, search and files, added to the `skill`
// group of the root.
void addSkillCommands(cmdkit::Command& skill);

}  // namespace tavix::cmd
