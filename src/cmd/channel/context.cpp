/*
 * Fetches a channel's context from the server and, when the command runs inside a task of that
 * same channel, leaves a record of the read in the work directory. runChannelContext sends one
 * GET, asks taskRead whether a record is due, hands it to opts.Record and prints the JSON last.
 * The task's identity comes from environment variables and the channel read from the command line,
 * so taskRead is where the two are matched.
 */
#include "cmd/channel/context.h"

#include <map>
#include <optional>
#include <ostream>

#include "base/quote.h"
#include "base/strings.h"
#include "cmd/channel/shared.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/request_scope.h"
#include "cmd/deadline_scope.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"
#include "protocol/channel_context_marker.h"

namespace tavix::cmd {
using namespace cli;
namespace {

// The record of this read, or nothing when the command does not run inside a task of
// the channel it read. The channel is compared as an id (blanks and hex case aside):
// a record naming the task's channel after reading another one would let the
// daemon check out a repository on the strength of the wrong conversation.
std::optional<ChannelContextRead> taskRead(const CommandEnv& env, const ChannelContextOptions& opts) {
  ChannelContextRead r;
  r.TaskID = TrimSpace(env.env.Get("TAVIX_TASK_ID"));
  r.ChannelID = TrimSpace(env.env.Get("TAVIX_CHANNEL_ID"));
  if (r.TaskID.empty() || r.ChannelID.empty()) return std::nullopt;
  if (!EqualFold(TrimSpace(opts.ChannelID), r.ChannelID)) {
    // The note goes to Err so that the JSON on Out stays parseable; the context is still printed
    // afterwards.
    env.Err() << "Note: channel " << opts.ChannelID << " is not this task's channel " << r.ChannelID
              << "; the context read was not recorded.\n";
    return std::nullopt;
  }
  r.WorkspaceID = TrimSpace(env.env.Get("TAVIX_WORKSPACE_ID"));
  r.TriggerMessageID = TrimSpace(env.env.Get("TAVIX_CHANNEL_MESSAGE_ID"));
  r.ThreadRootMessageID = TrimSpace(env.env.Get("TAVIX_CHANNEL_THREAD_ROOT_ID"));
  // An explicit message wins, then the thread root, then the trigger. With root r1 and trigger t2
  // the record names r1; adding --message m3 makes it m3. With none of the three set the id stays
  // empty.
  if (!opts.Message.empty()) {
    r.ReadMessageID = TrimSpace(opts.Message);
  } else if (!r.ThreadRootMessageID.empty()) {
    r.ReadMessageID = r.ThreadRootMessageID;
  } else {
    r.ReadMessageID = r.TriggerMessageID;
  }
  r.IncludeReplies = opts.IncludeReplies;
  r.Recent = opts.Recent;
  return r;
}

}  // namespace

Error runChannelContext(const CommandEnv& env, const ChannelContextOptions& opts) {
  // A table asked for must not pass unnoticed as JSON.
  if (opts.Output != "json") {
    return WithExitCode(ExitValidation, Errorf("unsupported output format {} (channel context prints json only)",
                                               Quote(opts.Output)));
  }
  auto scope = DeadlineScope::Open(env, kChannelRequestBudget);
  if (!scope) return scope.error();
  std::map<std::string, std::string> params = {{"recent", std::to_string(opts.Recent)}};
  if (!opts.Message.empty()) params["message"] = opts.Message;
  if (opts.IncludeReplies) params["include-replies"] = "true";
  Json context;
  std::string path = channelRoute(opts.ChannelID) + "/context?" + formQuery(params);
  if (Error err = scope->client().GetJSON(scope->ctx(), path, &context)) return Wrap(err, "get context");

  // Recording follows a successful GET, so a failed fetch leaves no record, and precedes printing,
  // so a failed recording ends the command with no context shown. taskRead is called even when
  // Record is empty, which keeps its mismatch note.
  if (std::optional<ChannelContextRead> read = taskRead(env, opts); read && opts.Record) {
    if (env.workDir.empty()) return Wrap(NewError("unknown"), "get working directory for context marker");
    if (Error err = opts.Record(env.workDir, *read)) return Wrap(err, "record channel context read");
  }
  return PrintJSON(env.Out(), context);
}

Error recordChannelContextRead(const std::string& workDir, const ChannelContextRead& read) {
  // Fields are copied one by one: a member added to ChannelContextRead reaches the marker only if
  // it is copied here too.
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

std::unique_ptr<cmdkit::Command> newChannelContextCmd(cmdkit::RunFunc<ChannelContextOptions> runF) {
  // The flags below write through raw pointers into this object, and the action reads it after
  // this function has returned; the shared_ptr copy held by the lambda keeps it alive as long as
  // the action exists.
  auto o = std::make_shared<ChannelContextOptions>();
  o->Record = recordChannelContextRead;
  auto c = leaf("context <channel-id>", "Get channel context (info, members, recent messages) for agents", 1,
                [o, runF](cmdkit::Command& c, const std::vector<std::string>& args) {
                  o->ChannelID = args[0];
                  return runF ? runF(*o) : runChannelContext(commandEnv(c), *o);
                });
  auto& f = c->Flags();
  f.Int(&o->Recent, "recent", 20, "Number of recent messages to include");
  f.String(&o->Message, "message", "", "Trigger message ID to include");
  f.Bool(&o->IncludeReplies, "include-replies", false, "Include replies around the trigger message");
  f.OutputForm(&o->Output, "json", "Output format");
  return c;
}

}  // namespace tavix::cmd
