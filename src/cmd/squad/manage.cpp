/*
 * Implements the `tavix squad` verbs in two halves: runs that talk to the server, and builders
 * that put each run behind a command with flags. A builder makes one shared options object, binds
 * the flags to it and captures it in the command's action. When the command runs, the action fills
 * in positional arguments and hands the object to the run, or to `runF` if one was given. A run
 * opens a request scope, sends its request, wraps a failure with the name of the step, and prints
 * either JSON or text.
 */
#include "cmd/squad/manage.h"

#include "cli/agent_resolver.h"

#include <cmath>

#include <fmt/format.h>
#include <ostream>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/agent_resolver.h"
#include "cli/errors.h"
#include "cli/id_resolver.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "net/url.h"

#include "cmd/bootstrap.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// The ID comes straight from the command line, so it is escaped before it joins the path. The
// member runs append "/members" or "/members/role" to the result.
std::string squadPath(std::string_view id) { return "/api/squads/" + net::PathEscape(id); }

// Shared by the three member runs, which call it before opening a scope, so a bad flag fails
// before any request. `typeFlag` only changes the message: add and remove spell the flag --type,
// set-role spells it --member-type. The match is exact, so "Agent" is refused.
Error checkMemberFlags(const SquadMemberOptions& o, std::string_view typeFlag) {
  if (o.MemberID.empty()) return NewError("--member-id is required");
  if (o.MemberType != "agent" && o.MemberType != "member") {
    return Errorf("--{} must be 'agent' or 'member'", typeFlag);
  }
  // A default Error means success, which is why callers can write `if (Error err = ...)` and
  // return only on failure.
  return {};
}

// What a mutation of one squad prints: the reply with --output json, else one line.
Error printSquadChange(const CommandEnv& env, const std::string& output, const Json& squad,
                       std::string_view verb) {
  if (outputIs(output, "json")) return PrintJSON(env.Out(), squad);
  // This line goes to stdout, whereas the delete and member removal confirmations go to stderr.
  env.Out() << "Squad " << verb << ": " << TerminalSafe(strVal(squad, "name")) << " (" << TerminalSafe(strVal(squad, "id")) << ")\n";
  return {};
}

}  // namespace

// Picks the formatting from the JSON number's own type, so that large integers are not rounded by
// a trip through double. The double `n` serves for the sign test and for fractional values. A
// count of 3.7 gives "3", 0.5 is positive and gives "0", while 0, a negative, a string or a
// missing key gives "-".
std::string memberCountDisplay(const Json& squad) {
  const Json* v = squad.is_object() ? FindKey(squad, "member_count") : nullptr;
  if (!v || !v->is_number()) return "-";
  double n = v->get<double>();
  // Written as a negated comparison so that NaN, which compares false with everything, also ends
  // up as "-".
  if (!(n > 0)) return "-";
  // Unsigned must be tested before integer, because is_number_integer is also true for unsigned
  // values; one above the long long range would otherwise print as a negative number.
  if (v->is_number_unsigned()) return std::to_string(v->get<unsigned long long>());
  if (v->is_number_integer()) return std::to_string(v->get<long long>());
  // The limit lies just under 2^63, about 9.223e18, so the cast stays within long long. Casting a
  // larger double would be undefined behaviour.
  if (n < 9.2e18) return std::to_string(static_cast<long long>(n));
  // Prints every digit without an exponent, so 1e19 as a floating value gives
  // "10000000000000000000".
  return fmt::format("{:.0f}", std::trunc(n));
}

// With --output json the reply is printed as received, whatever its shape. The table form is
// tolerant: a reply that is not an array gives no rows, and elements that are not objects are
// skipped.
Error runSquadList(const CommandEnv& env, const SquadListOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json squads;
  if (Error err = scope->client().GetJSON(scope->ctx(), "/api/squads", &squads)) return Wrap(err, "list squads");
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), squads);
  std::vector<std::vector<std::string>> rows;
  if (squads.is_array()) {
    for (const Json& s : squads) {
      if (s.is_object()) rows.push_back({strVal(s, "id"), strVal(s, "name"), strVal(s, "leader_id"), memberCountDisplay(s)});
    }
  }
  // The notice goes to stderr, so a script reading stdout gets nothing for an empty list, and the
  // run still succeeds.
  if (rows.empty()) {
    env.Err() << "No squads found.\n";
    return {};
  }
  PrintTable(env.Out(), {"ID", "NAME", "LEADER ID", "MEMBERS"}, rows);
  return {};
}

