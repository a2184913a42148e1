// The read-only issue commands: list (filtered, sorted, paged), get, the pull
// requests linked to an issue, and its sub-issues grouped by stage.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmdkit/command.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"

namespace tavix::cmd {

struct IssueListOptions {
  std::string Output = "table";
  bool FullID = false;
  std::string Status;
  std::string Priority;
  std::optional<std::string> Assignee;    // present when --assignee was given
  std::optional<std::string> AssigneeID;  // present when --assignee-id was given
  std::string Project;
  std::vector<std::string> Metadata;      // key=value filters
  int64_t Limit = 50;
  int64_t Offset = 0;
  std::string Sort;
  std::string Direction;
};

struct IssueGetOptions {
  std::string IssueRef;
  std::string Output = "json";
};

struct IssuePullRequestsOptions {
  std::string IssueRef;
  std::string Output = "table";
};

struct IssueChildrenOptions {
  std::string IssueRef;
  std::string Output = "table";
  bool FullID = false;  // accepted; the children table shows no id column
};

Error runIssueList(const cli::CommandEnv& env, const IssueListOptions& opts);
Error runIssueGet(const cli::CommandEnv& env, const IssueGetOptions& opts);
Error runIssuePullRequests(const cli::CommandEnv& env, const IssuePullRequestsOptions& opts);
Error runIssueChildren(const cli::CommandEnv& env, const IssueChildrenOptions& opts);

// Pieces the commands share with others.
std::string pullRequestURL(const Json& pr);
std::string countAttachments(const Json& issue);
std::optional<long long> childStage(const Json& issue);
std::vector<Json> normalizePullRequestList(const Json& answer);
void printIssuePullRequestsTable(std::ostream& out, const std::vector<Json>& prs);
// Cut to the calendar day: at most the first 10 characters.
std::string dateCell(const Json& issue, std::string_view key);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newIssueListCmd(cmdkit::RunFunc<IssueListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueGetCmd(cmdkit::RunFunc<IssueGetOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssuePullRequestsCmd(
    cmdkit::RunFunc<IssuePullRequestsOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueChildrenCmd(
    cmdkit::RunFunc<IssueChildrenOptions> runF = {});

}  // namespace tavix::cmd
