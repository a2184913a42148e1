// What the daemon reports about a running task: streamed messages, token usage,
// activity and the timing of the agent's start-up. The daemon only encodes these;
// keys come out in the order below, optional ones left out when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tavix::daemon {

// One streamed agent message.
struct TaskMessageData {
  std::int64_t Seq = 0;  // rises from message to message within the task
  std::string Type;      // "text", "thinking", "tool_use", "tool_result", "error", ...
  std::string Tool;      // optional
  std::string Content;   // optional
  Json Input;            // optional: the tool's input object; null or {} is left out
  std::string Output;    // optional
};

// Token usage of one provider and model; every count is always sent.
struct TaskUsageEntry {
  std::string Provider;
  std::string Model;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CacheReadTokens = 0;
  std::int64_t CacheWriteTokens = 0;
};

// One timed stage of the agent's start-up.
struct StartupObservationData {
  std::string Stage;
  double DurationSecs = 0;  // "duration_secs"
  std::string Result;
  std::string ErrorClass;   // optional
  std::string SessionMode;  // optional
  std::string ProcessMode;  // optional
  std::string OutputKind;   // optional
};

struct StartupObservationsPayload {
  std::string Provider;
  std::string RuntimeMode;
  std::string SessionMode;
  std::vector<StartupObservationData> Observations;
};

struct ActivityStage {
  std::string Stage;
  std::optional<SysTime> StartedAt;  // none is written as the zero time
  std::optional<SysTime> EndedAt;    // optional: none while the stage runs
  std::int64_t RepairCount = 0;      // optional
};

// What the agent is doing, sent with a progress report. Times without a value are
// left out when optional and written as the zero time otherwise.
struct TaskActivity {
  std::string BusinessStage;                // optional
  std::vector<ActivityStage> StageHistory;  // optional
  std::int64_t RepairCount = 0;             // optional
  std::string ConnectionState;              // optional
  std::optional<SysTime> ConnectionUpdatedAt;  // optional
  std::int64_t RetryCount = 0;              // optional
  std::optional<SysTime> UpdatedAt;         // optional
  std::string Kind;
  std::optional<SysTime> StageStartedAt;
  std::optional<SysTime> LastActivityAt;
  std::optional<SysTime> LastOutputAt;  // optional
};

// One report of a task's end as it goes on the wire: the route under the task it is
// posted to (Kind: "messages", "usage", "complete", "fail" or "cancel") and its body.
// The outcome calls build theirs here, so a report kept for a later delivery is the
// very one the first attempt sent.
struct TaskReport {
  std::string Kind;
  OrderedJson Body;
};
TaskReport messagesReport(const std::vector<TaskMessageData>& messages);
TaskReport usageReport(const std::vector<TaskUsageEntry>& usage);
TaskReport completeReport(std::string_view output, std::string_view branchName, std::string_view sessionID,
                          std::string_view workDir, std::string_view continuityState);
TaskReport failReport(std::string_view errorMessage, std::string_view sessionID, std::string_view workDir,
                      std::string_view failureReason, std::string_view continuityState);
TaskReport cancelReport(std::string_view sessionID, std::string_view workDir);
// Whether a kind names one of the reports above.
bool knownTaskReportKind(std::string_view kind);

void to_json(OrderedJson& j, const TaskMessageData& v);
void to_json(OrderedJson& j, const TaskUsageEntry& v);
void to_json(OrderedJson& j, const StartupObservationData& v);
void to_json(OrderedJson& j, const StartupObservationsPayload& v);
void to_json(OrderedJson& j, const ActivityStage& v);
void to_json(OrderedJson& j, const TaskActivity& v);

}  // namespace tavix::daemon
