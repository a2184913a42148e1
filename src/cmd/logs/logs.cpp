/*
 * Builds the logs command group and runs its verbs. The plan and query commands come from one
 * factory that binds flags to a shared options record; at run time that record is checked, turned
 * into an ordered JSON intent and posted to a route of its own for each verb. The run functions,
 * status included, first require an active agent task, so outside one no option is examined and no
 * request goes out. Query also sends a retry key as a header.
 */
#include "cmd/logs/logs.h"

#include <chrono>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/exact_json.h"
#include "cmd/help.h"
#include "cmd/logs/shared.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

constexpr const char* kLogsContext = "logs commands require an active Tavix Agent task";

// Plan and query differ only in name, description and run function, so a flag added here appears
// on both. A non-empty `runF` replaces `run` and gets the parsed options without a CommandEnv
// being made.
std::unique_ptr<Command> logQueryCmd(const char* use, const char* shortDesc,
                                     Error (*run)(const CommandEnv&, const LogQueryOptions&),
                                     cmdkit::RunFunc<LogQueryOptions> runF) {
  // The flags write through raw pointers into this record, and the action reads it after this
  // function has returned. The shared pointer captured by the action keeps the record alive until
  // then.
  auto o = std::make_shared<LogQueryOptions>();
  auto c = std::make_unique<Command>(use, shortDesc);
  c->run = [o, run, runF](Command& c, const Args&) { return runF ? runF(*o) : run(commandEnv(c), *o); };
  auto& f = c->Flags();
  f.String(&o->Repository, "repository", "", kPAMRepositoryHelp);
  f.String(&o->Environment, "environment", "", "Log environment label");
  f.String(&o->DeliveryUnit, "delivery-unit", "", "Optional delivery unit");
  f.String(&o->SignalRole, "signal-role", "", "Optional log signal role");
  f.String(&o->ResourceID, "resource-id", "", "PAM log stream resource selected from plan candidates");
  f.String(&o->StartTime, "start-time", "", "Query start time as Unix milliseconds or RFC3339");
  f.String(&o->EndTime, "end-time", "", "Query end time as Unix milliseconds or RFC3339");
  f.String(&o->Keywords, "keywords", "", "Optional log keyword filter");
  // The range in the help text is enforced by logQueryIntent, not by the flag: 0 and 501 are
  // accepted here and rejected there.
  f.Int(&o->Limit, "limit", 100, "Maximum number of log entries (1-500)");
  f.String(&o->Reason, "reason", "", "Reason shown in PAM audit history");
  f.String(&o->TraceID, "trace-id", "", "Optional trace correlation ID");
  f.String(&o->PlanID, "plan-id", "", "Plan ID returned by logs plan");
  f.String(&o->IdempotencyKey, "idempotency-key", "", "Stable retry key for one query");
  f.OutputForm("json", kPAMOutputHelp);
  return c;
}

// Checks run in the order start, end, limit, reason, and the first failure is returned, so a bad
// --start-time hides a missing --reason.
Result<OrderedJson> logQueryIntent(const LogQueryOptions& o) {
  auto start = parseLogTime(o.StartTime, "start-time");
  if (!start) return Fail(start.error());
  auto end = parseLogTime(o.EndTime, "end-time");
  if (!end) return Fail(end.error());
  if (o.Limit < 1 || o.Limit > 500) return Fail(NewError("--limit must be between 1 and 500"));
  std::string reason = TrimSpace(o.Reason);
  if (reason.empty()) return Fail(NewError("--reason is required"));
  OrderedJson intent = {{"repository_key", o.Repository}, {"environment", o.Environment},
                        {"delivery_unit", o.DeliveryUnit}, {"signal_role", o.SignalRole},
                        {"resource_id", o.ResourceID},     {"start_time", *start},
                        {"end_time", *end},                {"keywords", o.Keywords},
                        {"limit", o.Limit},                {"reason", reason}};
  // These three IDs are left out of the intent when blank, while the optional fields above are
  // sent even as empty strings.
  if (std::string v = TrimSpace(o.TraceID); !v.empty()) intent["trace_id"] = v;
  if (std::string v = TrimSpace(o.PlanID); !v.empty()) intent["plan_id"] = v;
  if (std::string v = TrimSpace(o.IdempotencyKey); !v.empty()) intent["idempotency_key"] = v;
  return intent;
}

}  // namespace

std::unique_ptr<Command> newLogsPlanCmd(cmdkit::RunFunc<LogQueryOptions> runF) {
  return logQueryCmd("plan", "Resolve the current Issue to a governed PAM log stream", &runLogsPlan,
                     std::move(runF));
}

std::unique_ptr<Command> newLogsQueryCmd(cmdkit::RunFunc<LogQueryOptions> runF) {
  return logQueryCmd("query", "Start a governed PAM log query", &runLogsQuery, std::move(runF));
}

std::unique_ptr<Command> newLogsCmd() {
  auto logs = std::make_unique<Command>("logs", "Query PAM logs for the current Agent task");
  logs->groupID = "core";
  // The callback captures nothing and adds the verbs to the group it is handed, so it does not
  // depend on locals of this function.
  logs->BuildLater([](Command& logs) {
    logs.AddCommand(newLogsPlanCmd());
    logs.AddCommand(newLogsQueryCmd());
    logs.AddCommand(pamStatusCmd("Read a PAM log execution started by the current Agent task", &runLogsStatus));
  });
  return logs;
}

Result<std::int64_t> parseLogTime(std::string_view value, std::string_view flag) {
  std::string v = TrimSpace(value);
  if (v.empty()) return Fail(Errorf("--{} is required", flag));
  // A plain integer is tried first and returned unchanged, so a value in seconds would be read as
  // milliseconds. 1704067200000 and 2024-01-01T00:00:00Z give the same result.
  if (auto ms = Atoi(v)) return *ms;
  if (auto t = ParseRFC3339(v)) {
    // The cast truncates whatever is finer than a millisecond.
    return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  }
  return Fail(Errorf("--{} must be Unix milliseconds or RFC3339", flag));
}

Error runLogsPlan(const CommandEnv& env, const LogQueryOptions& o) {
  if (Error err = requirePAMAgentContext(env, kLogsContext)) return err;
  auto intent = logQueryIntent(o);
  if (!intent) return intent.error();
  return postPAM(env, std::string(kPAMBase) + "/logs/plan", MarshalGo(*intent), "plan logs");
}

Error runLogsQuery(const CommandEnv& env, const LogQueryOptions& o) {
  if (Error err = requirePAMAgentContext(env, kLogsContext)) return err;
  auto intent = logQueryIntent(o);
  if (!intent) return intent.error();
  // The header gets a key even when the user gave none; the intent in the body carries one only if
  // --idempotency-key was set. Repeating that flag's value is what lets two runs share a key.
  auto key = pamRetryKey(o.IdempotencyKey);
  if (!key) return key.error();
  return postPAM(env, std::string(kPAMBase) + "/logs/query", MarshalGo(*intent), "query logs",
                 {{"Idempotency-Key", *key}});
}

Error runLogsStatus(const CommandEnv& env, const std::string& executionID) {
  if (Error err = requirePAMAgentContext(env, kLogsContext)) return err;
  return runPAMExecutionStatus(env, executionID, "get logs status");
}

}  // namespace tavix::cmd
