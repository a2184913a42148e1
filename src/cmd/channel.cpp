/*
 * Assembles the channel subcommands as a tree of leaves and leaves the requests to run functions
 * in cli. addChannelCommands starts it: the constructors create a leaf, declare its flags and
 * return it, and the parent group takes it over. No flag is read at that stage. Once a command
 * runs, its lambda looks the flags up by name, fills an options record and returns the run
 * function's Error as the command's result. A flag name therefore appears both in the lambda and
 * in the declaration, and the two must agree.
 */
#include "cmd/channel.h"

#include <string>
#include <vector>

#include "cli/channel_manage.h"
#include "cli/channel_pin.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

constexpr const char* kFullIDHelp = "Show full UUIDs in table output";

std::unique_ptr<Command> newChannelListCmd() {
  auto c = leaf("list", "List channels visible to you", -1, [](Command& c, const Args&) {
    // The record is filled by position and its last two members are both bools: swapping full-id
    // and archived would still compile, yet exchange their meaning.
    cli::ChannelListOptions o{c.GetString("output"), c.GetBool("full-id"), c.GetBool("archived")};
    return cli::runChannelList(commandEnv(c), o);
  });
  c->Flags().String("output", "table", kOutputHelp);
  c->Flags().Bool("full-id", false, kFullIDHelp);
  c->Flags().Bool("archived", false, "List archived channels only");
  return c;
}

