/*
 * Builds the commands of an `autopilot` group and hangs them on the group that is passed in. Each
 * builder pairs a leaf command with a handler; when the command runs, the handler reads its flags
 * by name, packs them into an options value and passes that with commandEnv(c) to a cli::run...
 * function, whose Error it returns. Flags are registered after the handler is created, which works
 * because the handler looks them up when it runs. The names in the two places are tied by spelling
 * alone, so a renamed flag has to change in both.
 */
#include "cmd/autopilot.h"

#include <memory>
#include <string>
#include <vector>

#include "cli/autopilot_commands.h"
#include "cli/autopilot_triggers.h"
#include "cmd/command_env.h"
#include "cmd/help.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// Shared by the --issue-title-template help of create and update. It carries no closing full stop
// because each use adds its own ending: " at create-time." in one, "." in the other.
constexpr const char* kTemplateHelp =
    "Only {{date}} (UTC, YYYY-MM-DD) is interpolated; any other {{...}} token is rejected";

std::unique_ptr<Command> newAutopilotListCmd() {
  auto c = leaf("list", "List autopilots in the workspace", -1, [](Command& c, const Args&) {
    // The braces fill the options by position: status, output, full-id. The first two are both
    // strings, so swapping them would still compile and would send the output form as the status
    // filter.
    return cli::runAutopilotList(
        commandEnv(c), {c.GetString("status"), c.GetString("output"), c.GetBool("full-id")});
  });
  c->Flags().String("status", "", "Filter by status (active, paused)");
  c->Flags().String("output", "table", kOutputHelp);
  c->Flags().Bool("full-id", false, "Show full UUIDs in table output");
  return c;
}

