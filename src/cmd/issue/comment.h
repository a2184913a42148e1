// `issue comment list|add|delete|resolve|unresolve`. Writing a comment is how an
// agent delivers its work, so `add` runs the local-link guard on the body and
// uploads the desktop agent's linked outputs and the --attachment files first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/text_input.h"
#include "cmdkit/command.h"
#include "base/error.h"
#include "cli/command_env.h"

namespace tavix::cmd {

struct IssueCommentListOptions {
  std::string IssueRef;
  std::string Output = "table";
  std::string Since;
  std::string Thread;
  std::optional<int64_t> Tail;    // present when --tail was given, even 0
  std::optional<int64_t> Recent;  // present when --recent was given
  bool RootsOnly = false;
  bool Summary = false;
  bool Full = false;
  std::string Before;
  std::string BeforeID;
};

struct IssueCommentAddOptions {
  std::string IssueRef;
  TextSource Content{"content", "", false, ""};
  bool AllowExternalFile = false;
  std::string Parent;
  std::vector<std::string> Attachments;
  std::string Output = "json";
};

// delete, resolve and unresolve: the comment id as typed.
struct IssueCommentTargetOptions {
  std::string CommentID;
  std::string Output = "json";
};

Error runIssueCommentList(const cli::CommandEnv& env, const IssueCommentListOptions& opts);
Error runIssueCommentAdd(const cli::CommandEnv& env, const IssueCommentAddOptions& opts);
Error runIssueCommentDelete(const cli::CommandEnv& env, const IssueCommentTargetOptions& opts);
Error runIssueCommentResolution(const cli::CommandEnv& env, const IssueCommentTargetOptions& opts,
                                bool resolve);
Error runIssueCommentResolve(const cli::CommandEnv& env, const IssueCommentTargetOptions& opts);
Error runIssueCommentUnresolve(const cli::CommandEnv& env, const IssueCommentTargetOptions& opts);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newIssueCommentListCmd(
    cmdkit::RunFunc<IssueCommentListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueCommentAddCmd(
    cmdkit::RunFunc<IssueCommentAddOptions> runF = {});
// delete, resolve and unresolve, which name one comment.
std::unique_ptr<cmdkit::Command> newIssueCommentDeleteCmd(
    cmdkit::RunFunc<IssueCommentTargetOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueCommentResolveCmd(
    bool resolve, cmdkit::RunFunc<IssueCommentTargetOptions> runF = {});
// The `comment` subgroup with its verbs.
std::unique_ptr<cmdkit::Command> newIssueCommentCmd();

}  // namespace tavix::cmd
