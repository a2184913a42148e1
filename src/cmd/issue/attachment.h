// `tavix issue attachment list|remove|replace`: the attachments of one issue; replace
// keeps the links of the issue's description working. The link rewriting it shares
// with `attachment upload` is in cmd/attachment/manage.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

struct IssueAttachmentListOptions {
  std::string IssueRef;
  std::string Output = "table";
};

struct IssueAttachmentRemoveOptions {
  std::string IssueRef;
  std::vector<std::string> AttachmentIDs;
};

struct IssueAttachmentReplaceOptions {
  std::string IssueRef;
  std::string AttachmentID;
  std::string File;
  std::string Output = "json";
};

Error runIssueAttachmentList(const cli::CommandEnv& env, const IssueAttachmentListOptions& opts);
Error runIssueAttachmentRemove(const cli::CommandEnv& env, const IssueAttachmentRemoveOptions& opts);
Error runIssueAttachmentReplace(const cli::CommandEnv& env, const IssueAttachmentReplaceOptions& opts);

// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newIssueAttachmentListCmd(cmdkit::RunFunc<IssueAttachmentListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueAttachmentRemoveCmd(cmdkit::RunFunc<IssueAttachmentRemoveOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueAttachmentReplaceCmd(
    cmdkit::RunFunc<IssueAttachmentReplaceOptions> runF = {});
// `issue attachment`, the group of the three.
std::unique_ptr<cmdkit::Command> newIssueAttachmentCmd();

}  // namespace tavix::cmd
