/*
 * Reads a chat over HTTP and prints it as JSON or as a table. Each verb binds its flags to an
 * options struct shared with its handler, which calls the test's runF or the real run. Both runs
 * go through fetchChatRead for the answer and renderChatRead for the output, and differ in the
 * route, the thread id and the columns.
 */
#include "cmd/chat/read.h"

#include <map>
#include <ostream>
#include <vector>

#include "cmd/channel/shared.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"

#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// Opens a request scope, builds the query from the options that are set and returns the parsed
// answer. A failure to open the scope is returned as it is; a failed request or an answer of the
// wrong shape is wrapped as "read chat".
Result<Json> fetchChatRead(const CommandEnv& env, const char* route, const ChatReadOptions& opts,
                           const std::string& threadID) {
  auto scope = RequestScope::Open(env);
  if (!scope) return Fail(scope.error());
  std::map<std::string, std::string> params;
  if (!threadID.empty()) params["id"] = threadID;
  // Zero, the flag's default, and negative limits are left out of the query, so the server applies
  // its own. With a limit of 20 and a cursor "abc" the map holds before=abc and limit=20.
  if (opts.Limit > 0) params["limit"] = std::to_string(opts.Limit);
  if (!opts.Before.empty()) params["before"] = opts.Before;
  std::string path = route;
  if (std::string q = formQuery(params); !q.empty()) path += "?" + q;
  Json answer;
  Error err = scope->client().GetJSON(scope->ctx(), path, &answer);
  // A null answer passes as an empty record. Any other value that is not an object, such as an
  // array, becomes an error here, before the renderer looks up members in it.
  if (!err && !answer.is_object() && !answer.is_null()) {
    err = Errorf("json: cannot unmarshal {} into a chat record", answer.type_name());
  }
  if (err) return Fail(Wrap(err, "read chat"));
  return answer;
}

// A reply count other than zero, cut toward zero; empty otherwise.
std::string repliesCell(const Json& message) {
  auto it = message.find("reply_count");
  // Zero is tested on the number itself, before truncation: 0 gives an empty cell and 3.7 gives
  // "3".
  if (it == message.end() || !it->is_number() || it->get<double>() == 0) return "";
  return truncatedCount(message, "reply_count", "");
}

Error renderChatRead(const CommandEnv& env, const ChatReadOptions& opts, const Json& answer, bool overview) {
  // Every form other than table ends here and prints the whole answer, a note included.
  if (!outputIs(opts.Output, "table")) return PrintJSON(env.Out(), answer);
  // In table form a note from the server takes the place of the table, and messages are not looked
  // at.
  if (std::string note = strVal(answer, "note"); !note.empty()) {
    env.Out() << note << "\n";
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  // Without a messages array the rows stay empty and the table call below still runs.
  if (const Json* messages = arrayField(answer, "messages")) {
    for (const Json& m : *messages) {
      // An element that is not an object has no members to show and is skipped, so it does not
      // spoil the rest of the listing.
      if (!m.is_object()) continue;
      if (overview) {
        // The cells must keep the order and number of the headings passed to PrintTable below: six
        // for the overview, four for a thread.
        rows.push_back({strVal(m, "ts"), strVal(m, "role"), strVal(m, "author"), strVal(m, "thread_id"),
                        repliesCell(m), strVal(m, "text")});
      } else {
        rows.push_back({strVal(m, "ts"), strVal(m, "role"), strVal(m, "author"), strVal(m, "text")});
      }
    }
  }
  if (overview) {
    PrintTable(env.Out(), {"TS", "ROLE", "AUTHOR", "THREAD_ID", "REPLIES", "TEXT"}, rows);
  } else {
    PrintTable(env.Out(), {"TS", "ROLE", "AUTHOR", "TEXT"}, rows);
  }
  return {};
}

}  // namespace

// Passes an empty thread id, so a ThreadID in the options has no effect on the overview.
Error runChatHistory(const CommandEnv& env, const ChatReadOptions& opts) {
  auto answer = fetchChatRead(env, "/api/chat/history", opts, "");
  if (!answer) return answer.error();
  return renderChatRead(env, opts, *answer, true);
}

Error runChatThread(const CommandEnv& env, const ChatReadOptions& opts) {
  // An empty ThreadID leaves id out of the query, and the server then settles which thread is
  // meant.
  auto answer = fetchChatRead(env, "/api/chat/thread", opts, opts.ThreadID);
  if (!answer) return answer.error();
  return renderChatRead(env, opts, *answer, false);
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

namespace {

// The flags write straight into o, so it must live as long as the command can parse.
void bindChatReadFlags(Command& c, ChatReadOptions& o) {
  auto& f = c.Flags();
  f.Int(&o.Limit, "limit", 0, "Maximum number of messages to return (the server clamps the range)");
  f.String(&o.Before, "before", "", "Opaque cursor (a next_cursor from a prior page) to read older messages");
  f.OutputForm(&o.Output, "json", kOutputHelp);
}

}  // namespace

std::unique_ptr<Command> newChatHistoryCmd(cmdkit::RunFunc<ChatReadOptions> runF) {
  // The handler's copy of this pointer keeps the options alive after the function returns; the
  // flags bound below hold only plain pointers into them.
  auto o = std::make_shared<ChatReadOptions>();
  auto history = leaf("history", "Overview of the channel this conversation is in (messages + thread list)", -1,
                      [o, runF](Command& c, const Args&) {
                        return runF ? runF(*o) : runChatHistory(commandEnv(c), *o);
                      });
  history->args = cmdkit::NoArgs();
  history->longDesc =
      "Show the overview of the chat channel (for example Slack) that this conversation is in: the recent\n"
      "top-level messages and, for each thread, its thread_id, reply_count and latest_reply.\n\n"
      "It does NOT expand thread contents — it is the table of contents. To read one thread, take a\n"
      "thread_id from it and run \"tavix chat thread <thread_id>\".\n\n"
      "It is the same command whichever channel the conversation came from, and it reads only the\n"
      "conversation that you are currently running for, never another conversation or channel.";
  bindChatReadFlags(*history, *o);
  return history;
}

std::unique_ptr<Command> newChatThreadCmd(cmdkit::RunFunc<ChatReadOptions> runF) {
  auto o = std::make_shared<ChatReadOptions>();
  auto thread = leaf("thread [id]", "Read one thread's messages (the current thread, or a specific id)", -1,
                     [o, runF](Command& c, const Args& args) {
                       // The id is the one option that no flag fills, so it is stored before
                       // either run sees the options.
                       if (!args.empty()) o->ThreadID = args[0];
                       return runF ? runF(*o) : runChatThread(commandEnv(c), *o);
                     });
  thread->args = cmdkit::MaximumNArgs(1);
  thread->longDesc =
      "Read the messages of a single thread.\n\n"
      "With no id it reads the thread you are currently in (the one in which you were mentioned).\n"
      "With an id, a thread_id from \"tavix chat history\", it reads that thread. Either way the thread\n"
      "lies within your own channel.";
  bindChatReadFlags(*thread, *o);
  return thread;
}

}  // namespace tavix::cmd
