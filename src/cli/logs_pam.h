// `logs plan|query|status`: governed log queries of the server's PAM operations
// capability, for an agent inside a daemon task only. The server decides what may
// be read and records the stated reason; the commands check and shape the input,
// send one request and print the reply whole as JSON.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command_env.h"

namespace tavix::cli {

struct LogQueryOptions {
  std::string Repository;
  std::string Environment;
  std::string DeliveryUnit;
  std::string SignalRole;
  std::string ResourceID;
  std::string StartTime;
  std::string EndTime;
  std::string Keywords;
  std::int64_t Limit = 100;
  std::string Reason;
  std::string TraceID;
  std::string PlanID;
  std::string IdempotencyKey;
};

Error runLogsPlan(const CommandEnv& env, const LogQueryOptions& opts);
Error runLogsQuery(const CommandEnv& env, const LogQueryOptions& opts);
Error runLogsStatus(const CommandEnv& env, const std::string& executionID);

// Shared with the release commands.

// Fails with `message` unless TAVIX_TASK_ID and TAVIX_AGENT_ID are both non-blank.
Error requirePAMAgentContext(const CommandEnv& env, const char* message);
// The trimmed key when it is not empty, else a new random (version 4) UUID.
Result<std::string> pamRetryKey(std::string_view given);
// GET of the execution the current task started; the reply printed as JSON.
Error runPAMExecutionStatus(const CommandEnv& env, const std::string& executionID, const char* phrase);
// `body` (JSON text) POSTed to `route` with optional extra headers; the reply printed.
Error postPAM(const CommandEnv& env, const std::string& route, std::string body, const char* phrase,
              const std::map<std::string, std::string>& headers = {});
// Unix milliseconds, or an RFC 3339 time with seconds and a zone.
Result<std::int64_t> parseLogTime(std::string_view value, std::string_view flag);

}  // namespace tavix::cli
