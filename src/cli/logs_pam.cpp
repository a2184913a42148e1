/*
 * Checks the options of a log query, shapes them into a JSON intent and sends it to the server,
 * printing the reply as JSON. Each command first requires the agent's task context, then validates
 * its input, and only then opens a request scope, so bad input fails without a request. Planning
 * and querying share logQueryIntent and postPAM and differ in route and retry key. The helpers
 * without a log-specific name also serve other commands.
 */
#include "cli/logs_pam.h"

#include <chrono>
#include <ostream>

#include "base/secret.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/exact_json.h"
#include "cli/output.h"
#include "cli/path_segment.h"
#include "cli/request_scope.h"

namespace tavix::cli {
namespace {

constexpr const char* kLogsContext = "logs commands require an active Tavix Agent task";
constexpr const char* kPAMBase = "/api/capabilities/pam-ops/agent";

// Builds the request body, or fails on the first bad option. The repository, environment and other
// selectors go out as typed, blank or not, for the server to judge.
Result<OrderedJson> logQueryIntent(const LogQueryOptions& o) {
  auto start = parseLogTime(o.StartTime, "start-time");
  if (!start) return Fail(start.error());
  auto end = parseLogTime(o.EndTime, "end-time");
  if (!end) return Fail(end.error());
  // Both ends are allowed: 1 and 500 pass, 0 and 501 fail.
  if (o.Limit < 1 || o.Limit > 500) return Fail(NewError("--limit must be between 1 and 500"));
  std::string reason = TrimSpace(o.Reason);
  if (reason.empty()) return Fail(NewError("--reason is required"));
  OrderedJson intent = {{"repository_key", o.Repository}, {"environment", o.Environment},
                        {"delivery_unit", o.DeliveryUnit}, {"signal_role", o.SignalRole},
                        {"resource_id", o.ResourceID},     {"start_time", *start},
                        {"end_time", *end},                {"keywords", o.Keywords},
                        {"limit", o.Limit},                {"reason", reason}};
  // Optional fields are left out when blank, so the server sees no member rather than an empty
  // string.
  if (std::string v = TrimSpace(o.TraceID); !v.empty()) intent["trace_id"] = v;
  if (std::string v = TrimSpace(o.PlanID); !v.empty()) intent["plan_id"] = v;
  if (std::string v = TrimSpace(o.IdempotencyKey); !v.empty()) intent["idempotency_key"] = v;
  return intent;
}

}  // namespace

Result<std::int64_t> parseLogTime(std::string_view value, std::string_view flag) {
  std::string v = TrimSpace(value);
  if (v.empty()) return Fail(Errorf("--{} is required", flag));
  // Whole numbers are tried first and taken as milliseconds without a range check, so "2024" means
  // 2024 ms after the epoch and not a year.
  if (auto ms = Atoi(v)) return *ms;
  if (auto t = ParseRFC3339(v)) {
    // Fractions finer than a millisecond are dropped: 1970-01-01T00:00:01.5Z gives 1500.
    return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  }
  return Fail(Errorf("--{} must be Unix milliseconds or RFC3339", flag));
}

Error requirePAMAgentContext(const CommandEnv& env, const char* message) {
  if (TrimSpace(env.env.Get("TAVIX_TASK_ID")).empty() || TrimSpace(env.env.Get("TAVIX_AGENT_ID")).empty()) {
    return NewError(message);
  }
  return {};
}

// A new key differs on every call, so repeating a request under the same key requires passing that
// key in.
Result<std::string> pamRetryKey(std::string_view given) {
  std::string key = TrimSpace(given);
  if (!key.empty()) return key;
  auto hex = RandomHex(16);
  if (!hex) return Fail(hex.error());
  std::string h = *hex;
  // Position 12 is the first digit of the third group, after groups of 8 and 4.
  h[12] = '4';                                                    // version 4
  // Keeps the digit's two low bits and sets the top two to binary 10, which leaves 8, 9, a or b.
  // For example "e" is 14, 14 & 3 is 2, and the result is "a".
  h[16] = "89ab"[std::stoi(std::string(1, h[16]), nullptr, 16) & 3];  // RFC 4122 variant
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

// `phrase` names the action in front of a request error. A failure to open the scope is returned
// without it.
Error postPAM(const CommandEnv& env, const std::string& route, std::string body, const char* phrase,
              const std::map<std::string, std::string>& headers) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json reply;
  if (Error err = scope->client().SendJSONText(scope->ctx(), "POST", route, std::move(body), &reply, headers)) {
    return Wrap(err, phrase);
  }
  return PrintJSON(env.Out(), reply);
}

Error runPAMExecutionStatus(const CommandEnv& env, const std::string& executionID, const char* phrase) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json reply;
  std::string path = std::string(kPAMBase) + "/executions/" + pathSegment(executionID);
  if (Error err = scope->client().GetJSON(scope->ctx(), path, &reply)) return Wrap(err, phrase);
  return PrintJSON(env.Out(), reply);
}

Error runLogsPlan(const CommandEnv& env, const LogQueryOptions& o) {
  if (Error err = requirePAMAgentContext(env, kLogsContext)) return err;
  auto intent = logQueryIntent(o);
  if (!intent) return intent.error();
  return postPAM(env, std::string(kPAMBase) + "/logs/plan", MarshalGo(*intent), "plan logs");
}

// A key given by the user goes into both the body and the header. A generated one goes into the
// header only, because the intent is built from the options before the key exists.
Error runLogsQuery(const CommandEnv& env, const LogQueryOptions& o) {
  if (Error err = requirePAMAgentContext(env, kLogsContext)) return err;
  auto intent = logQueryIntent(o);
  if (!intent) return intent.error();
  auto key = pamRetryKey(o.IdempotencyKey);
  if (!key) return key.error();
  return postPAM(env, std::string(kPAMBase) + "/logs/query", MarshalGo(*intent), "query logs",
                 {{"Idempotency-Key", *key}});
}

Error runLogsStatus(const CommandEnv& env, const std::string& executionID) {
  if (Error err = requirePAMAgentContext(env, kLogsContext)) return err;
  return runPAMExecutionStatus(env, executionID, "get logs status");
}

}  // namespace tavix::cli
