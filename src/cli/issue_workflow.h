// `issue workflow get|retry|handoff|review|dependency request|dependency decide|
// complete`: the steps of a server-side workflow whose node an issue is. The logic
// is the server's; these runs check their inputs, take the workflow's id and version
// from the issue's workflow context, send one request and print the answer as JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"

namespace tavix::cli {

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

Error runIssueWorkflowGet(const CommandEnv& env, const std::string& issueRef);
Error runIssueWorkflowRetry(const CommandEnv& env, const std::string& issueRef);
Error runIssueWorkflowHandoff(const CommandEnv& env, const IssueWorkflowHandoffOptions& opts);
Error runIssueWorkflowReview(const CommandEnv& env, const IssueWorkflowReviewOptions& opts);
Error runIssueWorkflowDependencyRequest(const CommandEnv& env,
                                        const IssueWorkflowRequestOptions& opts);
Error runIssueWorkflowDependencyDecide(const CommandEnv& env,
                                       const IssueWorkflowDecideOptions& opts);
Error runIssueWorkflowComplete(const CommandEnv& env, const IssueWorkflowCompleteOptions& opts);

}  // namespace tavix::cli
