// `issue assign`, `issue status` and `issue reorder`: three focused writes of one
// issue field. Reorder computes the fractional board position that places the issue
// between its new neighbours in its status column.
#pragma once

#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmdkit/command.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/api_client.h"
#include "cli/command_env.h"

namespace tavix::cmd {

struct IssueAssignOptions {
  std::string IssueRef;
  std::optional<std::string> To;    // present when --to was given, even empty
  std::optional<std::string> ToID;  // likewise --to-id
  bool Unassign = false;
  std::string Output = "json";
};

struct IssueStatusOptions {
  std::string IssueRef;
  std::string Status;
  std::string Output = "table";
};

// Exactly one target is given; the command line refuses none or several.
struct IssueReorderOptions {
  std::string IssueRef;
  std::optional<std::string> Before;
  std::optional<std::string> After;
  std::optional<bool> Top;
  std::optional<bool> Bottom;
  std::string Output = "json";
};

Error runIssueAssign(const cli::CommandEnv& env, const IssueAssignOptions& opts);
Error runIssueStatus(const cli::CommandEnv& env, const IssueStatusOptions& opts);
Error runIssueReorder(const cli::CommandEnv& env, const IssueReorderOptions& opts);

// GET /api/issues/{id}; the request error comes back unwrapped.
Result<Json> fetchIssue(const Context& ctx, const cli::APIClient& client, const std::string& id);
// Every issue of one column, read 100 at a time in position order.
Result<std::vector<Json>> fetchIssueColumn(const Context& ctx, const cli::APIClient& client,
                                           const std::string& workspaceID,
                                           const std::string& projectID,
                                           const std::string& status);

// The position for `moving` in `order` (which holds it at its new place): one below the
// next issue at the top, one above the previous at the bottom, else the midpoint of the
// two neighbours. `fallback` when the list holds nothing else or lacks `moving`.
double computeReorderPosition(const std::vector<std::string>& order, const std::string& moving,
                              const std::map<std::string, double>& positions, double fallback);

// A member as a decimal number; 0 unless it is a JSON number.
double floatVal(const Json& object, std::string_view key);
int indexOfString(const std::vector<std::string>& list, std::string_view s);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newIssueAssignCmd(cmdkit::RunFunc<IssueAssignOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueStatusCmd(cmdkit::RunFunc<IssueStatusOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueReorderCmd(cmdkit::RunFunc<IssueReorderOptions> runF = {});

}  // namespace tavix::cmd
