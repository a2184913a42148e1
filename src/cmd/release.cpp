/*
 * Builds the `release` command with its plan, execute and status verbs, each handing its input to
 * a cli::runRelease function. Plan and execute share the intent flags, which addIntentFlags
 * declares and intentOptions reads back by name, so a renamed flag must change in both. Flags
 * called required in their help text are not checked at this level; they are passed on with the
 * empty default when left out.
 */
#include "cmd/release.h"

#include <string>
#include <vector>

#include "cli/release_pam.h"
#include "cmd/command_env.h"
#include "cmd/help.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// Values are matched by position, and all eight are strings, so a swapped pair would still compile
// and send, say, the branch as the commit.
cli::ReleaseIntentOptions intentOptions(Command& c) {
  return {c.GetString("repository"),          c.GetString("environment"),
          c.GetString("delivery-unit"),       c.GetString("branch"),
          c.GetString("commit"),              c.GetString("jenkins-resource-id"),
          c.GetString("varnock-project-id"),  c.GetString("route-id")};
}

void addIntentFlags(cmdkit::FlagSet& f) {
  f.String("repository", "", kPAMRepositoryHelp);
  f.String("environment", "", "Target environment label (required)");
  f.String("delivery-unit", "", "Optional project-defined delivery unit");
  f.String("branch", "", "Branch being released (required)");
  f.String("commit", "", "Git commit SHA being released (required)");
  f.String("jenkins-resource-id", "", "PAM Jenkins resource selected from plan candidates");
  f.String("varnock-project-id", "", "Varnock project paired with the selected Jenkins candidate");
  f.String("route-id", "", "Confirmed delivery route selected from ambiguous plan candidates");
  // Not part of the intent that intentOptions collects, but plan and execute both need it; status
  // declares its own.
  f.String("output", "json", kPAMOutputHelp);
}

}  // namespace

std::unique_ptr<Command> newReleaseCmd() {
  auto release = std::make_unique<Command>("release", "Plan and run an Issue-scoped PAM release");
  release->groupID = "core";

  auto plan = std::make_unique<Command>("plan", "Resolve the current Issue repository to a confirmed Jenkins job");
  // Captures nothing: the flags are read from `c` when the command runs, after parsing.
  plan->run = [](Command& c, const Args&) { return cli::runReleasePlan(commandEnv(c), intentOptions(c)); };
  addIntentFlags(plan->Flags());
  release->AddCommand(std::move(plan));

  auto execute = std::make_unique<Command>("execute", "Create a PAM release execution");
  execute->run = [](Command& c, const Args&) {
    cli::ReleaseExecuteOptions o;
    o.Intent = intentOptions(c);
    o.PlanID = c.GetString("plan-id");
    o.Reason = c.GetString("reason");
    // Both parameter sources are passed on as given; no choice between them is made here.
    o.ParametersJSON = c.GetString("parameters-json");
    o.ParametersStdin = c.GetBool("parameters-stdin");
    o.IdempotencyKey = c.GetString("idempotency-key");
    return cli::runReleaseExecute(commandEnv(c), o);
  };
  // Refers into the command that `execute` owns, so the flags are declared before the move below
  // empties that pointer.
  auto& f = execute->Flags();
  addIntentFlags(f);
  f.String("plan-id", "", "Optional plan correlation ID returned by release plan");
  f.String("reason", "", "Reason shown in PAM audit history");
  f.String("parameters-json", "",
           "Jenkins parameters as a JSON object; prefer --parameters-stdin for sensitive values");
  f.Bool("parameters-stdin", false, "Read the Jenkins parameter JSON object from stdin");
  f.String("idempotency-key", "", "Stable retry key; generated when omitted");
  release->AddCommand(std::move(execute));

  auto status = std::make_unique<Command>("status <execution-id>",
                                          "Read a PAM execution started by the current Agent task");
  // The run reads a[0] without a check of its own and relies on this count.
  status->args = exactArgs(1);
  status->run = [](Command& c, const Args& a) { return cli::runReleaseStatus(commandEnv(c), a[0]); };
  status->Flags().String("output", "json", kPAMOutputHelp);
  release->AddCommand(std::move(status));
  return release;
}

}  // namespace tavix::cmd
