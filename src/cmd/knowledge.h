// `tavix knowledge search`: the tree only; the work is cli/knowledge_search.h's.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// `search`, added to the `knowledge` group of the root.
void addKnowledgeCommands(cmdkit::Command& knowledge);

}  // namespace tavix::cmd
