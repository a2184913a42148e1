// `issue create` and `issue update` (the local-attachment helpers that other commands
// writing to the server share are the library's: cli/local_attachments.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "cli/api_client.h"
#include "cli/command_env.h"
#include "cli/id_resolver.h"
#include "cli/local_attachments.h"
#include "cli/upload.h"
#include "cmd/text_input.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// Both lists, trimmed, blanks and later repeats dropped.
std::vector<std::string> appendUniqueStrings(const std::vector<std::string>& a,
                                             const std::vector<std::string>& b);
// TAVIX_QUICK_CREATE_ATTACHMENT_IDS as a JSON array of texts; empty when unset.
Result<std::vector<std::string>> quickCreateAttachmentIDsFromEnv(const Env& env);
// The workspace's only project; none or several is an error listing what to pass.
Result<cli::resolvedID> resolveDefaultProjectForIssueCreate(const Context& ctx, const cli::APIClient& client);
// The server's own text for a refused duplicate (409, code "active_duplicate_issue").
std::optional<std::string> activeDuplicateIssueCreateMessage(const Error& err);

struct IssueCreateOptions {
  std::string Title;
  TextSource Description{"description", "", false, ""};
  bool AllowExternalFile = false;
  std::string Status;
  std::string Priority;
  std::optional<std::string> Assignee;
  std::optional<std::string> AssigneeID;
  std::string Parent;
  std::optional<int64_t> Stage;  // present when --stage was given
  std::string Project;
  std::string StartDate;
  std::string DueDate;
  bool AllowDuplicate = false;
  std::string SourceChannel;
  std::string SourceMessage;
  std::string SourceThread;
  std::string Output = "json";
  std::vector<std::string> Attachments;
  std::vector<std::string> AttachmentIDs;
};

// Optional members are present exactly when their flag was given, even empty.
struct IssueUpdateOptions {
  std::string IssueRef;
  std::optional<std::string> Title;
  TextSource Description{"description", "", false, ""};
  bool DescriptionInlineGiven = false;  // --description was given, even as ""
  bool AllowExternalFile = false;
  std::optional<std::string> Status;
  std::optional<std::string> Priority;
  std::optional<std::string> Assignee;
  std::optional<std::string> AssigneeID;
  std::optional<std::string> Project;
  std::optional<std::string> StartDate;
  std::optional<std::string> DueDate;
  std::optional<std::string> Parent;
  std::vector<std::string> Attachments;
  std::optional<int64_t> Stage;
  std::optional<double> Position;
  std::string Output = "json";
};

// One row KEY, TITLE, STATUS, PRIORITY with --output exactly "table", else the issue as JSON.
Error printIssueWritten(const cli::CommandEnv& env, const std::string& output, const Json& issue);

Error runIssueCreate(const cli::CommandEnv& env, const IssueCreateOptions& opts);
Error runIssueUpdate(const cli::CommandEnv& env, const IssueUpdateOptions& opts);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newIssueCreateCmd(cmdkit::RunFunc<IssueCreateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueUpdateCmd(cmdkit::RunFunc<IssueUpdateOptions> runF = {});

}  // namespace tavix::cmd
