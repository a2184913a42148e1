/*
 * Builds the `project` command tree from flags that are registered by name and read back by the
 * same names when a command runs. Each builder gives leaf a usage line, a help text, an argument
 * count and a handler; the handler copies flags and positional arguments into an options record
 * and passes it, with the environment from commandEnv, to a run function in cli. The handlers
 * capture nothing, so the Command they receive is their one source of values, and a misspelt flag
 * name in a Get call still compiles. addProjectCommands hangs the finished commands on the
 * caller's group.
 */
#include "cmd/project.h"

#include <limits>

#include "cli/project_commands.h"
#include "cli/project_resource.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// Shared by the project list and the resource list, so that --full-id reads the same in both.
constexpr const char* kFullIDHelp = "Show full UUIDs in table output";

// The flags are registered after the handler has been written, which works because the handler
// looks them up only when the command runs. It ignores its positional arguments, and the count
// given to leaf is -1 where other verbs give 1 or 2.
std::unique_ptr<Command> newProjectListCmd() {
  auto c = leaf("list", "List projects in the workspace", -1, [](Command& c, const Args&) {
    // The values fill the record by position: output, full-id, status. Output and status are both
    // strings, so swapping them would compile.
    cli::ProjectListOptions o{c.GetString("output"), c.GetBool("full-id"), c.GetString("status")};
    return cli::runProjectList(commandEnv(c), o);
  });
  c->Flags().String("output", "table", kOutputHelp);
  c->Flags().Bool("full-id", false, kFullIDHelp);
  c->Flags().String("status", "", "Filter by status");
  return c;
}

