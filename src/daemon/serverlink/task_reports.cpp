/*
 * Encodes what the daemon sends about a task as ordered JSON. Each report builder pairs a body
 * with its route name in a TaskReport. The to_json overloads are called by the JSON library when a
 * record, or a vector of them, is turned into an OrderedJson, so usageReport reaches the
 * TaskUsageEntry overload once per entry. Keys come out in the order they are assigned, so moving
 * a line changes the text sent. Nothing here sends anything or keeps state between calls.
 */
#include "daemon/serverlink/task_reports.h"

#include "daemon/serverlink/wire_json.h"

namespace tavix::daemon {

using wire::PutOmitEmpty;
using wire::PutOptionalTime;
using wire::TimeText;

namespace {

// Zero counts as "not set" and leaves the key out; a negative number would still be written.
void putNonZero(OrderedJson& j, const char* key, std::int64_t n) {
  if (n != 0) j[key] = n;
}

}  // namespace

TaskReport messagesReport(const std::vector<TaskMessageData>& messages) {
  OrderedJson body = OrderedJson::object();
  // The assignment encodes each message in vector order; an empty vector gives "messages":[]
  // rather than dropping the key.
  body["messages"] = messages;
  return {"messages", std::move(body)};
}

TaskReport usageReport(const std::vector<TaskUsageEntry>& usage) {
  OrderedJson body = OrderedJson::object();
  body["usage"] = usage;
  return {"usage", std::move(body)};
}

TaskReport completeReport(std::string_view output, std::string_view branchName, std::string_view sessionID,
                          std::string_view workDir, std::string_view continuityState) {
  // "output" is written even when empty, while the rest appear only when set: output "done" with
  // session "s1" and nothing else gives {"output":"done","session_id":"s1"}.
  OrderedJson body = {{"output", output}};
  PutOmitEmpty(body, "branch_name", branchName);
  PutOmitEmpty(body, "session_id", sessionID);
  PutOmitEmpty(body, "work_dir", workDir);
  PutOmitEmpty(body, "session_continuity_state", continuityState);
  return {"complete", std::move(body)};
}

TaskReport failReport(std::string_view errorMessage, std::string_view sessionID, std::string_view workDir,
                      std::string_view failureReason, std::string_view continuityState) {
  // As with "output" above, "error" stays in the body even when the message is empty.
  OrderedJson body = {{"error", errorMessage}};
  PutOmitEmpty(body, "session_id", sessionID);
  PutOmitEmpty(body, "work_dir", workDir);
  PutOmitEmpty(body, "failure_reason", failureReason);
  PutOmitEmpty(body, "session_continuity_state", continuityState);
  return {"fail", std::move(body)};
}

TaskReport cancelReport(std::string_view sessionID, std::string_view workDir) {
  // Starting from an explicit object makes a cancel without session or directory encode as {}; a
  // default-constructed value would be null.
  OrderedJson body = OrderedJson::object();
  PutOmitEmpty(body, "session_id", sessionID);
  PutOmitEmpty(body, "work_dir", workDir);
  return {"cancel", std::move(body)};
}

bool knownTaskReportKind(std::string_view kind) {
  // The match is exact and case-sensitive. These names must stay in step with the kinds the
  // builders above return, so a new builder needs its kind added here.
  return kind == "messages" || kind == "usage" || kind == "complete" || kind == "fail" || kind == "cancel";
}

void to_json(OrderedJson& j, const TaskMessageData& v) {
  j = OrderedJson::object();
  j["seq"] = v.Seq;
  j["type"] = v.Type;
  PutOmitEmpty(j, "tool", v.Tool);
  PutOmitEmpty(j, "content", v.Content);
  // empty() holds for {} and [] but not for a scalar, so an input of 0 or "" is still sent.
  if (!v.Input.is_null() && !v.Input.empty()) j["input"] = OrderedJson(v.Input);
  PutOmitEmpty(j, "output", v.Output);
}

void to_json(OrderedJson& j, const TaskUsageEntry& v) {
  // Zero counts are kept here, unlike those that go through putNonZero.
  j = OrderedJson{{"provider", v.Provider},
                  {"model", v.Model},
                  {"input_tokens", v.InputTokens},
                  {"output_tokens", v.OutputTokens},
                  {"cache_read_tokens", v.CacheReadTokens},
                  {"cache_write_tokens", v.CacheWriteTokens}};
}

void to_json(OrderedJson& j, const StartupObservationData& v) {
  j = OrderedJson::object();
  j["stage"] = v.Stage;
  j["duration_secs"] = v.DurationSecs;
  j["result"] = v.Result;
  PutOmitEmpty(j, "error_class", v.ErrorClass);
  PutOmitEmpty(j, "session_mode", v.SessionMode);
  PutOmitEmpty(j, "process_mode", v.ProcessMode);
  PutOmitEmpty(j, "output_kind", v.OutputKind);
}

void to_json(OrderedJson& j, const StartupObservationsPayload& v) {
  j = OrderedJson::object();
  j["provider"] = v.Provider;
  j["runtime_mode"] = v.RuntimeMode;
  j["session_mode"] = v.SessionMode;
  // An empty list is written as null; assigning the empty vector directly would give [].
  j["observations"] = v.Observations.empty() ? OrderedJson(nullptr) : OrderedJson(v.Observations);
}

void to_json(OrderedJson& j, const ActivityStage& v) {
  j = OrderedJson::object();
  j["stage"] = v.Stage;
  // A missing start is written as the zero time, whereas a missing end drops its key, which is how
  // a running stage shows.
  j["started_at"] = TimeText(v.StartedAt);
  PutOptionalTime(j, "ended_at", v.EndedAt);
  putNonZero(j, "repair_count", v.RepairCount);
}

void to_json(OrderedJson& j, const TaskActivity& v) {
  j = OrderedJson::object();
  PutOmitEmpty(j, "business_stage", v.BusinessStage);
  if (!v.StageHistory.empty()) j["stage_history"] = v.StageHistory;
  putNonZero(j, "repair_count", v.RepairCount);
  PutOmitEmpty(j, "connection_state", v.ConnectionState);
  PutOptionalTime(j, "connection_updated_at", v.ConnectionUpdatedAt);
  putNonZero(j, "retry_count", v.RetryCount);
  PutOptionalTime(j, "updated_at", v.UpdatedAt);
  // The kind and the two times after it are always present, even when empty or unset.
  j["kind"] = v.Kind;
  j["stage_started_at"] = TimeText(v.StageStartedAt);
  j["last_activity_at"] = TimeText(v.LastActivityAt);
  PutOptionalTime(j, "last_output_at", v.LastOutputAt);
}

}  // namespace tavix::daemon
