// `tavix wiki`: the workspace's wiki pages. The tree only; the work is
// cli/wiki_pages.h's.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, get, create, update and delete, added to the `wiki` group of the root.
void addWikiCommands(cmdkit::Command& wiki);

}  // namespace tavix::cmd
