/*
 * Builds the workspace command tree and, when one of its commands runs, turns that command's flags
 * and arguments into an option record for a run function in cli. Flags are declared by name while
 * the tree is built and read back by the same name inside the action, so the two strings have to
 * match; nothing at compile time ties them together. Each action also builds a fresh environment
 * from its own command, which supplies the client, default workspace, profile and config path. The
 * run's error is returned unchanged as the action's result.
 */
#include "cmd/workspace.h"

#include <string>
#include <vector>

#include "cmd/bootstrap.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

constexpr const char* kCreateLong =
    "Creates a new workspace and adds you as its owner. Both --name and --slug are required; the "
    "slug is permanent (lowercase letters, digits, and hyphens) and cannot be changed after "
    "creation.\n\nCreating a workspace does NOT change the current default workspace for this "
    "profile — run 'tavix workspace switch <slug>' afterward if you want subsequent commands to "
    "target the new workspace.";
constexpr const char* kGetLong =
    "Prints the full details of a workspace. The argument accepts a full UUID, a slug, or a short "
    "UUID prefix (≥4 hex chars) as shown in 'workspace list'. If omitted, the current default "
    "workspace is used.";
constexpr const char* kSwitchLong =
    "Sets the default workspace for the current profile after verifying you have access to it. "
    "Accepts a full UUID, a slug, or a short UUID prefix (≥4 hex chars) as shown in 'workspace "
    "list'. Subsequent commands without --workspace-id or TAVIX_WORKSPACE_ID will target this "
    "workspace.\n\nResolution priority (highest to lowest): --workspace-id flag, TAVIX_WORKSPACE_ID "
    "env, profile default (set by this command).\n\nFor low-level use, 'tavix config set "
    "workspace_id <id>' writes the same setting without verification.";
constexpr const char* kInviteLong =
    "Sends a workspace invitation to an email address. The invitee gets a pending invitation they "
    "must accept before they join — this does not add them instantly. The optional workspace "
    "argument accepts a full UUID, a slug, or a short UUID prefix (≥4 hex chars) as shown in "
    "'workspace list'; if omitted the current default workspace is used (--workspace-id / "
    "TAVIX_WORKSPACE_ID / profile default).\n\nRole defaults to 'member'; pass '--role admin' to "
    "invite an admin. Owners cannot be invited.";

// Makes a leaf command whose argument rule is a validator, which can express a range such as one
// or two arguments.
std::unique_ptr<Command> workspaceLeaf(const char* use, const char* shortDesc, cmdkit::ArgsValidator args,
                                       cmdkit::Action action) {
  auto c = leaf(use, shortDesc, -1, std::move(action));
  // Assigned after leaf returns, so this validator replaces whatever rule leaf set from its own
  // count argument.
  c->args = std::move(args);
  return c;
}

// Reads the flags that addTextFlags declares, so it fits only commands that called it; here those
// are create and update. Each source is followed by whether it was given, in the field order of
// the returned record.
cli::WorkspaceTexts workspaceTexts(Command& c) {
  auto source = [&c](const char* base) -> cli::TextSource {
    return {base, c.GetString(base), c.GetBool(std::string(base) + "-stdin"), ""};
  };
  // Asks whether a flag was typed, not whether its text is non-empty: --context "" counts as
  // given, while leaving the flag out does not. Typing the stdin switch counts as well.
  auto given = [&c](const char* base) { return c.Changed(base) || c.Changed(std::string(base) + "-stdin"); };
  return {source("description"), given("description"), source("context"), given("context")};
}

// --description, --context and their stdin switches with the help of one command.
void addTextFlags(cmdkit::FlagSet& f, const std::string& descTitle, const std::string& ctxTitle) {
  // The empty default reads the same as an explicit empty value, which is why workspaceTexts also
  // consults Changed.
  f.String("description", "",
           descTitle + " (decodes \\n, \\r, \\t, \\\\; pipe via --description-stdin to preserve literal backslashes)");
  f.Bool("description-stdin", false, "Read description from stdin (preserves multi-line content verbatim)");
  f.String("context", "",
           ctxTitle + " (decodes \\n, \\r, \\t, \\\\; pipe via --context-stdin to preserve literal backslashes)");
  f.Bool("context-stdin", false, "Read context from stdin (preserves multi-line content verbatim)");
}

std::unique_ptr<Command> newWorkspaceMemberCmd() {
  auto group = std::make_unique<Command>("member", "Manage workspace members");
  auto list = workspaceLeaf("list [workspace-id|slug|prefix]", "List workspace members", cmdkit::MaximumNArgs(1),
                            [](Command& c, const Args& args) {
                              return cli::runWorkspaceMembers(workspaceEnv(c), {args, c.GetString("output")});
                            });
  list->Flags().String("output", "table", kOutputHelp);

  auto invite = workspaceLeaf("invite <email> [workspace-id|slug|prefix]", "Invite a member to a workspace by email",
                              cmdkit::RangeArgs(1, 2), [](Command& c, const Args& args) {
                                cli::WorkspaceInviteOptions o;
                                o.Email = args[0];
                                // With the arguments EMAIL and team, Args becomes {team}. With
                                // EMAIL alone both iterators are equal and Args is empty.
                                // RangeArgs(1, 2) is what makes begin() + 1 and args[0] valid.
                                o.Args.assign(args.begin() + 1, args.end());
                                o.Role = c.GetString("role");
                                o.Output = c.GetString("output");
                                return cli::runWorkspaceMemberInvite(workspaceEnv(c), o);
                              });
  invite->longDesc = kInviteLong;
  invite->Flags().String("role", "member", "Member role to grant: member or admin (owner is not allowed)");
  invite->Flags().String("output", "table", kOutputHelp);
  group->AddCommand(std::move(list));
  group->AddCommand(std::move(invite));
  return group;
}

}  // namespace

