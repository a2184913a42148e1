// `issue comment list|add|delete|resolve|unresolve`. Writing a comment is how an
// agent delivers its work, so `add` runs the local-link guard on the body and
// uploads the desktop agent's linked outputs and the --attachment files first.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command_env.h"
#include "cli/issue_input.h"

namespace tavix::cli {

struct IssueCommentListOptions {
  std::string IssueRef;
  std::string Output = "table";
  std::string Since;
  std::string Thread;
  std::optional<long long> Tail;    // present when --tail was given, even 0
  std::optional<long long> Recent;  // present when --recent was given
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

Error runIssueCommentList(const CommandEnv& env, const IssueCommentListOptions& opts);
Error runIssueCommentAdd(const CommandEnv& env, const IssueCommentAddOptions& opts);
Error runIssueCommentDelete(const CommandEnv& env, const IssueCommentTargetOptions& opts);
Error runIssueCommentResolution(const CommandEnv& env, const IssueCommentTargetOptions& opts,
                                bool resolve);
Error runIssueCommentResolve(const CommandEnv& env, const IssueCommentTargetOptions& opts);
Error runIssueCommentUnresolve(const CommandEnv& env, const IssueCommentTargetOptions& opts);

}  // namespace tavix::cli
