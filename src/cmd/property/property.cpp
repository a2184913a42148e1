/*
 * Hangs the definition verbs on the `property` command passed in; archive and unarchive share one
 * builder, told apart by its flag.
 */
#include "cmd/property/property.h"

#include "cmd/property/definition.h"

namespace tavix::cmd {

void addPropertyCommands(cmdkit::Command& property) {
  property.AddCommand(newPropertyListCmd());
  property.AddCommand(newPropertyGetCmd());
  property.AddCommand(newPropertyCreateCmd());
  property.AddCommand(newPropertyUpdateCmd());
  property.AddCommand(newPropertyArchiveCmd(true));
  property.AddCommand(newPropertyArchiveCmd(false));
}

}  // namespace tavix::cmd