// The two callbacks hold the command by reference and do their lookups when called, while the
// profile and config path are resolved right here. The environment must therefore not outlive cmd;
// the actions create it as an argument of the run call, so it ends with that call.
cli::WorkspaceEnv workspaceEnv(cmdkit::Command& cmd) {
  cli::WorkspaceEnv env;
  env.cmd = commandEnv(cmd);
  env.newListClient = [&cmd]() -> Result<std::shared_ptr<cli::APIClient>> {
    auto server = resolveServerURL(cmd);
    if (!server) return Fail(server.error());
    // Only the token's text matters here: with none the list says to log in.
    auto token = resolveTokenStrict(cmd);
    // A token that fails to resolve is passed on as an empty string instead of an error, whereas a
    // server URL that fails to resolve stops the client from being made.
    return cli::NewAPIClient(*server, "", token ? *token : std::string(), cmd.Inv().env);
  };
  env.defaultWorkspaceID = [&cmd] { return resolveWorkspaceID(cmd); };
  env.profile = resolveProfile(cmd);
  env.configPath = resolveConfigPath(cmd);
  return env;
}

void addWorkspaceCommands(cmdkit::Command& workspace) {
  // ArbitraryArgs lets extra words through, and the action ignores them.
  auto list = workspaceLeaf("list", "List all workspaces you belong to", cmdkit::ArbitraryArgs(),
                            [](Command& c, const Args&) {
                              return cli::runWorkspaceList(workspaceEnv(c), {c.GetString("output"), c.GetBool("full-id")});
                            });
  list->Flags().String("output", "table", kOutputHelp);
  list->Flags().Bool("full-id", false, "Show full UUIDs in table output");

  // Neither name nor slug is marked as required here, so an omitted one reaches the run as an
  // empty string.
  auto create = workspaceLeaf("create", "Create a workspace", cmdkit::NoArgs(), [](Command& c, const Args&) {
    cli::WorkspaceCreateOptions o;
    o.Name = c.GetString("name");
    o.Slug = c.GetString("slug");
    o.Texts = workspaceTexts(c);
    o.IssuePrefix = givenString(c, "issue-prefix");
    o.Output = c.GetString("output");
    return cli::runWorkspaceCreate(workspaceEnv(c), o);
  });
  create->longDesc = kCreateLong;
  create->example = "  tavix workspace create --name \"Support Team\" --slug support-team --issue-prefix SUP";
  // The reference stays good after create is moved from below, because moving the unique_ptr does
  // not move the command it owns.
  auto& cf = create->Flags();
  cf.String("name", "", "Workspace name");
  cf.String("slug", "", "Workspace slug");
  addTextFlags(cf, "Workspace description", "Workspace context");
  cf.String("issue-prefix", "", "Issue prefix (uppercased server-side)");
  // The default output differs by verb: create, get and update start from JSON, while list and the
  // two member verbs start from a table.
  cf.String("output", "json", kOutputHelp);

  auto get = workspaceLeaf("get [workspace-id|slug|prefix]", "Get workspace details", cmdkit::MaximumNArgs(1),
                           [](Command& c, const Args& args) {
                             return cli::runWorkspaceGet(workspaceEnv(c), {args, c.GetString("output")});
                           });
  get->longDesc = kGetLong;
  get->Flags().String("output", "json", kOutputHelp);

  auto update = workspaceLeaf("update [workspace-id|slug|prefix]", "Update workspace metadata (admin/owner only)",
                              cmdkit::MaximumNArgs(1), [](Command& c, const Args& args) {
                                cli::WorkspaceUpdateOptions o;
                                o.Args = args;
                                // Read through givenString, where create uses GetString, because
                                // an update may leave the name out.
                                o.Name = givenString(c, "name");
                                o.Texts = workspaceTexts(c);
                                o.IssuePrefix = givenString(c, "issue-prefix");
                                o.Output = c.GetString("output");
                                return cli::runWorkspaceUpdate(workspaceEnv(c), o);
                              });
  auto& uf = update->Flags();
  uf.String("name", "", "New workspace name");
  addTextFlags(uf, "New description", "New workspace context");
  uf.String("issue-prefix", "", "New issue prefix (uppercased server-side)");
  uf.String("output", "json", kOutputHelp);

  // The action indexes args[0] without a check and so relies on the count of 1 passed to leaf.
  auto sw = leaf("switch <workspace-id|slug|prefix>", "Set the default workspace for this profile", 1,
                 [](Command& c, const Args& args) { return cli::runWorkspaceSwitch(workspaceEnv(c), {args[0]}); });
  sw->longDesc = kSwitchLong;

  // From here on the local pointers are emptied one by one, so flags, help and examples have to be
  // set before this point.
  workspace.AddCommand(std::move(list));
  workspace.AddCommand(std::move(create));
  workspace.AddCommand(std::move(get));
  workspace.AddCommand(newWorkspaceMemberCmd());
  workspace.AddCommand(std::move(update));
  workspace.AddCommand(std::move(sw));
}

}  // namespace tavix::cmd
