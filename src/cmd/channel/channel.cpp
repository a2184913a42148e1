/*
 * Assembles the channel command group: each constructor returns a finished subcommand with its
 * flags and action bound, and the group passed in takes ownership of it.
 */
#include "cmd/channel/channel.h"

#include "cmd/channel/context.h"
#include "cmd/channel/manage.h"
#include "cmd/channel/message.h"
#include "cmd/channel/pin.h"

namespace tavix::cmd {

void addChannelCommands(cmdkit::Command& channel) {
  channel.AddCommand(newChannelListCmd());
  channel.AddCommand(newChannelCreateCmd());
  channel.AddCommand(newChannelUpdateCmd());
  // One constructor yields both directions: true builds archive, false unarchive.
  channel.AddCommand(newChannelArchiveCmd(true));
  channel.AddCommand(newChannelArchiveCmd(false));
  channel.AddCommand(newChannelMemberCmd());
  channel.AddCommand(newChannelMessageCmd());
  channel.AddCommand(newChannelThreadCmd());
  channel.AddCommand(newChannelContextCmd());
  channel.AddCommand(newChannelPinCmd());
  channel.AddCommand(newChannelUnpinCmd());
  channel.AddCommand(newChannelPinsCmd());
}

}  // namespace tavix::cmd