// The text form has one labelled line per field, padded by hand to a common column; a new label
// needs the same width.
Error runSquadGet(const CommandEnv& env, const SquadGetOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json squad;
  if (Error err = scope->client().GetJSON(scope->ctx(), squadPath(opts.SquadID), &squad)) return Wrap(err, "get squad");
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), squad);
  std::ostream& out = env.Out();
  out << "ID:           " << TerminalSafe(strVal(squad, "id")) << "\n"
      << "Name:         " << TerminalSafe(strVal(squad, "name")) << "\n"
      << "Description:  " << strVal(squad, "description") << "\n"
      << "Leader ID:    " << strVal(squad, "leader_id") << "\n"
      << "Created:      " << strVal(squad, "created_at") << "\n";
  // Unlike the lines above, which keep their label even with an empty value, this one is dropped
  // when there are no instructions.
  if (std::string instructions = strVal(squad, "instructions"); !instructions.empty()) {
    out << "Instructions: " << instructions << "\n";
  }
  return {};
}

// Both required flags are checked before the scope is opened, so a missing one is reported without
// contacting the server. The leader may be given as a name or an ID; resolveAgent turns it into
// the value sent as leader_id.
Error runSquadCreate(const CommandEnv& env, const SquadCreateOptions& opts) {
  if (opts.Name.empty()) return NewError("--name is required");
  if (opts.Leader.empty()) return NewError("--leader is required (agent name or ID)");
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  auto leader = resolveAgent(scope->ctx(), scope->client(), opts.Leader);
  if (!leader) return Wrap(leader.error(), "resolve leader");
  OrderedJson body = {{"name", opts.Name}, {"leader_id", *leader}};
  // An empty description is left out of the body here, while runSquadUpdate sends one that was
  // given empty.
  if (!opts.Description.empty()) body["description"] = opts.Description;
  Json squad;
  if (Error err = scope->client().PostJSON(scope->ctx(), "/api/squads", body, &squad)) return Wrap(err, "create squad");
  return printSquadChange(env, opts.Output, squad, "created");
}

// Builds a body holding only the fields whose flags were given, so the request names nothing the
// user did not mention. With --name X alone the body is {"name":"X"}.
Error runSquadUpdate(const CommandEnv& env, const SquadUpdateOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  OrderedJson body = OrderedJson::object();
  if (opts.Name) body["name"] = *opts.Name;
  if (opts.Description) body["description"] = *opts.Description;
  if (opts.Instructions) body["instructions"] = *opts.Instructions;
  // The leader is the one field that needs a lookup, and the lookup uses the scope's context and
  // client. That is why the scope is opened before the body is known to be non-empty.
  if (opts.Leader) {
    auto leader = resolveAgent(scope->ctx(), scope->client(), *opts.Leader);
    if (!leader) return Wrap(leader.error(), "resolve leader");
    body["leader_id"] = *leader;
  }
  if (opts.AvatarURL) body["avatar_url"] = *opts.AvatarURL;
  // Must come after all the fields above. A flag given as an empty string still counts:
  // --description "" makes the body {"description":""}, which is not empty and is sent.
  if (body.empty()) return NewError("no fields to update; use flags like --name, --description, --instructions, --leader");
  Json squad;
  if (Error err = scope->client().PutJSON(scope->ctx(), squadPath(opts.SquadID), body, &squad)) {
    return Wrap(err, "update squad");
  }
  return printSquadChange(env, opts.Output, squad, "updated");
}

// The delete call hands back no reply here, so both output forms are made from the ID as the user
// typed it.
Error runSquadDelete(const CommandEnv& env, const SquadDeleteOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  if (Error err = scope->client().DeleteJSON(scope->ctx(), squadPath(opts.SquadID))) return Wrap(err, "delete squad");
  // A braced list of pairs that each start with a string becomes a JSON object, so this prints an
  // object with the keys id and deleted.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), Json{{"id", opts.SquadID}, {"deleted", true}});
  env.Err() << "Squad " << opts.SquadID << " deleted.\n";
  return {};
}

