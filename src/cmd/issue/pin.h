// `issue pin|unpin|pins`: the current user's sidebar pins, for issues. The server
// keeps pins of several item types; only issue pins are shown here.
#pragma once

#include <memory>
#include <string>

#include "cmdkit/command.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/api_client.h"
#include "cli/command_env.h"

namespace tavix::cmd {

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
issuePinInfo issuePinDisplay(const Context& ctx, const cli::APIClient& client, const std::string& issueID);

Error runIssuePin(const cli::CommandEnv& env, const IssuePinOptions& opts);
Error runIssueUnpin(const cli::CommandEnv& env, const IssuePinOptions& opts);
Error runIssuePins(const cli::CommandEnv& env, const IssuePinOptions& opts);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newIssuePinCmd(cmdkit::RunFunc<IssuePinOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssueUnpinCmd(cmdkit::RunFunc<IssuePinOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIssuePinsCmd(cmdkit::RunFunc<IssuePinOptions> runF = {});

}  // namespace tavix::cmd
