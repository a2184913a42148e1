// `issue workflow get|retry|handoff|review|dependency request|dependency decide|
// complete`: the steps of a server-side workflow whose node an issue is. The logic
// is the server's; these runs check their inputs, take the workflow's id and version
// from the issue's workflow context, send one request and print the answer as JSON.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmdkit/command.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"

namespace tavix::cmd {

struct IssueWorkflowHandoffOptions {
  std::string IssueRef;
  std::string DeliverableID;
  std::string Summary;
  std::vector<std::string> References;
};

struct IssueWorkflowReviewOptions {
  std::string IssueRef;
  std::string AcceptanceID;
  std::string Decision;
  std::string Reason;
};

struct IssueWorkflowRequestOptions {
  std::string IssueRef;
  std::string Source;
  std::string Target;
  std::string Gate = "completion";
  std::string Deliverable;
  std::string Description;
  std::string ReviewerType = "member";
  std::string ReviewerID;
};

struct IssueWorkflowDecideOptions {
  std::string IssueRef;
  std::string ProposalID;
  std::string Decision;
  std::string Resolution;
  std::string Reason;
};

struct IssueWorkflowCompleteOptions {
  std::string IssueRef;
  std::string SubmissionsFile;
  bool AllowExternalFile = false;
};

// One deliverable handed in by `complete`.
struct issueWorkflowSubmissionFileEntry {
  std::string DeliverableID;
  std::string Summary;
  std::vector<std::string> References;
};
void to_json(OrderedJson& j, const issueWorkflowSubmissionFileEntry& e);

// The submissions file: one JSON array of objects with the keys deliverable_id,
// summary and references (matched ignoring case, no others), ids and summaries
// trimmed, non-empty, ids unique. What follows the array is ignored.
Result<std::vector<issueWorkflowSubmissionFileEntry>> parseIssueWorkflowSubmissions(
    std::string_view data);

Error runIssueWorkflowGet(const cli::CommandEnv& env, const std::string& issueRef);
Error runIssueWorkflowRetry(const cli::CommandEnv& env, const std::string& issueRef);
Error runIssueWorkflowHandoff(const cli::CommandEnv& env, const IssueWorkflowHandoffOptions& opts);
Error runIssueWorkflowReview(const cli::CommandEnv& env, const IssueWorkflowReviewOptions& opts);
Error runIssueWorkflowDependencyRequest(const cli::CommandEnv& env,
                                        const IssueWorkflowRequestOptions& opts);
Error runIssueWorkflowDependencyDecide(const cli::CommandEnv& env,
                                       const IssueWorkflowDecideOptions& opts);
Error runIssueWorkflowComplete(const cli::CommandEnv& env, const IssueWorkflowCompleteOptions& opts);


// The verbs; a test's `runF` takes the place of the run.
// get and retry name only the issue, which is what a test's run receives.
std::unique_ptr<cmdkit::Command> newIssueWorkflowGetCmd(cmdkit::RunFunc<std::string> runF = {});
std::unique_ptr<cmdkit::Command> newIssueWorkflowRetryCmd(cmdkit::RunFunc<std::string> runF = {});
std::unique_ptr<cmdkit::Command> newIssueWorkflowHandoffCmd(
    cmdkit::RunFunc<IssueWorkflowHandoffOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueWorkflowReviewCmd(
    cmdkit::RunFunc<IssueWorkflowReviewOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueWorkflowCompleteCmd(
    cmdkit::RunFunc<IssueWorkflowCompleteOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueWorkflowRequestCmd(
    cmdkit::RunFunc<IssueWorkflowRequestOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueWorkflowDecideCmd(
    cmdkit::RunFunc<IssueWorkflowDecideOptions> runF = {});
// The `workflow` subgroup with its verbs and its `dependency` subgroup.
std::unique_ptr<cmdkit::Command> newIssueWorkflowCmd();

}  // namespace tavix::cmd
