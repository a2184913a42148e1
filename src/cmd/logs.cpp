/*
 * Builds the `logs` command tree and hands each subcommand to a runner in cli. The plan and query
 * subcommands come from one factory, so they accept the same flags and differ only in name,
 * description and runner. When one runs, its flags are gathered into a LogQueryOptions and passed
 * on with the command's environment. The status subcommand takes an execution id instead.
 */
#include <string>
#include <vector>

#include "cli/logs_pam.h"
#include "cmd/command_env.h"
#include "cmd/help.h"
#include "cmd/release.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// Each name read here must match a flag registered in logQueryCmd, with the same type. Text flags
// default to "", so an omitted flag and an explicit empty one look the same to the runner. The
// output flag is not copied.
cli::LogQueryOptions logQueryOptions(Command& c) {
  cli::LogQueryOptions o;
  o.Repository = c.GetString("repository");
  o.Environment = c.GetString("environment");
  o.DeliveryUnit = c.GetString("delivery-unit");
  o.SignalRole = c.GetString("signal-role");
  o.ResourceID = c.GetString("resource-id");
  o.StartTime = c.GetString("start-time");
  o.EndTime = c.GetString("end-time");
  o.Keywords = c.GetString("keywords");
  o.Limit = c.GetInt("limit");
  o.Reason = c.GetString("reason");
  o.TraceID = c.GetString("trace-id");
  o.PlanID = c.GetString("plan-id");
  o.IdempotencyKey = c.GetString("idempotency-key");
  return o;
}

std::unique_ptr<Command> logQueryCmd(const char* use, const char* shortDesc,
                                     Error (*run)(const cli::CommandEnv&, const cli::LogQueryOptions&)) {
  auto c = std::make_unique<Command>(use, shortDesc);
  // Captures the function pointer by value, because the callback runs after this factory has
  // returned.
  c->run = [run](Command& c, const Args&) { return run(commandEnv(c), logQueryOptions(c)); };
  auto& f = c->Flags();
  f.String("repository", "", kPAMRepositoryHelp);
  f.String("environment", "", "Log environment label");
  f.String("delivery-unit", "", "Optional delivery unit");
  f.String("signal-role", "", "Optional log signal role");
  f.String("resource-id", "", "PAM log stream resource selected from plan candidates");
  f.String("start-time", "", "Query start time as Unix milliseconds or RFC3339");
  f.String("end-time", "", "Query end time as Unix milliseconds or RFC3339");
  f.String("keywords", "", "Optional log keyword filter");
  f.Int("limit", 100, "Maximum number of log entries (1-500)");
  f.String("reason", "", "Reason shown in PAM audit history");
  f.String("trace-id", "", "Optional trace correlation ID");
  f.String("plan-id", "", "Plan ID returned by logs plan");
  f.String("idempotency-key", "", "Stable retry key for one query");
  f.String("output", "json", kPAMOutputHelp);
  return c;
}

}  // namespace

std::unique_ptr<Command> newLogsCmd() {
  auto logs = std::make_unique<Command>("logs", "Query PAM logs for the current Agent task");
  logs->groupID = "core";
  logs->AddCommand(logQueryCmd("plan", "Resolve the current Issue to a governed PAM log stream", &cli::runLogsPlan));
  logs->AddCommand(logQueryCmd("query", "Start a governed PAM log query", &cli::runLogsQuery));
  auto status = std::make_unique<Command>("status <execution-id>",
                                          "Read a PAM log execution started by the current Agent task");
  // The callback below reads a[0] without checking the size, so it relies on this one-argument
  // rule.
  status->args = exactArgs(1);
  status->run = [](Command& c, const Args& a) { return cli::runLogsStatus(commandEnv(c), a[0]); };
  status->Flags().String("output", "json", kPAMOutputHelp);
  logs->AddCommand(std::move(status));
  return logs;
}

}  // namespace tavix::cmd
