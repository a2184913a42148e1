/*
 * Reads a chat task's conversation for both chat commands, which differ only in route, thread id
 * and table columns. fetchChatRead builds the query, sends it and refuses an answer that cannot be
 * a record; renderChatRead then prints the result as JSON, as a note or as a table.
 */
#include "cli/chat_read.h"

#include <map>
#include <ostream>
#include <vector>

#include "cli/channel_common.h"
#include "cli/output.h"
#include "cli/request_scope.h"

namespace tavix::cli {
namespace {

Result<Json> fetchChatRead(const CommandEnv& env, const char* route, const ChatReadOptions& opts,
                           const std::string& threadID) {
  auto scope = RequestScope::Open(env);
  if (!scope) return Fail(scope.error());
  // Unset options stay out of the query: an empty thread id or Before adds nothing, and neither
  // does a Limit of 0 or less.
  std::map<std::string, std::string> params;
  if (!threadID.empty()) params["id"] = threadID;
  if (opts.Limit > 0) params["limit"] = std::to_string(opts.Limit);
  if (!opts.Before.empty()) params["before"] = opts.Before;
  std::string path = route;
  if (std::string q = formQuery(params); !q.empty()) path += "?" + q;
  Json answer;
  Error err = scope->client().GetJSON(scope->ctx(), path, &answer);
  // An array or a plain value has no named members for renderChatRead to look up; null is let
  // through. The error is stored in `err` so that it gets the same "read chat" wrapping as a
  // failed request.
  if (!err && !answer.is_object() && !answer.is_null()) {
    err = Errorf("json: cannot unmarshal {} into a chat record", answer.type_name());
  }
  if (err) return Fail(Wrap(err, "read chat"));
  return answer;
}

// A reply count other than zero, cut toward zero; empty otherwise.
std::string repliesCell(const Json& message) {
  auto it = message.find("reply_count");
  // Zero has to be caught here because truncatedCount would write it as "0"; a count of 3 gives
  // "3".
  if (it == message.end() || !it->is_number() || it->get<double>() == 0) return "";
  return truncatedCount(message, "reply_count", "");
}

Error renderChatRead(const CommandEnv& env, const ChatReadOptions& opts, const Json& answer, bool overview) {
  // Only "table" gives a table; other values print JSON, the reverse of the channel listings.
  if (!outputIs(opts.Output, "table")) return PrintJSON(env.Out(), answer);
  // A note takes the place of the table, so messages in the same answer are not shown.
  if (std::string note = strVal(answer, "note"); !note.empty()) {
    env.Out() << note << "\n";
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  if (const Json* messages = arrayField(answer, "messages")) {
    for (const Json& m : *messages) {
      if (!m.is_object()) continue;
      if (overview) {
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

Error runChatHistory(const CommandEnv& env, const ChatReadOptions& opts) {
  auto answer = fetchChatRead(env, "/api/chat/history", opts, "");
  if (!answer) return answer.error();
  return renderChatRead(env, opts, *answer, true);
}

Error runChatThread(const CommandEnv& env, const ChatReadOptions& opts) {
  auto answer = fetchChatRead(env, "/api/chat/thread", opts, opts.ThreadID);
  if (!answer) return answer.error();
  return renderChatRead(env, opts, *answer, false);
}

}  // namespace tavix::cli
