/*
 * Sends the channel and membership requests, prints their answers and builds the commands that
 * trigger them. A constructor binds flags straight to the members of a shared options object; when
 * the command runs, the lambda adds the channel id where there is one and passes the object to
 * runF if given, otherwise to the run function. Calls answered with one record share sendAndPrint,
 * while the two listings and the member removal open their own DeadlineScope because they shape
 * their output themselves. Option checks in the run functions come before the scope is opened, so
 * a rejected option costs no request.
 */
#include "cmd/channel/manage.h"

#include <map>
#include <ostream>
#include <vector>

#include "base/byte_cut.h"
#include "cmd/channel/shared.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cli/path_segment.h"
#include "cmd/deadline_scope.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;
namespace {

// Paired with kChannelKeys by position: ACCESS, third here, shows access_mode, third there. Adding
// a column means changing both lists at the same index.
const std::vector<std::string> kChannelHeaders = {"ID", "NAME", "ACCESS", "ARCHIVED"};
const std::vector<std::string> kChannelKeys = {"id", "name", "access_mode", "is_archived"};

// Sends one request under the channel deadline and prints the answer in the form asked
// for: whole as JSON, or a row of `headers` (the members `keys`).
template <class Send>
Error sendAndPrint(const CommandEnv& env, const char* failure, const std::string& output, Send send,
                   const std::vector<std::string>& headers = kChannelHeaders,
                   const std::vector<std::string>& keys = kChannelKeys) {
  auto scope = DeadlineScope::Open(env, kChannelRequestBudget);
  if (!scope) return scope.error();
  Json answer;
  // send is called once, while the scope is still open, so callers can capture their bodies and
  // options by reference. A failed request returns here, wrapped, and no record is printed.
  if (Error err = send(scope->client(), scope->ctx(), &answer)) return Wrap(err, failure);
  return printChannelRecord(env.Out(), output, answer, headers, keys);
}

// The action is the last segment of the route, so "archive" posts to the channel's route plus
// /archive. The body is an empty JSON object, as the path already names both the target and the
// action.
Error postEmpty(const CommandEnv& env, const std::string& channelID, const char* action, const char* failure,
                const std::string& output) {
  return sendAndPrint(env, failure, output, [&](const APIClient& c, const Context& ctx, Json* answer) {
    return c.PostJSON(ctx, channelRoute(channelID) + "/" + action, OrderedJson::object(), answer);
  });
}

}  // namespace