std::unique_ptr<Command> newProjectGetCmd() {
  // args[0] is read without a size check here, so the count of 1 given to leaf has to match the
  // `<id>` in the usage line and the index used.
  auto c = leaf("get <id>", "Get project details", 1, [](Command& c, const Args& args) {
    return cli::runProjectGet(commandEnv(c), {args[0], c.GetString("output")});
  });
  c->Flags().String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newProjectCreateCmd() {
  // An omitted text flag arrives as its default "", the same as one given empty, so this handler
  // cannot tell the two apart. It does not check --title either; the record goes to the run
  // function as it was read.
  auto c = leaf("create", "Create a new project", -1, [](Command& c, const Args&) {
    cli::ProjectCreateOptions o;
    o.Title = c.GetString("title");
    o.Description = c.GetString("description");
    o.Status = c.GetString("status");
    o.Icon = c.GetString("icon");
    o.Lead = c.GetString("lead");
    o.StartDate = c.GetString("start-date");
    o.DueDate = c.GetString("due-date");
    // Read as a list because the flag may be repeated: `--repo a --repo b` gives two entries.
    o.Repos = c.GetStrings("repo");
    o.Output = c.GetString("output");
    return cli::runProjectCreate(commandEnv(c), o);
  });
  auto& f = c->Flags();
  f.String("title", "", "Project title (required)");
  f.String("description", "", "Project description");
  f.String("status", "", "Project status");
  f.String("icon", "", "Project icon (emoji)");
  f.String("lead", "", "Lead name (member or agent)");
  f.String("start-date", "", "Start date (calendar day, YYYY-MM-DD)");
  f.String("due-date", "", "Due date (calendar day, YYYY-MM-DD)");
  f.StringArray("repo", {}, "Attach a github_repo resource by URL (may be repeated)");
  f.String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newProjectUpdateCmd() {
  auto c = leaf("update <id>", "Update a project", 1, [](Command& c, const Args& args) {
    cli::ProjectUpdateOptions o;
    o.ID = args[0];
    // The editable fields go through givenString, not GetString, because `--due-date ""` asks for
    // the date to be cleared while a missing --due-date must leave it alone, and GetString would
    // return "" for both.
    o.Title = givenString(c, "title");
    o.Description = givenString(c, "description");
    o.Status = givenString(c, "status");
    o.Icon = givenString(c, "icon");
    o.Lead = givenString(c, "lead");
    o.StartDate = givenString(c, "start-date");
    o.DueDate = givenString(c, "due-date");
    o.Output = c.GetString("output");
    return cli::runProjectUpdate(commandEnv(c), o);
  });
  auto& f = c->Flags();
  f.String("title", "", "New title");
  f.String("description", "", "New description");
  f.String("status", "", "New status");
  f.String("icon", "", "New icon (emoji)");
  f.String("lead", "", "New lead name (member or agent)");
  f.String("start-date", "", "New start date (calendar day, YYYY-MM-DD; pass empty string to clear)");
  f.String("due-date", "", "New due date (calendar day, YYYY-MM-DD; pass empty string to clear)");
  f.String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newProjectDeleteCmd() {
  // The record is filled by position with the id first and the output form second, both strings.
  auto c = leaf("delete <id>", "Delete a project", 1, [](Command& c, const Args& args) {
    return cli::runProjectDelete(commandEnv(c), {args[0], c.GetString("output")});
  });
  c->Flags().String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newProjectStatusCmd() {
  // Two positional arguments are needed, project first: `status 12ab paused` gives the record
  // 12ab, paused, table. Both are plain strings, so exchanging the indexes would compile and ask
  // for a project called paused.
  auto c = leaf("status <id> <status>", "Change project status", 2, [](Command& c, const Args& args) {
    return cli::runProjectStatus(commandEnv(c), {args[0], args[1], c.GetString("output")});
  });
  c->Flags().String("output", "table", kOutputHelp);
  return c;
}

// ---- resources ----

cli::ResourceRefFlags refFlags(Command& c) {
  // Used by both resource add and resource update, each of which registers all six names read
  // here. A further command that calls this has to register them too.
  cli::ResourceRefFlags r;
  r.URL = givenString(c, "url");
  r.DefaultBranchHint = givenString(c, "default-branch-hint");
  r.LocalPath = givenString(c, "local-path");
  r.DaemonID = givenString(c, "daemon-id");
  r.RefLabel = givenString(c, "ref-label");
  r.Ref = givenString(c, "ref");
  return r;
}

std::unique_ptr<Command> newResourceListCmd() {
  auto c = leaf("list <project-id>", "List resources attached to a project", 1,
                [](Command& c, const Args& args) {
                  // Here the project id comes first, then output and full-id, unlike the record of
                  // the project list, which begins with output.
                  cli::ProjectResourceListOptions o{args[0], c.GetString("output"), c.GetBool("full-id")};
                  return cli::runProjectResourceList(commandEnv(c), o);
                });
  c->Flags().String("output", "table", kOutputHelp);
  c->Flags().Bool("full-id", false, kFullIDHelp);
  return c;
}

// The type defaults to github_repo, so `add <project-id> --url <url>` works without --type. Which
// of the shortcut flags suit the type is not checked here; they all travel in o.Ref.
std::unique_ptr<Command> newResourceAddCmd() {
  auto c = leaf("add <project-id>",
                "Attach a resource to a project (e.g. --type github_repo --url <url>)", 1,
                [](Command& c, const Args& args) {
                  cli::ProjectResourceAddOptions o;
                  o.ProjectID = args[0];
                  o.Type = c.GetString("type");
                  o.Ref = refFlags(c);
                  // Read as plain text, since a new resource has no earlier label that an empty
                  // value could clear. The update handler uses givenString for the same flag.
                  o.Label = c.GetString("label");
                  o.Output = c.GetString("output");
                  return cli::runProjectResourceAdd(commandEnv(c), o);
                });
  auto& f = c->Flags();
  f.String("type", "github_repo", "Resource type (e.g. github_repo, local_directory — see docs)");
  f.String("url", "", "Shortcut: the repo URL (only used when --type github_repo)");
  f.String("default-branch-hint", "",
           "Shortcut: optional default branch hint (only used when --type github_repo)");
  f.String("local-path", "",
           "Shortcut: absolute path to the working directory (only used when --type local_directory)");
  f.String("daemon-id", "",
           "Shortcut: id of the daemon that owns the local path (only used when --type "
           "local_directory)");
  f.String("ref-label", "",
           "Shortcut: optional label embedded in resource_ref (only used when --type local_directory)");
  f.String("ref", "", "Generic JSON resource_ref payload, or a github_repo checkout ref when used with --url");
  f.String("label", "", "Optional human-readable label");
  f.String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newResourceUpdateCmd() {
  // The return type is written out, so the early error and the run function's result both convert
  // to Error instead of having to be of one deduced type.
  auto c = leaf("update <project-id> <resource-id>",
                "Edit an attached resource (ref payload, label, or position)", 2,
                [](Command& c, const Args& args) -> Error {
                  cli::ProjectResourceUpdateOptions o;
                  o.ProjectID = args[0];
                  o.ResourceID = args[1];
                  o.Ref = refFlags(c);
                  o.Label = givenString(c, "label");
                  // --label and --clear-label are passed on side by side; this handler does not
                  // settle which one counts when both are given.
                  o.ClearLabel = c.GetBool("clear-label");
                  // Asks whether the flag was given, since its default 0 is also a valid position.
                  // Without the test, an edit of the label alone would carry position 0 as well.
                  if (c.Changed("position")) {
                    // Read into a wider type so that the range can be tested before narrowing.
                    // 2147483647 passes; 2147483648 is refused here, where the cast would have
                    // turned it into a negative number.
                    long long p = c.GetInt("position");
                    // A display position is a 32-bit number on the server.
                    if (p < std::numeric_limits<int>::min() || p > std::numeric_limits<int>::max()) {
                      return Errorf("invalid argument \"{}\" for \"--position\" flag: value out of range", p);
                    }
                    o.Position = static_cast<int>(p);
                  }
                  o.Output = c.GetString("output");
                  return cli::runProjectResourceUpdate(commandEnv(c), o);
                });
  auto& f = c->Flags();
  f.String("url", "", "Shortcut: new repo URL (github_repo)");
  f.String("default-branch-hint", "", "Shortcut: new default branch hint (github_repo)");
  f.String("local-path", "", "Shortcut: new absolute local path (local_directory)");
  f.String("daemon-id", "", "Shortcut: new daemon id (local_directory)");
  f.String("ref-label", "", "Shortcut: new label embedded in resource_ref (local_directory)");
  f.String("ref", "", "Generic JSON resource_ref payload, or a github_repo checkout ref");
  f.String("label", "", "New human-readable label; pass an empty string to clear");
  f.Bool("clear-label", false, "Clear the human-readable label");
  f.Int("position", 0, "New display position");
  f.String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newResourceRemoveCmd() {
  // The project comes before the resource, in the usage line as in the record.
  auto c = leaf("remove <project-id> <resource-id>", "Detach a resource from a project", 2,
                [](Command& c, const Args& args) {
                  cli::ProjectResourceRemoveOptions o{args[0], args[1], c.GetString("output")};
                  return cli::runProjectResourceRemove(commandEnv(c), o);
                });
  c->Flags().String("output", "table", kOutputHelp);
  return c;
}

// The group has no handler of its own here. Each verb is handed over as a temporary unique_ptr, so
// nothing in this function keeps a command after it is added.
std::unique_ptr<Command> newProjectResourceCmd() {
  auto group = std::make_unique<Command>("resource", "Manage resources attached to a project");
  group->AddCommand(newResourceListCmd());
  group->AddCommand(newResourceAddCmd());
  group->AddCommand(newResourceUpdateCmd());
  group->AddCommand(newResourceRemoveCmd());
  return group;
}

}  // namespace

// The resource group goes in as one more child with its four verbs already attached. The caller
// keeps ownership of `project`, which is only borrowed here.
void addProjectCommands(cmdkit::Command& project) {
  project.AddCommand(newProjectListCmd());
  project.AddCommand(newProjectGetCmd());
  project.AddCommand(newProjectCreateCmd());
  project.AddCommand(newProjectUpdateCmd());
  project.AddCommand(newProjectDeleteCmd());
  project.AddCommand(newProjectStatusCmd());
  project.AddCommand(newProjectResourceCmd());
}

}  // namespace tavix::cmd
