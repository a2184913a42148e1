// `tavix logs plan|query|status`: governed log queries of the server's PAM operations
// capability, for an agent inside a daemon task only. The server decides what may be
// read and records the stated reason; the verbs check and shape the input, send one
// request and print the reply whole as JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// The options of plan and query.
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

// The `logs` group with its verbs.
std::unique_ptr<cmdkit::Command> newLogsCmd();
// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newLogsPlanCmd(cmdkit::RunFunc<LogQueryOptions> runF = {});
std::unique_ptr<cmdkit::Command> newLogsQueryCmd(cmdkit::RunFunc<LogQueryOptions> runF = {});

Error runLogsPlan(const cli::CommandEnv& env, const LogQueryOptions& opts);
Error runLogsQuery(const cli::CommandEnv& env, const LogQueryOptions& opts);
Error runLogsStatus(const cli::CommandEnv& env, const std::string& executionID);

// Unix milliseconds, or an RFC 3339 time with seconds and a zone.
Result<std::int64_t> parseLogTime(std::string_view value, std::string_view flag);

}  // namespace tavix::cmd