Error runChannelList(const CommandEnv& env, const ChannelListOptions& opts) {
  auto scope = DeadlineScope::Open(env, kChannelRequestBudget);
  if (!scope) return scope.error();
  std::map<std::string, std::string> params;
  if (opts.Archived) params["archived"] = "true";
  // Without a workspace on the client the parameter is left out rather than sent empty. With
  // archived set and workspace w1 the path becomes /api/channels?archived=true&workspace_id=w1;
  // with neither, no question mark is added.
  if (!scope->client().WorkspaceID.empty()) params["workspace_id"] = scope->client().WorkspaceID;
  std::string path = "/api/channels";
  if (std::string q = formQuery(params); !q.empty()) path += "?" + q;
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), path, &answer)) return Wrap(err, "list channels");
  const Json* channels = arrayField(answer, "channels");
  // JSON output is the bare array, not the object around it, and null when no array was found, so
  // a script can tell that from an empty list.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), channels ? *channels : Json(nullptr));
  std::vector<std::vector<std::string>> rows;
  if (channels) {
    for (const Json& ch : *channels) {
      // An entry that is no object is dropped. The cells of the others follow the six headers
      // given to PrintTable below by position.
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
  OrderedJson body = {{"name", opts.Name}, {"access_mode", opts.AccessMode}};
  if (!opts.Description.empty()) body["description"] = opts.Description;
  // A slug given as empty is sent as "", an omitted one is not sent at all; the flag's help
  // promises a different result for each.
  if (opts.Slug) body["slug"] = *opts.Slug;
  return sendAndPrint(env, "create channel", opts.Output, [&](const APIClient& c, const Context& ctx, Json* answer) {
    return c.PostJSON(ctx, "/api/channels", body, answer);
  });
}

Error runChannelUpdate(const CommandEnv& env, const ChannelUpdateOptions& opts) {
  // Collects just the fields that were given. An empty name or description counts as not given,
  // whereas an empty slug is kept: --slug "" alone yields {"slug": ""} and is sent, while --name
  // "" alone leaves the body empty and ends in the error below.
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
  if (body.empty()) return NewError("provide at least one field to update");
  return sendAndPrint(env, "update channel", opts.Output, [&](const APIClient& c, const Context& ctx, Json* answer) {
    return c.PatchJSON(ctx, channelRoute(opts.ChannelID), body, answer);
  });
}

Error runChannelArchive(const CommandEnv& env, const ChannelTargetOptions& opts) {
  return postEmpty(env, opts.ChannelID, "archive", "archive channel", opts.Output);
}

Error runChannelUnarchive(const CommandEnv& env, const ChannelTargetOptions& opts) {
  return postEmpty(env, opts.ChannelID, "unarchive", "unarchive channel", opts.Output);
}

Error runChannelMemberList(const CommandEnv& env, const ChannelReadOptions& opts) {
  auto scope = DeadlineScope::Open(env, kChannelRequestBudget);
  if (!scope) return scope.error();
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), channelRoute(opts.ChannelID) + "/members", &answer)) {
    return Wrap(err, "list members");
  }
  // Unlike the channel listing, JSON output here is the whole answer, with whatever surrounds the
  // members array.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  std::vector<std::vector<std::string>> rows;
  if (const Json* members = arrayField(answer, "members")) {
    for (const Json& m : *members) {
      if (!m.is_object()) continue;
      // Ten bytes keep the date part of an ISO timestamp: yyyy-mm-ddThh:mm:ssZ is shown as
      // yyyy-mm-dd.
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
  // The row shows a membership, not a channel, so the default columns are replaced. Headers and
  // keys have to be given together and in the same order.
  return sendAndPrint(
      env, "add member", opts.Output,
      [&](const APIClient& c, const Context& ctx, Json* answer) {
        return c.PostJSON(ctx, channelRoute(opts.ChannelID) + "/members", body, answer);
      },
      {"USER_ID", "ROLE", "JOINED"}, {"user_id", "role", "joined_at"});
}

Error runChannelMemberRemove(const CommandEnv& env, const ChannelMemberOptions& opts) {
  if (opts.UserID.empty()) return NewError("--user-id is required");
  auto scope = DeadlineScope::Open(env, kChannelRequestBudget);
  if (!scope) return scope.error();
  std::string path = channelRoute(opts.ChannelID) + "/members/" + pathSegment(opts.UserID);
  if (Error err = scope->client().DeleteJSON(scope->ctx(), path)) return Wrap(err, "remove member");
  // DeleteJSON is given no place for an answer, so the confirmation is made from the ids the user
  // typed, and only after the request succeeded.
  env.Out() << "Removed user " << opts.UserID << " from channel " << opts.ChannelID << "\n";
  return {};
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

std::unique_ptr<Command> newChannelListCmd(cmdkit::RunFunc<ChannelListOptions> runF) {
  // Shared with the lambda so that the object the flags point into outlives this function; the
  // other constructors below rely on the same arrangement.
  auto o = std::make_shared<ChannelListOptions>();
  auto c = leaf("list", "List channels visible to you", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runChannelList(commandEnv(c), *o);
  });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  c->Flags().Bool(&o->FullID, "full-id", false, kChannelFullIDHelp);
  c->Flags().Bool(&o->Archived, "archived", false, "List archived channels only");
  return c;
}

std::unique_ptr<Command> newChannelCreateCmd(cmdkit::RunFunc<ChannelCreateOptions> runF) {
  auto o = std::make_shared<ChannelCreateOptions>();
  auto c = leaf("create", "Create a new channel", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runChannelCreate(commandEnv(c), *o);
  });
  auto& f = c->Flags();
  f.String(&o->Name, "name", "", "Channel name (required)");
  // Bound to the optional itself: runChannelCreate leaves the slug out of the body only while it
  // is unset.
  f.String(&o->Slug, "slug", "",
           "Optional channel slug. Empty string stores NULL (UUID URL). Omitted → server auto-generates from --name");
  f.String(&o->Description, "description", "", "Channel description");
  f.String(&o->AccessMode, "access-mode", "open", "Access mode: open or invite");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newChannelUpdateCmd(cmdkit::RunFunc<ChannelUpdateOptions> runF) {
  auto o = std::make_shared<ChannelUpdateOptions>();
  auto c = leaf("update <channel-id>", "Update a channel", 1, [o, runF](Command& c, const Args& args) {
    o->ChannelID = args[0];
    return runF ? runF(*o) : runChannelUpdate(commandEnv(c), *o);
  });
  auto& f = c->Flags();
  // The default is empty, not open as for create: with open here, an update meant to change just
  // the name would also send access_mode and ask for an invite channel to be opened.
  f.String(&o->AccessMode, "access-mode", "", "Access mode: open or invite");
  f.String(&o->Name, "name", "", "Channel name");
  f.String(&o->Slug, "slug", "", "Channel slug. Empty string clears to NULL (UUID URL)");
  f.String(&o->Description, "description", "", "Channel description");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newChannelArchiveCmd(bool archive, cmdkit::RunFunc<ChannelTargetOptions> runF) {
  auto o = std::make_shared<ChannelTargetOptions>();
  auto c = leaf(archive ? "archive <channel-id>" : "unarchive <channel-id>",
                archive ? "Archive a channel (soft; history retained)" : "Restore an archived channel", 1,
                [o, archive, runF](Command& c, const Args& args) {
                  o->ChannelID = args[0];
                  // runF receives the options alone; the direction is not among them, so a test
                  // knows it only from the value it built the command with.
                  if (runF) return runF(*o);
                  return archive ? runChannelArchive(commandEnv(c), *o) : runChannelUnarchive(commandEnv(c), *o);
                });
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newChannelMemberAddCmd(cmdkit::RunFunc<ChannelMemberOptions> runF) {
  auto o = std::make_shared<ChannelMemberOptions>();
  auto c = leaf("add <channel-id>", "Add a member to a channel", 1, [o, runF](Command& c, const Args& args) {
    o->ChannelID = args[0];
    return runF ? runF(*o) : runChannelMemberAdd(commandEnv(c), *o);
  });
  c->Flags().String(&o->UserID, "user-id", "", "User ID to add (required)");
  c->Flags().String(&o->Role, "role", "member", "Role: owner or member");
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newChannelMemberRemoveCmd(cmdkit::RunFunc<ChannelMemberOptions> runF) {
  auto o = std::make_shared<ChannelMemberOptions>();
  o->Role.clear();  // removal names no role
  auto c = leaf("remove <channel-id>", "Remove a member from a channel", 1, [o, runF](Command& c, const Args& args) {
    o->ChannelID = args[0];
    return runF ? runF(*o) : runChannelMemberRemove(commandEnv(c), *o);
  });
  c->Flags().String(&o->UserID, "user-id", "", "User ID to remove (required)");
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newChannelMemberCmd() {
  auto group = std::make_unique<Command>("member", "Manage channel members");
  group->AddCommand(channelReadLeaf("list <channel-id>", "List members of a channel", runChannelMemberList));
  // add and remove are built without a runF here, so they call the real run functions; a test that
  // wants to replace one builds that leaf through its own constructor.
  group->AddCommand(newChannelMemberAddCmd());
  group->AddCommand(newChannelMemberRemoveCmd());
  return group;
}

}  // namespace tavix::cmd