// Follows the same steps as runSquadList, including the tolerance for odd replies and the empty
// notice on stderr. Add and remove use the same "/members" path with POST and DELETE.
Error runSquadMemberList(const CommandEnv& env, const SquadMemberListOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json members;
  if (Error err = scope->client().GetJSON(scope->ctx(), squadPath(opts.SquadID) + "/members", &members)) {
    return Wrap(err, "list members");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), members);
  std::vector<std::vector<std::string>> rows;
  if (members.is_array()) {
    for (const Json& m : members) {
      if (m.is_object()) rows.push_back({strVal(m, "member_id"), strVal(m, "member_type"), strVal(m, "role")});
    }
  }
  if (rows.empty()) {
    env.Err() << "No members found.\n";
    return {};
  }
  PrintTable(env.Out(), {"MEMBER ID", "TYPE", "ROLE"}, rows);
  return {};
}

// The role is sent as it stands, without a check. The usual "member" comes from the flag default
// in newSquadMemberAddCmd; SquadMemberOptions itself starts with an empty Role.
Error runSquadMemberAdd(const CommandEnv& env, const SquadMemberOptions& opts) {
  if (Error err = checkMemberFlags(opts, "type")) return err;
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  OrderedJson body = {{"member_type", opts.MemberType}, {"member_id", opts.MemberID}, {"role", opts.Role}};
  Json reply;
  if (Error err = scope->client().PostJSON(scope->ctx(), squadPath(opts.SquadID) + "/members", body, &reply)) {
    return Wrap(err, "add member");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), reply);
  env.Out() << "Member " << opts.MemberID << " added to squad.\n";
  return {};
}

// The role is checked here because, unlike add, the set-role flag defaults to an empty string.
Error runSquadMemberSetRole(const CommandEnv& env, const SquadMemberOptions& opts) {
  if (Error err = checkMemberFlags(opts, "member-type")) return err;
  if (opts.Role.empty()) return NewError("--role is required");
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  OrderedJson body = {{"member_type", opts.MemberType}, {"member_id", opts.MemberID}, {"role", opts.Role}};
  Json reply;
  // The path names only the squad and the role endpoint; which member to change is told by
  // member_type and member_id together in the body.
  if (Error err = scope->client().PatchJSON(scope->ctx(), squadPath(opts.SquadID) + "/members/role", body, &reply)) {
    return Wrap(err, "set member role");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), reply);
  env.Err() << "Member " << opts.MemberID << " role updated to " << opts.Role << ".\n";
  return {};
}

// The member is identified by type and ID in the body of the DELETE request, so this needs
// DeleteJSONWithBody rather than the DeleteJSON used for a whole squad.
Error runSquadMemberRemove(const CommandEnv& env, const SquadMemberOptions& opts) {
  if (Error err = checkMemberFlags(opts, "type")) return err;
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  OrderedJson body = {{"member_type", opts.MemberType}, {"member_id", opts.MemberID}};
  if (Error err = scope->client().DeleteJSONWithBody(scope->ctx(), squadPath(opts.SquadID) + "/members", body)) {
    return Wrap(err, "remove member");
  }
  // As in runSquadDelete there is no reply to print, so the JSON is put together from the options.
  if (outputIs(opts.Output, "json")) {
    return PrintJSON(env.Out(), Json{{"squad_id", opts.SquadID}, {"member_id", opts.MemberID}, {"removed", true}});
  }
  env.Err() << "Member " << opts.MemberID << " removed from squad.\n";
  return {};
}

// Works on an issue rather than a squad: no squad ID is sent, only the outcome and reason. The
// outcome is checked before openIssueScope, so a misspelt one fails before the issue is looked up.
Error runSquadActivity(const CommandEnv& env, const SquadActivityOptions& opts) {
  if (opts.Outcome != "action" && opts.Outcome != "no_action" && opts.Outcome != "failed") {
    return Errorf("invalid outcome {}; valid values: action, no_action, failed", Quote(opts.Outcome));
  }
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  OrderedJson body = {{"outcome", opts.Outcome}, {"reason", opts.Reason}};
  Json reply;
  // The path is built from the issue's ID as found by the scope, not from the text the user typed;
  // the message below uses its Display form instead.
  std::string path = issuePath(scope->issue.ID) + "/squad-evaluated";
  if (Error err = scope->client().PostJSON(scope->ctx(), path, body, &reply)) return Wrap(err, "record evaluation");
  // Printed in both output forms, and on stderr, so with --output json stdout still holds nothing
  // but the reply.
  env.Err() << "Squad evaluation recorded: " << opts.Outcome << " (issue " << TerminalSafe(scope->issue.Display) << ")\n";
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), reply);
  return {};
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

