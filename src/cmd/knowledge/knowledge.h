// `tavix knowledge`: its one verb, search (search.h), with options, flags and run together.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// `search`, added to the `knowledge` group of the root.
void addKnowledgeCommands(cmdkit::Command& knowledge);

}  // namespace tavix::cmd
