/*
 * Attaches the five page verbs to the given command, each built with its default run function.
 */
#include "cmd/wiki/wiki.h"

#include "cmd/wiki/pages.h"

namespace tavix::cmd {

void addWikiCommands(cmdkit::Command& wiki) {
  wiki.AddCommand(newWikiListCmd());
  wiki.AddCommand(newWikiGetCmd());
  wiki.AddCommand(newWikiCreateCmd());
  wiki.AddCommand(newWikiUpdateCmd());
  wiki.AddCommand(newWikiDeleteCmd());
}

}  // namespace tavix::cmd
