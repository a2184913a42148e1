// The commands around an issue's agent executions and its audience: `issue runs`,
// `run-messages`, `usage`, `rerun`, `cancel-task`, `search`, `clear-history` and
// `issue subscriber list|add|remove`. Each is one or two requests and a table, a
// line or the server's JSON.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cmdkit/command.h"
#include "base/error.h"
#include "cli/command_env.h"

namespace tavix::cmd {

struct IssueRunsOptions {
  std::string IssueRef;
  std::string Output = "table";
  bool FullID = false;
};

struct IssueRunMessagesOptions {
  std::string TaskRef;
  std::string IssueRef;  // scopes a short task prefix; may be empty
  int64_t Since = 0;     // above 0: only messages after this sequence number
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
  int64_t Limit = 20;    // 0 or less: the server's choice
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

Error runIssueRuns(const cli::CommandEnv& env, const IssueRunsOptions& opts);
Error runIssueRunMessages(const cli::CommandEnv& env, const IssueRunMessagesOptions& opts);
Error runIssueUsage(const cli::CommandEnv& env, const IssueUsageOptions& opts);
Error runIssueRerun(const cli::CommandEnv& env, const IssueRerunOptions& opts);
Error runIssueCancelTask(const cli::CommandEnv& env, const IssueCancelTaskOptions& opts);
Error runIssueSearch(const cli::CommandEnv& env, const IssueSearchOptions& opts);
Error runIssueSubscriberList(const cli::CommandEnv& env, const IssueSubscriberOptions& opts);
Error runIssueSubscriberAdd(const cli::CommandEnv& env, const IssueSubscriberOptions& opts);
Error runIssueSubscriberRemove(const cli::CommandEnv& env, const IssueSubscriberOptions& opts);
Error runIssueClearHistory(const cli::CommandEnv& env, const IssueClearHistoryOptions& opts);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newIssueRunsCmd(cmdkit::RunFunc<IssueRunsOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueRunMessagesCmd(
    cmdkit::RunFunc<IssueRunMessagesOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueUsageCmd(cmdkit::RunFunc<IssueUsageOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueRerunCmd(cmdkit::RunFunc<IssueRerunOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueCancelTaskCmd(
    cmdkit::RunFunc<IssueCancelTaskOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueSearchCmd(cmdkit::RunFunc<IssueSearchOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueClearHistoryCmd(
    cmdkit::RunFunc<IssueClearHistoryOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueSubscriberListCmd(
    cmdkit::RunFunc<IssueSubscriberOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueSubscriberAddCmd(
    cmdkit::RunFunc<IssueSubscriberOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueSubscriberRemoveCmd(
    cmdkit::RunFunc<IssueSubscriberOptions> runF = {});
// The `subscriber` subgroup with its verbs.
std::unique_ptr<cmdkit::Command> newIssueSubscriberCmd();

}  // namespace tavix::cmd
