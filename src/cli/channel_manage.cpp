/*
 * Carries out the commands on channels and their members. Options that need checking are checked
 * first, so a bad call fails before a scope is opened; then one request goes out through a
 * DeadlineScope, which supplies both client and context. Commands that change something print the
 * server's whole answer through sendAndPrint, except that removing a member prints a line of its
 * own, as its request hands back no answer. The two listings print JSON or build a table.
 */
#include "cli/channel_manage.h"

#include <map>
#include <ostream>
#include <vector>

#include "cli/byte_cut.h"
#include "cli/channel_common.h"
#include "cli/issue_deadline.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/request_scope.h"
#include "cli/path_segment.h"

namespace tavix::cli {
namespace {

// Sends one request under the channel deadline and prints the whole answer as JSON.
template <class Send>
Error sendAndPrint(const CommandEnv& env, const char* failure, Send send) {
  // Kept as a local so that the client and context handed to `send` stay usable for the whole
  // request. `send` is called before this returns, so the callers' lambdas may capture their body
  // and options by reference.
  auto scope = DeadlineScope::Open(env, kChannelRequestBudget);
  if (!scope) return scope.error();
  Json answer;
  if (Error err = send(scope->client(), scope->ctx(), &answer)) return Wrap(err, failure);
  return PrintJSON(env.Out(), answer);
}

// The last path element alone names the action. The body is an explicit object() because a
// default-constructed JSON value is null, not "{}".
Error postEmpty(const CommandEnv& env, const std::string& channelID, const char* action, const char* failure) {
  return sendAndPrint(env, failure, [&](const APIClient& c, const Context& ctx, Json* answer) {
    return c.PostJSON(ctx, channelRoute(channelID) + "/" + action, OrderedJson::object(), answer);
  });
}

}  // namespace

Error runChannelList(const CommandEnv& env, const ChannelListOptions& opts) {
  auto scope = DeadlineScope::Open(env, kChannelRequestBudget);
  if (!scope) return scope.error();
  std::map<std::string, std::string> params;
  // A parameter is added only when it has something to say; with none, the path goes out without a
  // "?".
  if (opts.Archived) params["archived"] = "true";
  if (!scope->client().WorkspaceID.empty()) params["workspace_id"] = scope->client().WorkspaceID;
  std::string path = "/api/channels";
  if (std::string q = formQuery(params); !q.empty()) path += "?" + q;
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), path, &answer)) return Wrap(err, "list channels");
  const Json* channels = arrayField(answer, "channels");
  // JSON output is the bare array, not the answer around it, and null when the answer has no such
  // array.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), channels ? *channels : Json(nullptr));
  std::vector<std::vector<std::string>> rows;
  if (channels) {
    for (const Json& ch : *channels) {
      if (!ch.is_object()) continue;
      rows.push_back({shortID(strVal(ch, "id"), opts.FullID), strVal(ch, "name"), strVal(ch, "access_mode"),
                      boolMark(ch, "is_member"), boolMark(ch, "has_unread"), boolMark(ch, "is_archived")});
    }
  }
  PrintTable(env.Out(), {"ID", "NAME", "ACCESS", "MEMBER", "UNREAD", "ARCHIVED"}, rows);
  return {};
}

Error runChannelCreate(const CommandEnv& env, const ChannelCreateOptions& opts) {
  if (opts.Name.empty()) return NewError("--name is required");
  // A brace list of pairs that each start with a string becomes a JSON object, not an array.
  OrderedJson body = {{"name", opts.Name}, {"access_mode", opts.AccessMode}};
  if (!opts.Description.empty()) body["description"] = opts.Description;
  // A slug that was given is sent even when empty, while an empty Description is left out.
  if (opts.Slug) body["slug"] = *opts.Slug;
  return sendAndPrint(env, "create channel", [&](const APIClient& c, const Context& ctx, Json* answer) {
    return c.PostJSON(ctx, "/api/channels", body, answer);
  });
}

Error runChannelUpdate(const CommandEnv& env, const ChannelUpdateOptions& opts) {
  // Gains only the fields that were given, so the request does not mention the others. It starts
  // as an object so that empty() below means "no field".
  OrderedJson body = OrderedJson::object();
  if (!opts.AccessMode.empty()) {
    if (opts.AccessMode != "open" && opts.AccessMode != "invite") {
      return NewError("--access-mode must be open or invite");
    }
    body["access_mode"] = opts.AccessMode;
  }
  if (!opts.Name.empty()) body["name"] = opts.Name;
  if (!opts.Description.empty()) body["description"] = opts.Description;
  if (opts.Slug) body["slug"] = *opts.Slug;
  // A slug given as an empty text counts as a field: the body is then {"slug": ""} and passes this
  // check.
  if (body.empty()) return NewError("provide at least one field to update");
  return sendAndPrint(env, "update channel", [&](const APIClient& c, const Context& ctx, Json* answer) {
    return c.PatchJSON(ctx, channelRoute(opts.ChannelID), body, answer);
  });
}

Error runChannelArchive(const CommandEnv& env, const ChannelTargetOptions& opts) {
  return postEmpty(env, opts.ChannelID, "archive", "archive channel");
}

Error runChannelUnarchive(const CommandEnv& env, const ChannelTargetOptions& opts) {
  return postEmpty(env, opts.ChannelID, "unarchive", "unarchive channel");
}

Error runChannelMemberList(const CommandEnv& env, const ChannelReadOptions& opts) {
  auto scope = DeadlineScope::Open(env, kChannelRequestBudget);
  if (!scope) return scope.error();
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), channelRoute(opts.ChannelID) + "/members", &answer)) {
    return Wrap(err, "list members");
  }
  // Unlike in runChannelList, JSON output here is the whole answer, not only its array.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  std::vector<std::vector<std::string>> rows;
  if (const Json* members = arrayField(answer, "members")) {
    for (const Json& m : *members) {
      if (!m.is_object()) continue;
      // Ten bytes keep the date of a time stamp: "2024-05-01T09:30:00Z" shows as "2024-05-01".
      rows.push_back({shortID(strVal(m, "user_id"), opts.FullID), strVal(m, "user_name"),
                      strVal(m, "role"), firstBytesWhole(strVal(m, "joined_at"), 10)});
    }
  }
  PrintTable(env.Out(), {"USER_ID", "NAME", "ROLE", "JOINED"}, rows);
  return {};
}

Error runChannelMemberAdd(const CommandEnv& env, const ChannelMemberOptions& opts) {
  if (opts.UserID.empty()) return NewError("--user-id is required");
  OrderedJson body = {{"user_id", opts.UserID}, {"role", opts.Role}};
  return sendAndPrint(env, "add member", [&](const APIClient& c, const Context& ctx, Json* answer) {
    return c.PostJSON(ctx, channelRoute(opts.ChannelID) + "/members", body, answer);
  });
}

Error runChannelMemberRemove(const CommandEnv& env, const ChannelMemberOptions& opts) {
  if (opts.UserID.empty()) return NewError("--user-id is required");
  auto scope = DeadlineScope::Open(env, kChannelRequestBudget);
  if (!scope) return scope.error();
  std::string path = channelRoute(opts.ChannelID) + "/members/" + pathSegment(opts.UserID);
  if (Error err = scope->client().DeleteJSON(scope->ctx(), path)) return Wrap(err, "remove member");
  // Reached only when the request succeeded. The ids appear as typed, not in the escaped form the
  // path uses.
  env.Out() << "Removed user " << opts.UserID << " from channel " << opts.ChannelID << "\n";
  return {};
}

}  // namespace tavix::cli