std::unique_ptr<Command> newChannelCreateCmd() {
  auto c = leaf("create", "Create a new channel", -1, [](Command& c, const Args&) {
    cli::ChannelCreateOptions o;
    o.Name = c.GetString("name");
    // An omitted slug and an empty one mean different things (generated from the name, or stored
    // as NULL), so givenString takes the place of GetString, whose plain string would be "" in
    // both cases.
    o.Slug = givenString(c, "slug");
    o.Description = c.GetString("description");
    o.AccessMode = c.GetString("access-mode");
    return cli::runChannelCreate(commandEnv(c), o);
  });
  auto& f = c->Flags();
  f.String("name", "", "Channel name (required)");
  f.String("slug", "",
           "Optional channel slug. Empty string stores NULL (UUID URL). Omitted → server auto-generates from --name");
  f.String("description", "", "Channel description");
  f.String("access-mode", "open", "Access mode: open or invite");
  f.String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newChannelUpdateCmd() {
  auto c = leaf("update <channel-id>", "Update a channel", 1, [](Command& c, const Args& args) {
    cli::ChannelUpdateOptions o;
    // args[0] is read unchecked, so the argument count of 1 passed to leaf has to stay in step
    // with the <channel-id> in the usage text.
    o.ChannelID = args[0];
    o.AccessMode = c.GetString("access-mode");
    o.Name = c.GetString("name");
    o.Slug = givenString(c, "slug");
    o.Description = c.GetString("description");
    return cli::runChannelUpdate(commandEnv(c), o);
  });
  auto& f = c->Flags();
  f.String("access-mode", "", "Access mode: open or invite");
  f.String("name", "", "Channel name");
  f.String("slug", "", "Channel slug. Empty string clears to NULL (UUID URL)");
  f.String("description", "", "Channel description");
  f.String("output", "json", "Output format: json");
  return c;
}

// One builder serves both directions. The bool is captured by value because the lambda outlives
// this call, and it picks the usage text, the summary and the run function, so a change to one
// direction must touch all three.
std::unique_ptr<Command> newChannelArchiveCmd(bool archive) {
  auto c = leaf(archive ? "archive <channel-id>" : "unarchive <channel-id>",
                archive ? "Archive a channel (soft; history retained)" : "Restore an archived channel", 1,
                [archive](Command& c, const Args& args) {
                  cli::ChannelTargetOptions o;
                  o.ChannelID = args[0];
                  return archive ? cli::runChannelArchive(commandEnv(c), o)
                                 : cli::runChannelUnarchive(commandEnv(c), o);
                });
  c->Flags().String("output", "json", "Output format: json");
  return c;
}

std::unique_ptr<Command> newChannelMemberCmd() {
  auto group = std::make_unique<Command>("member", "Manage channel members");

  group->AddCommand(channelReadLeaf("list <channel-id>", "List members of a channel", cli::runChannelMemberList));

  auto add = leaf("add <channel-id>", "Add a member to a channel", 1, [](Command& c, const Args& args) {
    cli::ChannelMemberOptions o{args[0], c.GetString("user-id"), c.GetString("role")};
    return cli::runChannelMemberAdd(commandEnv(c), o);
  });
  add->Flags().String("user-id", "", "User ID to add (required)");
  add->Flags().String("role", "member", "Role: owner or member");
  add->Flags().String("output", "json", "Output format");
  // Flags are declared before this step: the move leaves add empty, and using it afterwards would
  // dereference a null pointer.
  group->AddCommand(std::move(add));

  auto remove = leaf("remove <channel-id>", "Remove a member from a channel", 1, [](Command& c, const Args& args) {
    // Removal declares no role flag, so the role slot of the shared record gets an empty string
    // instead of a lookup.
    cli::ChannelMemberOptions o{args[0], c.GetString("user-id"), ""};
    return cli::runChannelMemberRemove(commandEnv(c), o);
  });
  remove->Flags().String("user-id", "", "User ID to remove (required)");
  remove->Flags().String("output", "json", "Output format");
  group->AddCommand(std::move(remove));
  return group;
}

void addChannelPinCommands(Command& channel) {
  auto pin = leaf("pin <id|slug>", "Pin a channel to the sidebar for the current user", 1,
                  [](Command& c, const Args& args) {
                    cli::ChannelPinOptions o{args[0], c.GetString("output"), false};
                    return cli::runChannelPin(commandEnv(c), o);
                  });
  pin->Flags().String("output", "json", kOutputHelp);
  channel.AddCommand(std::move(pin));

  channel.AddCommand(leaf("unpin <id|slug>", "Unpin a channel from the sidebar for the current user", 1,
                          [](Command& c, const Args& args) {
                            cli::ChannelPinOptions o{args[0], "", false};
                            return cli::runChannelUnpin(commandEnv(c), o);
                          }));

  auto pins = leaf("pins", "List the channels the current user has pinned", -1, [](Command& c, const Args&) {
    // This listing names no channel, so the target slot is empty; pin and unpin fill that slot and
    // pass false for full-id instead.
    cli::ChannelPinOptions o{"", c.GetString("output"), c.GetBool("full-id")};
    return cli::runChannelPins(commandEnv(c), o);
  });
  pins->Flags().String("output", "table", kOutputHelp);
  pins->Flags().Bool("full-id", false, "Show the full channel UUID alongside the slug");
  channel.AddCommand(std::move(pins));
}

}  // namespace

// The run function arrives as a plain pointer and is copied into the lambda, which is called after
// this function has returned. A lambda with captures cannot be passed here, since it does not
// convert to a function pointer.
std::unique_ptr<Command> channelReadLeaf(const char* use, const char* shortDesc,
                                         Error (*run)(const cli::CommandEnv&, const cli::ChannelReadOptions&)) {
  auto c = leaf(use, shortDesc, 1, [run](Command& c, const Args& args) {
    cli::ChannelReadOptions o{args[0], c.GetString("output"), c.GetBool("full-id")};
    return run(commandEnv(c), o);
  });
  c->Flags().String("output", "table", kOutputHelp);
  c->Flags().Bool("full-id", false, kFullIDHelp);
  return c;
}

void addChannelCommands(Command& channel) {
  channel.AddCommand(newChannelListCmd());
  channel.AddCommand(newChannelCreateCmd());
  channel.AddCommand(newChannelUpdateCmd());
  channel.AddCommand(newChannelArchiveCmd(true));
  channel.AddCommand(newChannelArchiveCmd(false));
  channel.AddCommand(newChannelMemberCmd());
  addChannelMessageCommands(channel);
  addChannelPinCommands(channel);
}

}  // namespace tavix::cmd
