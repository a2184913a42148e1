// `tavix channel` and `tavix chat`: the command groups through which people and
// agents work with channels (human and agent discussion rooms) and through which an
// agent of a chat task reads its conversation. These files only build the trees;
// each action reads its flags into an options record and hands it to a run function
// of the cli component.
#pragma once

#include <memory>

#include "base/error.h"
#include "cli/channel_common.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// list, create, update, archive, unarchive, member, message, thread, context, pin,
// unpin and pins, added to the `channel` group of the root.
void addChannelCommands(cmdkit::Command& channel);
// The message, thread and context subcommands (channel_message.cpp).
void addChannelMessageCommands(cmdkit::Command& channel);
// A listing of one channel: `<use>` with its channel id, --output (table by default)
// and --full-id.
std::unique_ptr<cmdkit::Command> channelReadLeaf(const char* use, const char* shortDesc,
                                                 Error (*run)(const cli::CommandEnv&, const cli::ChannelReadOptions&));

}  // namespace tavix::cmd
