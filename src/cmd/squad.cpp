/*
 * Builds the squad verbs and the nested member group, whose actions gather arguments and flags and
 * hand the work to the run functions in cli. Flag values are looked up by name when an action
 * runs, so a name passed to GetString has to match a flag declared on that same command. The
 * commands are set up first and moved into their group at the end.
 */
#include "cmd/squad.h"

#include <string>
#include <vector>

#include "cli/squad_manage.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

constexpr const char* kMemberIDHelp = "Member or agent ID (required)";
constexpr const char* kMemberTypeHelp = "Member type: agent or member";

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
  // The argument rule is set after leaf returns, so NoArgs replaces whatever leaf put there.
  auto c = leaf(use, shortDesc, -1, std::move(action));
  c->args = cmdkit::NoArgs();
  return c;
}

// Gathers the options of add, remove and set-role. The caller names the type flag because it
// differs: add and remove declare "type", set-role declares "member-type".
cli::SquadMemberOptions memberOptions(Command& c, const Args& args, const char* typeFlag) {
  cli::SquadMemberOptions o;
  o.SquadID = args[0];
  o.MemberID = c.GetString("member-id");
  o.MemberType = c.GetString(typeFlag);
  // remove declares no role flag, so its presence is tested before it is read; for remove, Role
  // keeps its default.
  if (c.LookupFlag("role")) o.Role = c.GetString("role");
  o.Output = c.GetString("output");
  return o;
}

std::unique_ptr<Command> newSquadMemberCmd() {
  auto group = std::make_unique<Command>("member", "Work with squad members");

  auto list = leaf("list <squad-id>", "List members of a squad", 1, [](Command& c, const Args& args) {
    return cli::runSquadMemberList(commandEnv(c), {args[0], c.GetString("output")});
  });
  list->Flags().String("output", "table", kOutputHelp);

  auto add = leaf("add <squad-id>", "Add a member to a squad", 1, [](Command& c, const Args& args) {
    return cli::runSquadMemberAdd(commandEnv(c), memberOptions(c, args, "type"));
  });
  add->Flags().String("member-id", "", kMemberIDHelp);
  add->Flags().String("type", "agent", kMemberTypeHelp);
  // Leaving --role out of add makes the new entry a "member".
  add->Flags().String("role", "member", "Role in the squad");
  add->Flags().String("output", "json", kOutputHelp);

  auto remove = leaf("remove <squad-id>", "Remove a member from a squad", 1, [](Command& c, const Args& args) {
    return cli::runSquadMemberRemove(commandEnv(c), memberOptions(c, args, "type"));
  });
  remove->Flags().String("member-id", "", kMemberIDHelp);
  remove->Flags().String("type", "agent", kMemberTypeHelp);
  remove->Flags().String("output", "table", kOutputHelp);

  auto setRole = leaf("set-role <squad-id>", "Change a squad member's role", 1, [](Command& c, const Args& args) {
    return cli::runSquadMemberSetRole(commandEnv(c), memberOptions(c, args, "member-type"));
  });
  setRole->Flags().String("member-id", "", kMemberIDHelp);
  setRole->Flags().String("member-type", "agent", kMemberTypeHelp);
  // The default is empty, unlike that of add, so a role left out reaches runSquadMemberSetRole as
  // an empty string instead of quietly becoming "member".
  setRole->Flags().String("role", "", "New role in the squad (required)");
  setRole->Flags().String("output", "json", kOutputHelp);

  // Moving hands the command to the group and leaves the local pointer null, so flags have to be
  // declared above this point.
  group->AddCommand(std::move(list));
  group->AddCommand(std::move(add));
  group->AddCommand(std::move(remove));
  group->AddCommand(std::move(setRole));
  return group;
}

}  // namespace

void addSquadCommands(cmdkit::Command& squad) {
  auto list = noArgsLeaf("list", "List squads in the workspace", [](Command& c, const Args&) {
    return cli::runSquadList(commandEnv(c), {c.GetString("output")});
  });
  list->Flags().String("output", "table", kOutputHelp);

  auto get = leaf("get <squad-id>", "Get squad details", 1, [](Command& c, const Args& args) {
    return cli::runSquadGet(commandEnv(c), {args[0], c.GetString("output")});
  });
  get->Flags().String("output", "table", kOutputHelp);

  auto create = noArgsLeaf("create", "Create a new squad", [](Command& c, const Args&) {
    // Filled by position: name, description, leader, output. All four are strings, so a changed
    // order would still compile.
    return cli::runSquadCreate(commandEnv(c), {c.GetString("name"), c.GetString("description"),
                                               c.GetString("leader"), c.GetString("output")});
  });
  create->Flags().String("name", "", "Squad name (required)");
  create->Flags().String("description", "", "Squad description");
  create->Flags().String("leader", "", "Leader agent (name or ID) — required");
  create->Flags().String("output", "json", kOutputHelp);

  auto update = leaf("update <squad-id>", "Update a squad", 1, [](Command& c, const Args& args) {
    cli::SquadUpdateOptions o;
    o.SquadID = args[0];
    // The five fields that can change are read with givenString; output has a usable default and
    // is read with GetString. create reads all its flags with GetString.
    o.Name = givenString(c, "name");
    o.Description = givenString(c, "description");
    o.Instructions = givenString(c, "instructions");
    o.Leader = givenString(c, "leader");
    o.AvatarURL = givenString(c, "avatar-url");
    o.Output = c.GetString("output");
    return cli::runSquadUpdate(commandEnv(c), o);
  });
  // Must be a reference: flags declared on a copy of the set would never reach the command.
  auto& uf = update->Flags();
  uf.String("name", "", "New name");
  uf.String("description", "", "New description");
  uf.String("instructions", "", "New instructions");
  uf.String("leader", "", "New leader agent (name or ID)");
  uf.String("avatar-url", "", "New avatar URL");
  uf.String("output", "json", kOutputHelp);

  auto del = leaf("delete <squad-id>", "Delete (archive) a squad", 1, [](Command& c, const Args& args) {
    return cli::runSquadDelete(commandEnv(c), {args[0], c.GetString("output")});
  });
  del->Flags().String("output", "table", kOutputHelp);

  auto activity = leaf("activity <issue-id> <outcome>", "Record a squad leader evaluation on an issue", 2,
                       [](Command& c, const Args& args) {
                         // The issue comes first and the outcome second. The outcome is passed on
                         // as typed; nothing here compares it with the three words in the long
                         // help.
                         return cli::runSquadActivity(commandEnv(c), {args[0], args[1], c.GetString("reason"),
                                                                      c.GetString("output")});
                       });
  activity->longDesc = kActivityLong;
  activity->Flags().String("reason", "", "Short explanation of the decision");
  activity->Flags().String("output", "table", kOutputHelp);

  // As in the member group, each pointer is null once moved, so further setup of a command belongs
  // above these lines. The member group is built in place because nothing else here needs it.
  squad.AddCommand(std::move(list));
  squad.AddCommand(std::move(get));
  squad.AddCommand(std::move(create));
  squad.AddCommand(std::move(update));
  squad.AddCommand(std::move(del));
  squad.AddCommand(newSquadMemberCmd());
  squad.AddCommand(std::move(activity));
}

}  // namespace tavix::cmd