namespace {

constexpr const char* kMemberIDHelp = "Member or agent ID (required)";
constexpr const char* kMemberTypeHelp = "Member type: agent or member";

// The outcomes listed here repeat the ones tested in runSquadActivity; change both together, along
// with that run's error message.
constexpr const char* kActivityLong =
    "Record the squad leader's evaluation decision for an issue.\n\n"
    "Outcome must be one of:\n"
    "  action     — leader delegated or took action\n"
    "  no_action  — leader evaluated and decided no action needed\n"
    "  failed     — leader encountered an error\n\n"
    "This command is intended to be called by squad leader agents after each\n"
    "trigger to record their decision in the issue timeline.";

// A command that takes no positional argument at all.
std::unique_ptr<Command> noArgsLeaf(const char* use, const char* shortDesc, cmdkit::Action action) {
  auto c = leaf(use, shortDesc, -1, std::move(action));
  // Has to follow the call to leaf, since it replaces the argument check on the finished command.
  c->args = cmdkit::NoArgs();
  return c;
}

using MemberRun = Error (*)(const cli::CommandEnv&, const SquadMemberOptions&);

// A member verb with --member-id and the member's type under `typeFlag`.
std::unique_ptr<Command> memberLeaf(const char* use, const char* shortDesc, MemberRun run,
                                    const char* typeFlag,
                                    const std::shared_ptr<SquadMemberOptions>& o,
                                    cmdkit::RunFunc<SquadMemberOptions> runF) {
  // The flags below hold raw pointers into `*o`. Capturing the shared pointer by value keeps that
  // object alive with the command after the builder has returned.
  auto c = leaf(use, shortDesc, 1, [o, run, runF](Command& c, const Args& args) {
    // Indexing without a check relies on the argument count of 1 passed to leaf above.
    o->SquadID = args[0];
    return runF ? runF(*o) : run(commandEnv(c), *o);
  });
  c->Flags().String(&o->MemberID, "member-id", "", kMemberIDHelp);
  // The default "agent" passes checkMemberFlags, so only --member-id has to be given. Role and
  // output flags are left to the callers because their defaults differ by verb.
  c->Flags().String(&o->MemberType, typeFlag, "agent", kMemberTypeHelp);
  return c;
}

}  // namespace

// Shows the pattern the other builders follow: the flags and the action share `o`, and an empty
// `runF` means the real run is called with the environment taken from the command.
std::unique_ptr<Command> newSquadListCmd(cmdkit::RunFunc<SquadListOptions> runF) {
  auto o = std::make_shared<SquadListOptions>();
  auto list = noArgsLeaf("list", "List squads in the workspace", [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runSquadList(commandEnv(c), *o);
  });
  list->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return list;
}

std::unique_ptr<Command> newSquadGetCmd(cmdkit::RunFunc<SquadGetOptions> runF) {
  auto o = std::make_shared<SquadGetOptions>();
  auto get = leaf("get <squad-id>", "Get squad details", 1, [o, runF](Command& c, const Args& args) {
    o->SquadID = args[0];
    return runF ? runF(*o) : runSquadGet(commandEnv(c), *o);
  });
  get->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return get;
}

// The required flags are marked only in their help text; runSquadCreate enforces them, so a `runF`
// can receive empty values.
std::unique_ptr<Command> newSquadCreateCmd(cmdkit::RunFunc<SquadCreateOptions> runF) {
  auto o = std::make_shared<SquadCreateOptions>();
  auto create = noArgsLeaf("create", "Create a new squad", [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runSquadCreate(commandEnv(c), *o);
  });
  create->Flags().String(&o->Name, "name", "", "Squad name (required)");
  create->Flags().String(&o->Description, "description", "", "Squad description");
  create->Flags().String(&o->Leader, "leader", "", "Leader agent (name or ID) — required");
  create->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return create;
}

