// `tavix wiki`: the workspace's wiki pages; the verbs, with their options, flags and
// runs, are pages.h's.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, get, create, update and delete, added to the `wiki` group of the root.
void addWikiCommands(cmdkit::Command& wiki);

}  // namespace tavix::cmd
