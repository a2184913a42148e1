// `tavix release plan|execute|status`: the release of a commit of the task's repository
// through a Jenkins job the server's PAM operations capability allows, for an agent
// inside a daemon task only. An execution carries a retry key, so repeating it with
// the same --idempotency-key never starts a second release.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

struct ReleaseIntentOptions {
  std::string Repository;
  std::string Environment;
  std::string DeliveryUnit;
  std::string Branch;
  std::string Commit;
  std::string JenkinsResourceID;
  std::string VarnockProjectID;
  std::string RouteID;
};

struct ReleaseExecuteOptions {
  ReleaseIntentOptions Intent;
  std::string PlanID;
  std::string Reason;
  std::string ParametersJSON;
  bool ParametersStdin = false;
  std::string IdempotencyKey;
};

// The `release` group with its verbs.
std::unique_ptr<cmdkit::Command> newReleaseCmd();
// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newReleasePlanCmd(cmdkit::RunFunc<ReleaseIntentOptions> runF = {});
std::unique_ptr<cmdkit::Command> newReleaseExecuteCmd(cmdkit::RunFunc<ReleaseExecuteOptions> runF = {});

Error runReleasePlan(const cli::CommandEnv& env, const ReleaseIntentOptions& opts);
Error runReleaseExecute(const cli::CommandEnv& env, const ReleaseExecuteOptions& opts);
Error runReleaseStatus(const cli::CommandEnv& env, const std::string& executionID);

// Exactly 40 or 64 hexadecimal digits, either case.
bool validReleaseCommitSHA(std::string_view commit);

}  // namespace tavix::cmd
