// `issue pin|unpin|pins`: the current user's sidebar pins, for issues. The server
// keeps pins of several item types; only issue pins are shown here.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/api_client.h"
#include "cli/command_env.h"

namespace tavix::cli {

struct IssuePinOptions {
  std::string IssueRef;
  std::string Output = "json";  // pin: "json"; pins: "table"
  bool FullID = false;          // pins: an ID column with the full issue UUID
};

struct issuePinInfo {
  std::string Key;
  std::string Title;
  std::string Status;
};
// The issue's display key, title and status; all empty for an empty id or when the
// issue cannot be fetched.
issuePinInfo issuePinDisplay(const Context& ctx, const APIClient& client, const std::string& issueID);

Error runIssuePin(const CommandEnv& env, const IssuePinOptions& opts);
Error runIssueUnpin(const CommandEnv& env, const IssuePinOptions& opts);
Error runIssuePins(const CommandEnv& env, const IssuePinOptions& opts);

}  // namespace tavix::cli
