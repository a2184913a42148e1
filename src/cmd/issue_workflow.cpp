// `issue workflow get|retry|handoff|review|dependency request|decide|complete`.
#include <string>
#include <vector>

#include "cli/issue_workflow.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// Builds the nested group with its two verbs. Both go through requiredLeaf, which is given the
// names of the flags a call must carry; those names have to match flags declared on the same
// command further down.
std::unique_ptr<Command> newDependencyCmd() {
  auto group = std::make_unique<Command>("dependency", "Request or decide cross-issue workflow dependencies");
  auto request = requiredLeaf(
      "request <issue-id>", "Propose a new explicit dependency", 1, {"source", "target"},
      [](Command& c, const Args& args) {
        // With only --source and --target given, the proposal goes out with gate completion,
        // reviewer type member, and an empty deliverable, description and reviewer ID. The
        // positional issue is passed separately from the two ends of the dependency.
        cli::IssueWorkflowRequestOptions o;
        o.IssueRef = args[0];
        o.Source = c.GetString("source");
        o.Target = c.GetString("target");
        o.Gate = c.GetString("gate");
        o.Deliverable = c.GetString("deliverable");
        o.Description = c.GetString("description");
        o.ReviewerType = c.GetString("reviewer-type");
        o.ReviewerID = c.GetString("reviewer-id");
        return cli::runIssueWorkflowDependencyRequest(commandEnv(c), o);
      });
  // Refers to the flag set held by the command itself, which is filled before the command is moved
  // into the group.
  auto& rf = request->Flags();
  rf.String("source", "", "Upstream issue UUID or identifier (required)");
  rf.String("target", "", "Downstream issue UUID or identifier (required)");
  rf.String("gate", "completion", "Gate type: completion or handoff");
  // Applies to a handoff gate, so it stays out of the required list, which holds whatever the gate
  // is.
  rf.String("deliverable", "", "Required deliverable name for a handoff gate");
  rf.String("description", "", "Deliverable description");
  rf.String("reviewer-type", "member", "Reviewer type: member, agent, or squad");
  rf.String("reviewer-id", "", "Reviewer UUID for a handoff gate");

  auto decide = requiredLeaf(
      "decide <issue-id> <proposal-id>", "Accept, reject, dispute, or resolve a dependency proposal",
      2, {"decision"}, [](Command& c, const Args& args) {
        // The first argument is the issue and the second the proposal. All five values are strings
        // bound by position, so their order must follow the struct.
        cli::IssueWorkflowDecideOptions o{args[0], args[1], c.GetString("decision"),
                                          c.GetString("resolution"), c.GetString("reason")};
        return cli::runIssueWorkflowDependencyDecide(commandEnv(c), o);
      });
  auto& df = decide->Flags();
  df.String("decision", "", "Decision: accept, reject, dispute, or resolve (required)");
  // Optional at this level because it concerns a disputed proposal; a plain accept or reject can
  // leave it empty.
  df.String("resolution", "", "Manager resolution for a disputed proposal: accept or reject");
  df.String("reason", "", "Reason for rejection, dispute, or resolution");

  group->AddCommand(std::move(request));
  group->AddCommand(std::move(decide));
  return group;
}

}  // namespace

// Assembles the group and hands its ownership to the caller. Verbs that cannot work without
// certain flags come from requiredLeaf, while get and retry need nothing beyond the issue and use
// leaf.
std::unique_ptr<Command> newIssueWorkflowCmd() {
  auto group = std::make_unique<Command>("workflow", "Execute the workflow attached to an issue");

  auto get = leaf("get <issue-id>", "Show workflow execution context for an issue", 1,
                  [](Command& c, const Args& args) {
                    // Passes the bare issue reference instead of an options struct, as the verb
                    // declares no flags here.
                    return cli::runIssueWorkflowGet(commandEnv(c), args[0]);
                  });

  auto handoff = requiredLeaf(
      "handoff <issue-id>", "Submit a versioned workflow deliverable", 1,
      {"deliverable-id", "summary"}, [](Command& c, const Args& args) {
        // References are read as a list, empty when the flag is not given, so one handoff can name
        // several of them or none.
        cli::IssueWorkflowHandoffOptions o{args[0], c.GetString("deliverable-id"),
                                           c.GetString("summary"), c.GetStrings("reference")};
        return cli::runIssueWorkflowHandoff(commandEnv(c), o);
      });
  handoff->Flags().String("deliverable-id", "", "Deliverable UUID (required)");
  handoff->Flags().String("summary", "", "Delivery summary (required)");
  handoff->Flags().StringSlice("reference", {}, "URL or issue reference (repeatable)");

  auto review = requiredLeaf(
      "review <issue-id> <acceptance-id>", "Accept or reject a submitted deliverable", 2,
      {"decision"}, [](Command& c, const Args& args) {
        cli::IssueWorkflowReviewOptions o{args[0], args[1], c.GetString("decision"),
                                          c.GetString("reason")};
        return cli::runIssueWorkflowReview(commandEnv(c), o);
      });
  review->Flags().String("decision", "", "Review decision: accept or reject (required)");
  // Needed for a rejection only, whereas an entry in the required list would demand it of
  // acceptances too.
  review->Flags().String("reason", "", "Review reason (required when rejecting)");

  auto complete = requiredLeaf(
      "complete <issue-id>", "Atomically submit required deliverables and mark the issue done", 1,
      {"submissions-file"}, [](Command& c, const Args& args) {
        // The path and the permission to leave the working directory travel together; the file is
        // not opened in this layer.
        cli::IssueWorkflowCompleteOptions o{args[0], c.GetString("submissions-file"),
                                            c.GetBool("allow-external-file")};
        return cli::runIssueWorkflowComplete(commandEnv(c), o);
      });
  complete->Flags().String("submissions-file", "",
                           "JSON file containing the required deliverable submissions (required)");
  complete->Flags().Bool("allow-external-file", false,
                         "Allow --submissions-file outside the current working directory");

  auto retry = leaf("retry <issue-id>", "Retry the current workflow node dispatch", 1,
                    [](Command& c, const Args& args) {
                      return cli::runIssueWorkflowRetry(commandEnv(c), args[0]);
                    });

  // The locals are empty after these moves. The dependency group is a temporary returned by its
  // builder, so it needs no std::move.
  group->AddCommand(std::move(get));
  group->AddCommand(std::move(handoff));
  group->AddCommand(std::move(review));
  group->AddCommand(newDependencyCmd());
  group->AddCommand(std::move(complete));
  group->AddCommand(std::move(retry));
  return group;
}

}  // namespace tavix::cmd
