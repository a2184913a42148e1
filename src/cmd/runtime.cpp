/*
 * Declares the `tavix runtime` verbs and the nested `profile` group, leaving the work to functions
 * in cli. Each builder makes a leaf command whose action reads flags by name from the command it
 * is handed, packs them with the positional arguments into an options value and calls the matching
 * run function with the command's environment. Because flags are looked up by name when the action
 * runs, the string in a Get call has to match the one registered below it. addRuntimeCommands puts
 * the pieces together.
 */
#include "cmd/runtime.h"

#include "agent/agent.h"
#include "cli/runtime_commands.h"
#include "cmd/bootstrap.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// The action can ask for "output" although the flag is registered after it, since it is not called
// until the command line has been parsed. The other builders rely on the same order.
std::unique_ptr<Command> newRuntimeListCmd() {
  auto c = leaf("list", "List runtimes in the workspace", -1, [](Command& c, const Args&) {
    return cli::runRuntimeList(commandEnv(c), {c.GetString("output")});
  });
  c->Flags().String("output", "table", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newRuntimeUsageCmd() {
  auto c = leaf("usage <runtime-id>", "Get token usage for a runtime", 1, [](Command& c, const Args& args) {
    // The options are filled by position, so the order in these braces must follow the field order
    // of the options type: id, days, output. `usage r1 --days 30` passes "r1", 30 and "table".
    return cli::runRuntimeUsage(commandEnv(c), {args[0], c.GetInt("days"), c.GetString("output")});
  });
  c->Flags().String("output", "table", kOutputHelp);
  c->Flags().Int("days", 90, "Number of days of usage data to retrieve (max 365)");
  return c;
}

std::unique_ptr<Command> newRuntimeActivityCmd() {
  auto c = leaf("activity <runtime-id>", "Get hourly task activity for a runtime", 1,
                [](Command& c, const Args& args) {
                  return cli::runRuntimeActivity(commandEnv(c), {args[0], c.GetString("output")});
                });
  c->Flags().String("output", "table", kOutputHelp);
  return c;
}

// Prints JSON unless told otherwise, as profile create and update do, while the listings, rename
// and delete default to a table.
std::unique_ptr<Command> newRuntimeUpdateCmd() {
  auto c = leaf("update <runtime-id>", "Initiate a CLI update on a runtime", 1, [](Command& c, const Args& args) {
    return cli::runRuntimeUpdate(commandEnv(c),
                                 {args[0], c.GetString("target-version"), c.GetBool("wait"), c.GetString("output")});
  });
  // Marked required only in the help text here; left out, it reaches runRuntimeUpdate as an empty
  // string.
  c->Flags().String("target-version", "", "Target version to update to (required)");
  c->Flags().String("output", "json", kOutputHelp);
  c->Flags().Bool("wait", false, "Wait for update to complete (poll until done)");
  return c;
}

// Both arguments must be present even when clearing, so the name is cleared with an explicit empty
// argument: `rename r1 ""` passes "r1" and "".
std::unique_ptr<Command> newRuntimeRenameCmd() {
  auto c = leaf("rename <runtime-id> <name>", "Set a custom display name for a runtime", 2,
                [](Command& c, const Args& args) {
                  return cli::runRuntimeRename(commandEnv(c),
                                               {args[0], args[1], c.GetBool("machine"), c.GetString("output")});
                });
  c->longDesc =
      "Set (or clear) a runtime's custom display name.\n\nPass an empty name (\"\") to clear the custom name and fall "
      "back to the default. Use --machine to apply the name to every runtime on the same machine.";
  c->Flags().Bool("machine", false, "Apply the name to every runtime on the same machine");
  c->Flags().String("output", "table", kOutputHelp);
  return c;
}

// The cascade choice is handed on as a plain flag; nothing at this level looks at the agents bound
// to the runtime or asks for confirmation.
std::unique_ptr<Command> newRuntimeDeleteCmd() {
  auto c = leaf("delete <runtime-id>", "Delete a runtime from the workspace", 1, [](Command& c, const Args& args) {
    return cli::runRuntimeDelete(commandEnv(c), {args[0], c.GetBool("cascade"), c.GetString("output")});
  });
  c->longDesc =
      "Delete a runtime registration from the workspace.\n\nBy default this refuses when active agents are still "
      "bound to the runtime. Pass --cascade to archive those agents, cancel their queued/running tasks, and delete "
      "the runtime.";
  c->Flags().Bool("cascade", false,
                  "Archive active agents bound to the runtime, cancel their tasks, then delete the runtime");
  c->Flags().String("output", "table", kOutputHelp);
  return c;
}

// Named `list` like the runtime listing; the two do not clash because this one is added under
// `profile`.
std::unique_ptr<Command> newProfileListCmd() {
  auto c = leaf("list", "List custom runtime profiles in the workspace", -1, [](Command& c, const Args&) {
    return cli::runRuntimeProfileList(commandEnv(c), {c.GetString("output")});
  });
  c->Flags().String("output", "table", kOutputHelp);
  return c;
}

// Fields are assigned by name here, so their order does not matter as it does in the brace-filled
// calls above.
std::unique_ptr<Command> newProfileCreateCmd() {
  auto c = leaf("create", "Create a custom runtime profile", -1, [](Command& c, const Args&) {
    cli::RuntimeProfileCreateOptions o;
    o.ProtocolFamily = c.GetString("protocol-family");
    o.CommandName = c.GetString("command-name");
    o.DisplayName = c.GetString("display-name");
    o.Description = c.GetString("description");
    o.Output = c.GetString("output");
    // The family list comes from the agent library and travels with the options, so the run
    // function is told which families are accepted.
    o.SupportedFamilies = agent::SupportedTypes;
    return cli::runRuntimeProfileCreate(commandEnv(c), o);
  });
  c->Flags().String("protocol-family", "", "Supported backend the profile routes to (required)");
  c->Flags().String("command-name", "", "Executable the daemon resolves on PATH (required)");
  c->Flags().String("display-name", "", "Human-readable profile name (required)");
  c->Flags().String("description", "", "Optional description");
  c->Flags().String("output", "json", kOutputHelp);
  return c;
}

// Only fields the user gave should change, so an absent flag has to stay distinct from its
// default. The protocol family has no flag here because it cannot be changed after creation.
std::unique_ptr<Command> newProfileUpdateCmd() {
  auto c = leaf("update <profile-id>", "Update a custom runtime profile (protocol family is immutable)", 1,
                [](Command& c, const Args& args) {
                  cli::RuntimeProfileUpdateOptions o;
                  o.ID = args[0];
                  o.DisplayName = givenString(c, "display-name");
                  o.CommandName = givenString(c, "command-name");
                  o.Description = givenString(c, "description");
                  // The flag defaults to true, so reading it unconditionally would turn a disabled
                  // profile back on during a mere rename. With --enabled=false the field is set to
                  // false; without the flag it is left untouched.
                  if (c.Changed("enabled")) o.Enabled = c.GetBool("enabled");
                  o.Output = c.GetString("output");
                  return cli::runRuntimeProfileUpdate(commandEnv(c), o);
                });
  c->Flags().String("display-name", "", "New display name");
  c->Flags().String("command-name", "", "New command name");
  c->Flags().String("description", "", "New description");
  c->Flags().Bool("enabled", true, "Enable or disable the profile");
  c->Flags().String("output", "json", kOutputHelp);
  return c;
}

// Has no flags of its own, so the leaf is returned directly.
std::unique_ptr<Command> newProfileDeleteCmd() {
  return leaf("delete <profile-id>", "Delete a custom runtime profile", 1, [](Command& c, const Args& args) {
    return cli::runRuntimeProfileDelete(commandEnv(c), {args[0]});
  });
}

std::unique_ptr<Command> newProfileSetPathCmd() {
  auto c = leaf("set-path <profile-id>", "Pin a per-machine executable path for a runtime profile (local only)", 1,
                [](Command& c, const Args& args) {
                  // Profile and config path choose which CLI configuration the override belongs
                  // to. The profile here is the CLI's --profile, not the runtime profile, which is
                  // args[0].
                  return cli::runRuntimeProfileSetPath(commandEnv(c),
                                                       {args[0], c.GetString("path"), resolveProfile(c), resolveConfigPath(c)});
                });
  c->Flags().String("path", "", "Absolute path to the executable on this machine (required)");
  return c;
}

std::unique_ptr<Command> newProfileUnsetPathCmd() {
  return leaf("unset-path <profile-id>", "Remove a per-machine executable path override for a runtime profile", 1,
              [](Command& c, const Args& args) {
                // Uses the same field order as set-path; the empty string fills the place of the
                // path, which removal does not need.
                return cli::runRuntimeProfileUnsetPath(commandEnv(c), {args[0], "", resolveProfile(c), resolveConfigPath(c)});
              });
}

}  // namespace

void addRuntimeCommands(cmdkit::Command& runtime) {
  runtime.AddCommand(newRuntimeListCmd());
  runtime.AddCommand(newRuntimeUsageCmd());
  runtime.AddCommand(newRuntimeActivityCmd());
  runtime.AddCommand(newRuntimeUpdateCmd());
  runtime.AddCommand(newRuntimeRenameCmd());
  runtime.AddCommand(newRuntimeDeleteCmd());
  // The group gets no action of its own, just its children.
  auto profile = std::make_unique<Command>("profile", "Manage custom runtime profiles");
  profile->AddCommand(newProfileListCmd());
  profile->AddCommand(newProfileCreateCmd());
  profile->AddCommand(newProfileUpdateCmd());
  profile->AddCommand(newProfileDeleteCmd());
  profile->AddCommand(newProfileSetPathCmd());
  profile->AddCommand(newProfileUnsetPathCmd());
  // Ownership passes to the runtime group here and leaves `profile` null, so further children must
  // be added above this line.
  runtime.AddCommand(std::move(profile));
}

}  // namespace tavix::cmd
