/*
 * Builds the history and thread verbs on flags that are looked up by name. addChatReadFlags
 * registers limit, before and output on each verb; when a verb runs, chatOptions reads the same
 * three names back into a fresh options struct, and the run function gets it with the command's
 * environment. The names in the two helpers must therefore stay in step.
 */
#include <string>
#include <vector>

#include "cli/chat_read.h"
#include "cmd/channel.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// Called inside the handlers, once the flags hold their parsed values. ThreadID is left at its
// default, since it comes from a positional argument and not from a flag.
cli::ChatReadOptions chatOptions(Command& c) {
  cli::ChatReadOptions o;
  o.Limit = c.GetInt("limit");
  o.Before = c.GetString("before");
  o.Output = c.GetString("output");
  return o;
}

void addChatReadFlags(Command& c) {
  auto& f = c.Flags();
  f.Int("limit", 0, "Maximum number of messages to return (the server clamps the range)");
  f.String("before", "", "Opaque cursor (a next_cursor from a prior page) to read older messages");
  f.String("output", "json", kOutputHelp);
}

}  // namespace

void addChatCommands(Command& chat) {
  auto history = leaf("history", "Overview of the channel this conversation is in (messages + thread list)", -1,
                      [](Command& c, const Args&) { return cli::runChatHistory(commandEnv(c), chatOptions(c)); });
  // leaf is given -1 and the rule for positional arguments is set here instead.
  history->args = cmdkit::NoArgs();
  history->longDesc =
      "Show the overview of the chat channel (for example Slack) that this conversation is in: the recent\n"
      "top-level messages and, for each thread, its thread_id, reply_count and latest_reply.\n\n"
      "It does NOT expand thread contents — it is the table of contents. To read one thread, take a\n"
      "thread_id from it and run \"tavix chat thread <thread_id>\".\n\n"
      "It is the same command whichever channel the conversation came from, and it reads only the\n"
      "conversation that you are currently running for, never another conversation or channel.";
  addChatReadFlags(*history);
  chat.AddCommand(std::move(history));

  auto thread = leaf("thread [id]", "Read one thread's messages (the current thread, or a specific id)", -1,
                     [](Command& c, const Args& args) {
                       cli::ChatReadOptions o = chatOptions(c);
                       // Without an id ThreadID stays as it was built, which stands for the
                       // current thread.
                       if (!args.empty()) o.ThreadID = args[0];
                       return cli::runChatThread(commandEnv(c), o);
                     });
  // At most one id, so the handler needs to look no further than args[0].
  thread->args = cmdkit::MaximumNArgs(1);
  thread->longDesc =
      "Read the messages of a single thread.\n\n"
      "With no id it reads the thread you are currently in (the one in which you were mentioned).\n"
      "With an id, a thread_id from \"tavix chat history\", it reads that thread. Either way the thread\n"
      "lies within your own channel.";
  addChatReadFlags(*thread);
  chat.AddCommand(std::move(thread));
}

}  // namespace tavix::cmd