std::unique_ptr<Command> newSquadUpdateCmd(cmdkit::RunFunc<SquadUpdateOptions> runF) {
  auto o = std::make_shared<SquadUpdateOptions>();
  auto update = leaf("update <squad-id>", "Update a squad", 1, [o, runF](Command& c, const Args& args) {
    o->SquadID = args[0];
    return runF ? runF(*o) : runSquadUpdate(commandEnv(c), *o);
  });
  // The text fields are optionals, which lets runSquadUpdate tell a flag given as an empty string
  // from one that was left out.
  auto& uf = update->Flags();
  uf.String(&o->Name, "name", "", "New name");
  uf.String(&o->Description, "description", "", "New description");
  uf.String(&o->Instructions, "instructions", "", "New instructions");
  uf.String(&o->Leader, "leader", "", "New leader agent (name or ID)");
  uf.String(&o->AvatarURL, "avatar-url", "", "New avatar URL");
  uf.OutputForm(&o->Output, "json", kOutputHelp);
  return update;
}

std::unique_ptr<Command> newSquadDeleteCmd(cmdkit::RunFunc<SquadDeleteOptions> runF) {
  auto o = std::make_shared<SquadDeleteOptions>();
  auto del = leaf("delete <squad-id>", "Delete (archive) a squad", 1,
                  [o, runF](Command& c, const Args& args) {
                    o->SquadID = args[0];
                    return runF ? runF(*o) : runSquadDelete(commandEnv(c), *o);
                  });
  del->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return del;
}

// Takes the issue first and the outcome second, matching the usage text. The outcome is stored
// unchecked; runSquadActivity validates it.
std::unique_ptr<Command> newSquadActivityCmd(cmdkit::RunFunc<SquadActivityOptions> runF) {
  auto o = std::make_shared<SquadActivityOptions>();
  auto activity = leaf("activity <issue-id> <outcome>", "Record a squad leader evaluation on an issue", 2,
                       [o, runF](Command& c, const Args& args) {
                         o->IssueRef = args[0];
                         o->Outcome = args[1];
                         return runF ? runF(*o) : runSquadActivity(commandEnv(c), *o);
                       });
  activity->longDesc = kActivityLong;
  activity->Flags().String(&o->Reason, "reason", "", "Short explanation of the decision");
  activity->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return activity;
}

std::unique_ptr<Command> newSquadMemberListCmd(cmdkit::RunFunc<SquadMemberListOptions> runF) {
  auto o = std::make_shared<SquadMemberListOptions>();
  auto list = leaf("list <squad-id>", "List members of a squad", 1,
                   [o, runF](Command& c, const Args& args) {
                     o->SquadID = args[0];
                     return runF ? runF(*o) : runSquadMemberList(commandEnv(c), *o);
                   });
  list->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return list;
}

std::unique_ptr<Command> newSquadMemberAddCmd(cmdkit::RunFunc<SquadMemberOptions> runF) {
  auto o = std::make_shared<SquadMemberOptions>();
  auto add = memberLeaf("add <squad-id>", "Add a member to a squad", runSquadMemberAdd, "type", o,
                        runF);
  add->Flags().String(&o->Role, "role", "member", "Role in the squad");
  add->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return add;
}

// Has no --role flag, since runSquadMemberRemove never puts a role in its body.
std::unique_ptr<Command> newSquadMemberRemoveCmd(cmdkit::RunFunc<SquadMemberOptions> runF) {
  auto o = std::make_shared<SquadMemberOptions>();
  auto remove = memberLeaf("remove <squad-id>", "Remove a member from a squad",
                           runSquadMemberRemove, "type", o, runF);
  remove->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return remove;
}

// The flag name "member-type" is also written in runSquadMemberSetRole for its error message, so
// the two must be changed together.
std::unique_ptr<Command> newSquadMemberSetRoleCmd(cmdkit::RunFunc<SquadMemberOptions> runF) {
  auto o = std::make_shared<SquadMemberOptions>();
  auto setRole = memberLeaf("set-role <squad-id>", "Change a squad member's role",
                            runSquadMemberSetRole, "member-type", o, runF);
  setRole->Flags().String(&o->Role, "role", "", "New role in the squad (required)");
  setRole->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return setRole;
}

// The verbs are built without a `runF`, so the group is always wired to the real runs.
std::unique_ptr<Command> newSquadMemberCmd() {
  auto group = std::make_unique<Command>("member", "Work with squad members");
  group->AddCommand(newSquadMemberListCmd());
  group->AddCommand(newSquadMemberAddCmd());
  group->AddCommand(newSquadMemberRemoveCmd());
  group->AddCommand(newSquadMemberSetRoleCmd());
  return group;
}

}  // namespace tavix::cmd