std::unique_ptr<Command> newAutopilotCreateCmd() {
  auto c = leaf("create", "Create a new autopilot", -1, [](Command& c, const Args&) {
    cli::AutopilotCreateOptions o;
    o.Title = c.GetString("title");
    o.Description = c.GetString("description");
    o.Agent = c.GetString("agent");
    o.Mode = c.GetString("mode");
    // Priority is read through givenString where its neighbours use GetString, because its
    // registered default is "none" rather than "". The option is filled differently from the plain
    // strings, so keep the two readers apart when adding flags.
    o.Priority = givenString(c, "priority");
    o.Project = c.GetString("project");
    o.IssueTitleTemplate = c.GetString("issue-title-template");
    o.Subscribers = c.GetStrings("subscriber");
    o.Output = c.GetString("output");
    return cli::runAutopilotCreate(commandEnv(c), o);
  });
  auto& f = c->Flags();
  f.String("title", "", "Autopilot title (required)");
  f.String("description", "", "Autopilot description (used as task prompt)");
  f.String("agent", "", "Assignee agent (name or ID) — required");
  f.String("mode", "", "Execution mode: create_issue or run_only (required)");
  f.String("priority", "none", "Priority for created issues (none, low, medium, high, urgent)");
  f.String("project", "", "Project ID (optional)");
  f.String("issue-title-template", "",
           std::string("Template for issue titles (create_issue mode). ") + kTemplateHelp +
               " at create-time.");
  f.StringArray("subscriber", {},
                "Member subscriber to notify for issues this autopilot creates (name or user ID; "
                "repeatable)");
  f.String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newAutopilotUpdateCmd() {
  // An update has to tell a flag left out from one given as empty, since the help of --project
  // makes the empty string mean "clear". GetString would yield "" in both cases, "" being the
  // registered default, so the text fields go through givenString. The handler reads args[0]
  // without a check of its own and relies on the count of 1 passed to leaf.
  auto c = leaf("update <id>", "Update an autopilot", 1, [](Command& c, const Args& args) {
    cli::AutopilotUpdateOptions o;
    o.ID = args[0];
    o.Title = givenString(c, "title");
    o.Description = givenString(c, "description");
    o.Agent = givenString(c, "agent");
    o.Project = givenString(c, "project");
    o.Priority = givenString(c, "priority");
    o.Status = givenString(c, "status");
    o.Mode = givenString(c, "mode");
    o.IssueTitleTemplate = givenString(c, "issue-title-template");
    // The two subscriber flags are handed on as given, even when both are present; nothing in this
    // handler chooses between them.
    o.Subscribers = c.GetStrings("subscriber");
    o.ClearSubscribers = c.GetBool("clear-subscribers");
    o.Output = c.GetString("output");
    return cli::runAutopilotUpdate(commandEnv(c), o);
  });
  auto& f = c->Flags();
  f.String("title", "", "New title");
  f.String("description", "", "New description");
  f.String("agent", "", "New assignee agent (name or ID)");
  f.String("project", "", "New project ID (use empty string to clear)");
  f.String("priority", "", "New priority");
  f.String("status", "", "New status (active, paused)");
  f.String("mode", "", "New execution mode (create_issue or run_only)");
  f.String("issue-title-template", "",
           std::string("New issue title template. ") + kTemplateHelp + ".");
  f.StringArray("subscriber", {}, "Replace subscribers with this member (name or user ID; repeatable)");
  f.Bool("clear-subscribers", false, "Remove all autopilot subscribers");
  f.String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newAutopilotTriggerCmd() {
  auto c = leaf("trigger <id>", "Manually trigger an autopilot to run once", 1,
                [](Command& c, const Args& args) {
                  cli::AutopilotTriggerOptions o;
                  o.ID = args[0];
                  // The three ways to give a payload stay in separate fields, unread and unparsed.
                  // The handler neither opens the file nor checks that a single one was used, so
                  // that work falls to the function it calls.
                  o.Payload = givenString(c, "payload");
                  o.PayloadJSON = givenString(c, "payload-json");
                  o.PayloadFile = givenString(c, "payload-file");
                  o.Vars = c.GetStrings("var");
                  o.Output = c.GetString("output");
                  return cli::runAutopilotTrigger(commandEnv(c), o);
                });
  auto& f = c->Flags();
  f.String("payload", "",
           "Manual trigger payload; must match a configured manual option when the autopilot has "
           "manual options");
  f.StringArray("var", {}, "Template variable in key=value form (repeatable)");
  f.String("payload-json", "", "Manual trigger payload as raw JSON");
  f.String("payload-file", "", "Read manual trigger payload JSON from a file");
  f.String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newAutopilotRunsCmd() {
  auto c = leaf("runs <id>", "List execution history for an autopilot", 1,
                [](Command& c, const Args& args) {
                  // Filled by position again: ID, limit, offset, output. Limit and offset are both
                  // integers, so exchanging them would compile and page wrongly.
                  return cli::runAutopilotRuns(commandEnv(c), {args[0], c.GetInt("limit"),
                                                               c.GetInt("offset"),
                                                               c.GetString("output")});
                });
  c->Flags().Int("limit", 20, "Max number of runs to return");
  c->Flags().Int("offset", 0, "Pagination offset");
  c->Flags().String("output", "table", kOutputHelp);
  return c;
}

// ---- triggers ----

std::unique_ptr<Command> newTriggerAddCmd() {
  auto c = leaf("trigger-add <autopilot-id>", "Add a schedule or webhook trigger to an autopilot", 1,
                [](Command& c, const Args& args) {
                  cli::TriggerAddOptions o;
                  o.AutopilotID = args[0];
                  // With --kind left out this is "schedule", so a call that gives just --cron asks
                  // for a schedule trigger. The help calls --cron required for that kind, but the
                  // handler passes an empty one on unchecked.
                  o.Kind = c.GetString("kind");
                  o.Cron = c.GetString("cron");
                  // An omitted --timezone travels as "", not as "UTC"; the default named in the
                  // help is not filled in here.
                  o.Timezone = c.GetString("timezone");
                  o.Label = c.GetString("label");
                  o.Output = c.GetString("output");
                  return cli::runTriggerAdd(commandEnv(c), o);
                });
  auto& f = c->Flags();
  f.String("kind", "schedule", "Trigger kind: schedule or webhook");
  f.String("cron", "", "Cron expression (required for --kind schedule)");
  f.String("timezone", "", "IANA timezone (default UTC; schedule only)");
  f.String("label", "", "Optional human-readable label");
  f.String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newTriggerUpdateCmd() {
  auto c = leaf("trigger-update <autopilot-id> <trigger-id>", "Update an existing trigger", 2,
                [](Command& c, const Args& args) {
                  cli::TriggerUpdateOptions o;
                  o.AutopilotID = args[0];
                  o.TriggerID = args[1];
                  // Copied only when the flag was on the command line. Its registered default is
                  // true, so an unconditional copy would turn a disabled trigger back on whenever
                  // something else was edited: `trigger-update A T --label x` must leave Enabled
                  // untouched, while `--enabled=false` sets it to false.
                  if (c.Changed("enabled")) o.Enabled = c.GetBool("enabled");
                  o.Cron = givenString(c, "cron");
                  o.Timezone = givenString(c, "timezone");
                  o.Label = givenString(c, "label");
                  o.Output = c.GetString("output");
                  return cli::runTriggerUpdate(commandEnv(c), o);
                });
  auto& f = c->Flags();
  f.Bool("enabled", true, "Enable or disable the trigger");
  f.String("cron", "", "New cron expression");
  f.String("timezone", "", "New IANA timezone");
  f.String("label", "", "New label");
  f.String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newTriggerDeleteCmd() {
  return leaf("trigger-delete <autopilot-id> <trigger-id>", "Delete a trigger", 2,
              [](Command& c, const Args& args) {
                // Autopilot first, trigger second, as in the usage string. Both are strings, so
                // the compiler would not notice them reversed.
                return cli::runTriggerDelete(commandEnv(c), {args[0], args[1]});
              });
}

std::unique_ptr<Command> newTriggerRotateCmd() {
  auto c = leaf("trigger-rotate-url <autopilot-id> <trigger-id>",
                "Rotate the webhook URL of a webhook trigger", 2, [](Command& c, const Args& args) {
                  // The positional order is autopilot ID, trigger ID, yes, output. The handler
                  // does not prompt; it passes the --yes choice along with the IDs.
                  return cli::runTriggerRotateURL(
                      commandEnv(c), {args[0], args[1], c.GetBool("yes"), c.GetString("output")});
                });
  c->Flags().String("output", "json", kOutputHelp);
  c->Flags().Bool("yes", false, "Skip the interactive confirmation prompt", "y");
  return c;
}

}  // namespace

// Attaches the commands in the order of the calls below. AddCommand takes each one as a
// unique_ptr, so the group owns it from then on. `get` and `delete` are short enough to be built
// in place instead of in a builder of their own.
void addAutopilotCommands(Command& autopilot) {
  autopilot.AddCommand(newAutopilotListCmd());
  auto get = leaf("get <id>", "Get autopilot details (includes triggers)", 1,
                  [](Command& c, const Args& args) {
                    return cli::runAutopilotGet(commandEnv(c), {args[0], c.GetString("output")});
                  });
  get->Flags().String("output", "json", kOutputHelp);
  // The flag has to be registered before this move, because `get` is a null pointer afterwards.
  autopilot.AddCommand(std::move(get));
  autopilot.AddCommand(newAutopilotCreateCmd());
  autopilot.AddCommand(newAutopilotUpdateCmd());
  // No flags are registered on this command, so the temporary can go straight into AddCommand
  // without a named variable.
  autopilot.AddCommand(leaf("delete <id>", "Delete an autopilot", 1, [](Command& c, const Args& args) {
    return cli::runAutopilotDelete(commandEnv(c), {args[0]});
  }));
  autopilot.AddCommand(newAutopilotTriggerCmd());
  autopilot.AddCommand(newAutopilotRunsCmd());
  autopilot.AddCommand(newTriggerAddCmd());
  autopilot.AddCommand(newTriggerUpdateCmd());
  autopilot.AddCommand(newTriggerDeleteCmd());
  autopilot.AddCommand(newTriggerRotateCmd());
}

}  // namespace tavix::cmd
