/*
 * Declares the five label verbs and hangs them on the group passed in. Each builder pairs a
 * handler with its flags; when the verb runs, the handler reads those flags by name, packs them
 * with any positional ID into an options struct and returns the result of the matching cli run
 * function. Output defaults to a table for list and to JSON for the other four.
 */
#include "cmd/label.h"

#include "cli/label_commands.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

std::unique_ptr<Command> newLabelListCmd() {
  auto c = leaf("list", "List labels (workspace; with --project also includes that project's labels)",
                -1, [](Command& c, const Args&) {
                  // Project, output and full-id bind by position, so this order must follow the
                  // fields of LabelListOptions.
                  cli::LabelListOptions o{c.GetString("project"), c.GetString("output"),
                                          c.GetBool("full-id")};
                  return cli::runLabelList(commandEnv(c), o);
                });
  c->Flags().String("project", "",
                    "Project ID or UUID prefix — list workspace labels plus this project's labels");
  c->Flags().String("output", "table", kOutputHelp);
  c->Flags().Bool("full-id", false, "Show full UUIDs in table output");
  return c;
}

std::unique_ptr<Command> newLabelGetCmd() {
  // The ID is passed on as typed; nothing is looked up in this layer.
  auto c = leaf("get <id>", "Get label details", 1, [](Command& c, const Args& args) {
    return cli::runLabelGet(commandEnv(c), {args[0], c.GetString("output")});
  });
  c->Flags().String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newLabelCreateCmd() {
  auto c = leaf("create", "Create a new label (workspace by default; --project for project-scoped)",
                -1, [](Command& c, const Args&) {
                  // All four values are strings bound by position. A --name or --color left out
                  // arrives at runLabelCreate as the empty default, and an empty project stands
                  // for workspace scope.
                  cli::LabelCreateOptions o{c.GetString("name"), c.GetString("color"),
                                            c.GetString("project"), c.GetString("output")};
                  return cli::runLabelCreate(commandEnv(c), o);
                });
  c->Flags().String("name", "", "Label name (required)");
  c->Flags().String("color", "", "Hex color like #3b82f6 (required)");
  c->Flags().String("project", "",
                    "Project ID or UUID prefix — create a project-scoped label (default: "
                    "workspace-scoped)");
  c->Flags().String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newLabelUpdateCmd() {
  auto c = leaf("update <id>", "Update a label", 1, [](Command& c, const Args& args) {
    // Both new values are read with GetString, so a flag left out arrives as its empty default,
    // just like one given as an empty string.
    cli::LabelUpdateOptions o{args[0], c.GetString("name"), c.GetString("color"),
                              c.GetString("output")};
    return cli::runLabelUpdate(commandEnv(c), o);
  });
  c->Flags().String("name", "", "New name");
  c->Flags().String("color", "", "New hex color");
  c->Flags().String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newLabelDeleteCmd() {
  auto c = leaf("delete <id>", "Delete a label", 1, [](Command& c, const Args& args) {
    // Even a deletion takes an output format, which is handed to the run function with the ID.
    return cli::runLabelDelete(commandEnv(c), {args[0], c.GetString("output")});
  });
  c->Flags().String("output", "json", kOutputHelp);
  return c;
}

}  // namespace

// Assigning longDesc replaces any long text the group already had. Each builder returns a finished
// command, and the group takes it over directly.
void addLabelCommands(cmdkit::Command& label) {
  label.longDesc =
      "Work with issue labels.\n"
      "\n"
      "Labels default to workspace scope. Pass --project <id-or-prefix> on create to make\n"
      "a project-scoped label, or on list to include that project's labels alongside\n"
      "workspace-global ones (same project resolve as issue create --project).";
  label.AddCommand(newLabelListCmd());
  label.AddCommand(newLabelGetCmd());
  label.AddCommand(newLabelCreateCmd());
  label.AddCommand(newLabelUpdateCmd());
  label.AddCommand(newLabelDeleteCmd());
}

}  // namespace tavix::cmd
