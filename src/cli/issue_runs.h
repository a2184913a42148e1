// The commands around an issue's agent executions and its audience: `issue runs`,
// `run-messages`, `usage`, `rerun`, `cancel-task`, `search`, `clear-history` and
// `issue subscriber list|add|remove`. Each is one or two requests and a table, a
// line or the server's JSON.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "cli/command_env.h"

namespace tavix::cli {

struct IssueRunsOptions {
  std::string IssueRef;
  std::string Output = "table";
  bool FullID = false;
};

struct IssueRunMessagesOptions {
  std::string TaskRef;
  std::string IssueRef;  // scopes a short task prefix; may be empty
  long long Since = 0;   // above 0: only messages after this sequence number
  std::string Output = "json";
};

struct IssueUsageOptions {
  std::string IssueRef;
  std::string Output = "table";
};

struct IssueRerunOptions {
  std::string IssueRef;
  std::string Output = "json";
};

struct IssueCancelTaskOptions {
  std::string TaskRef;
  std::string IssueRef;
  std::string Output = "json";
};

struct IssueSearchOptions {
  std::string Query;
  long long Limit = 20;  // 0 or less: the server's choice
  bool IncludeClosed = false;
  std::string Output = "table";
};

struct IssueSubscriberOptions {
  std::string IssueRef;
  std::optional<std::string> User;    // a member or agent name, when --user was given
  std::optional<std::string> UserID;  // a UUID, when --user-id was given
  std::string Output;                 // list: "table"; add, remove: "json"
};

struct IssueClearHistoryOptions {
  std::string IssueRef;  // put into the path as typed
  bool Comments = true;
  bool Tasks = true;
  std::string Output = "json";
};

Error runIssueRuns(const CommandEnv& env, const IssueRunsOptions& opts);
Error runIssueRunMessages(const CommandEnv& env, const IssueRunMessagesOptions& opts);
Error runIssueUsage(const CommandEnv& env, const IssueUsageOptions& opts);
Error runIssueRerun(const CommandEnv& env, const IssueRerunOptions& opts);
Error runIssueCancelTask(const CommandEnv& env, const IssueCancelTaskOptions& opts);
Error runIssueSearch(const CommandEnv& env, const IssueSearchOptions& opts);
Error runIssueSubscriberList(const CommandEnv& env, const IssueSubscriberOptions& opts);
Error runIssueSubscriberAdd(const CommandEnv& env, const IssueSubscriberOptions& opts);
Error runIssueSubscriberRemove(const CommandEnv& env, const IssueSubscriberOptions& opts);
Error runIssueClearHistory(const CommandEnv& env, const IssueClearHistoryOptions& opts);

}  // namespace tavix::cli
