// `release plan|execute|status`: the release of a commit of the task's repository
// through a Jenkins job the server's PAM operations capability allows, for an agent
// inside a daemon task only. An execution carries a retry key, so repeating it with
// the same --idempotency-key never starts a second release.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/command_env.h"

namespace tavix::cli {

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

Error runReleasePlan(const CommandEnv& env, const ReleaseIntentOptions& opts);
Error runReleaseExecute(const CommandEnv& env, const ReleaseExecuteOptions& opts);
Error runReleaseStatus(const CommandEnv& env, const std::string& executionID);

// Exactly 40 or 64 hexadecimal digits, either case.
bool validReleaseCommitSHA(std::string_view commit);

}  // namespace tavix::cli
