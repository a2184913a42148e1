/*
 * Assembles the `issue` command from the verbs and subgroups that sibling sources build. The group
 * is returned at once, while its children are attached by a callback handed to BuildLater.
 */
#include "cmd/issue/issue.h"

#include "cmd/issue/attachment.h"
#include "cmd/issue/comment.h"
#include "cmd/issue/label.h"
#include "cmd/issue/metadata.h"
#include "cmd/issue/pin.h"
#include "cmd/issue/read.h"
#include "cmd/issue/runs.h"
#include "cmd/issue/state.h"
#include "cmd/issue/workflow.h"
#include "cmd/issue/write.h"
#include "cmd/verb.h"

namespace tavix::cmd {

std::unique_ptr<cmdkit::Command> newIssueCmd() {
  auto issue = std::make_unique<cmdkit::Command>("issue", "Work with issues");
  issue->groupID = "core";
  // The callback captures nothing and receives the group as a parameter, which hides the outer
  // pointer. It therefore remains valid after that pointer has been moved out to the caller. A new
  // verb or subgroup needs its own line in this list to be attached here.
  issue->BuildLater([](cmdkit::Command& issue) {
    issue.AddCommand(newIssueListCmd());
    issue.AddCommand(newIssueGetCmd());
    issue.AddCommand(newIssuePullRequestsCmd());
    issue.AddCommand(newIssueChildrenCmd());
    issue.AddCommand(newIssueCreateCmd());
    issue.AddCommand(newIssueUpdateCmd());
    issue.AddCommand(newIssueAssignCmd());
    issue.AddCommand(newIssueStatusCmd());
    issue.AddCommand(newIssueReorderCmd());
    issue.AddCommand(newIssueCommentCmd());
    issue.AddCommand(newIssueMetadataCmd());
    issue.AddCommand(newIssueLabelCmd());
    issue.AddCommand(newIssueSubscriberCmd());
    issue.AddCommand(newIssueRunsCmd());
    issue.AddCommand(newIssueRunMessagesCmd());
    issue.AddCommand(newIssueUsageCmd());
    issue.AddCommand(newIssueRerunCmd());
    issue.AddCommand(newIssueCancelTaskCmd());
    issue.AddCommand(newIssueSearchCmd());
    issue.AddCommand(newIssueClearHistoryCmd());
    issue.AddCommand(newIssuePinCmd());
    issue.AddCommand(newIssueUnpinCmd());
    issue.AddCommand(newIssuePinsCmd());
    issue.AddCommand(newIssueWorkflowCmd());
    issue.AddCommand(newIssueAttachmentCmd());
  });
  return issue;
}

}  // namespace tavix::cmd
