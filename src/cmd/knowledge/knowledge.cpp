/*
 * Attaches the search verb, with its default run, to the knowledge group.
 */
#include "cmd/knowledge/knowledge.h"

#include "cmd/knowledge/search.h"

namespace tavix::cmd {

void addKnowledgeCommands(cmdkit::Command& knowledge) {
  knowledge.AddCommand(newKnowledgeSearchCmd());
}

}  // namespace tavix::cmd
