// `channel message ...`, `channel thread ...` and `channel context`. The context read
// record is written in the daemon's own marker format, since the daemon's checkout
// route is its reader.
#include <string>
#include <vector>

#include "cli/channel_context.h"
#include "cli/channel_message.h"
#include "cmd/channel.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"
#include "protocol/channel_context_marker.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// Turns the read that the context command reports into the daemon's marker, field by field, and
// returns the write's own error. Its signature fits ChannelContextOptions::Record, to which it is
// assigned below. The two structs meet only here in this code, so a field added to both has to be
// copied here too, or the marker goes out with that field's default.
Error recordChannelContextRead(const std::string& workDir, const cli::ChannelContextRead& read) {
  protocol::ChannelContextReadMarker m;
  m.TaskID = read.TaskID;
  m.WorkspaceID = read.WorkspaceID;
  m.ChannelID = read.ChannelID;
  m.TriggerMessageID = read.TriggerMessageID;
  m.ReadMessageID = read.ReadMessageID;
  m.ThreadRootMessageID = read.ThreadRootMessageID;
  m.IncludeReplies = read.IncludeReplies;
  m.Recent = read.Recent;
  return protocol::WriteChannelContextReadMarker(workDir, m);
}

// send and reply: one set of flags, the nouns of their help texts apart.
std::unique_ptr<Command> newMessageWriteCmd(bool reply) {
  // The number after the help text is the count of ids in the use line, 2 for reply and 1 for
  // send, and the handler indexes args on the strength of it. reply is captured by value because
  // the handler runs after this function has returned.
  auto c = leaf(reply ? "reply <channel-id> <message-id>" : "send <channel-id>",
                reply ? "Reply to a message (creates thread if needed)" : "Post a message into a channel",
                reply ? 2 : 1, [reply](Command& c, const Args& args) {
                  cli::ChannelMessageOptions o;
                  o.ChannelID = args[0];
                  // send has a single id, so args[1] is there only for reply; otherwise MessageID
                  // keeps its default.
                  if (reply) o.MessageID = args[1];
                  // The content sources travel on side by side; this handler neither picks one nor
                  // compares them.
                  o.Content.inlineText = c.GetString("content");
                  o.Content.fromStdin = c.GetBool("content-stdin");
                  o.Content.file = c.GetString("content-file");
                  o.AllowExternalFile = c.GetBool("allow-external-file");
                  o.Attachments = c.GetStrings("attachment");
                  o.Final = c.GetBool("final");
                  // Only a message with attachments passes true here. The callback holds o by
                  // reference, so it has to run before the handler returns, as o lives in the
                  // handler's frame.
                  return interruptibleIf(!o.Attachments.empty(), c, [&](const cli::CommandEnv& env) {
                    return reply ? cli::runChannelMessageReply(env, o) : cli::runChannelMessageSend(env, o);
                  });
                });
  // One noun opens a help sentence and the other stands inside it, as in "Reply content" and "Read
  // reply content".
  const std::string noun = reply ? "Reply" : "Message";
  const std::string lower = reply ? "reply" : "message";
  auto& f = c->Flags();
  f.String("content", "",
           noun + " content (decodes \\n, \\r, \\t, \\\\; pipe via --content-stdin for multi-line bodies or to "
                  "preserve literal backslashes)");
  f.Bool("content-stdin", false, "Read " + lower + " content from stdin (preserves multi-line content verbatim)");
  f.String("content-file", "",
           "Read " + lower +
               " content from a UTF-8 file (preserves multi-line content verbatim; use this on Windows when stdin "
               "piping mangles non-ASCII bytes). The path must be inside the current working directory unless "
               "--allow-external-file is set.");
  f.Bool("allow-external-file", false,
         "Allow --content-file to read a path outside the current working directory. Off by default so a stale "
         "file from another run/environment can't be picked up (PEL-4252).");
  // A list flag that starts empty; the handler tests that emptiness to choose how it runs.
  f.StringSlice("attachment", {},
                "Attach a local file to the " + lower +
                    " (repeatable; paths must be inside the working directory unless --allow-external-file is set)");
  f.Bool("final", false, "Mark this as the final agent delivery and complete the current channel task");
  f.String("output", "json", kOutputHelp);
  return c;
}

// list comes from the shared listing leaf, whose output defaults to table, whereas send and reply
// register json as theirs.
std::unique_ptr<Command> newChannelMessageCmd() {
  auto group = std::make_unique<Command>("message", "Work with channel messages");
  group->AddCommand(
      channelReadLeaf("list <channel-id>", "List top-level messages in a channel", cli::runChannelMessageList));
  // The argument picks the verb: false builds send, true builds reply.
  group->AddCommand(newMessageWriteCmd(false));
  group->AddCommand(newMessageWriteCmd(true));
  return group;
}

std::unique_ptr<Command> newChannelThreadCmd() {
  auto group = std::make_unique<Command>("thread", "Work with channel threads (legacy)");
  group->AddCommand(channelReadLeaf("list <channel-id>", "List threads in a channel", cli::runChannelThreadList));

  auto create = leaf("create <channel-id>", "Open a new thread (optionally with an opening message)", 1,
                     [](Command& c, const Args& args) {
                       // Filled by position: channel id, title, opening message, which must follow
                       // the order of the struct's members. Title and content are both read as
                       // strings, so swapping them would still compile.
                       cli::ChannelThreadCreateOptions o{args[0], c.GetString("title"), c.GetString("content")};
                       return cli::runChannelThreadCreate(commandEnv(c), o);
                     });
  // The flags are added before the move below, which leaves create empty. Without them the handler
  // passes an empty title and content.
  create->Flags().String("title", "", "Thread title");
  create->Flags().String("content", "", "Opening message content");
  create->Flags().String("output", "json", kOutputHelp);
  group->AddCommand(std::move(create));
  return group;
}

std::unique_ptr<Command> newChannelContextCmd() {
  auto c = leaf("context <channel-id>", "Get channel context (info, members, recent messages) for agents", 1,
                [](Command& c, const Args& args) {
                  cli::ChannelContextOptions o;
                  o.ChannelID = args[0];
                  o.Recent = c.GetInt("recent");
                  o.Message = c.GetString("message");
                  o.IncludeReplies = c.GetBool("include-replies");
                  // The marker writer is handed over as a function along with the request, so the
                  // daemon's format stays on this side of the call.
                  o.Record = recordChannelContextRead;
                  return cli::runChannelContext(commandEnv(c), o);
                });
  auto& f = c->Flags();
  f.Int("recent", 20, "Number of recent messages to include");
  f.String("message", "", "Trigger message ID to include");
  f.Bool("include-replies", false, "Include replies around the trigger message");
  f.String("output", "json", "Output format");
  return c;
}

}  // namespace

// Each group is complete with its subcommands and flags before it is moved into channel, which
// then owns it.
void addChannelMessageCommands(Command& channel) {
  channel.AddCommand(newChannelMessageCmd());
  channel.AddCommand(newChannelThreadCmd());
  channel.AddCommand(newChannelContextCmd());
}

}  // namespace tavix::cmd
