// `tavix ops`: the command-line side of the server's operations console: whether the
// account has operations access, the runtime-mutable configuration, explicit
// grants and the audit trail. The server decides every access; each command is one
// signed-in request under a fixed 30-second deadline.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

struct OpsAuditListOptions {
  std::int64_t Limit = 50;
  std::string Action;
  std::string Output = "table";
};

// The group, registered on the root outside the help groups.
std::unique_ptr<cmdkit::Command> newOpsCmd();
// `ops audit list`; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newOpsAuditListCmd(cmdkit::RunFunc<OpsAuditListOptions> runF = {});

// `output` selects JSON only when it is exactly "json".
Error runOpsWhoami(const cli::CommandEnv& env, const std::string& output);
Error runOpsConfigGet(const cli::CommandEnv& env, const std::string& output);
// `valueJSON` is sent as the JSON value it spells, digits of numbers as typed.
Error runOpsConfigSet(const cli::CommandEnv& env, const std::string& key, const std::string& valueJSON);
Error runOpsConfigReset(const cli::CommandEnv& env, const std::string& key);
Error runOpsGrantAdd(const cli::CommandEnv& env, const std::string& email);
Error runOpsGrantRevoke(const cli::CommandEnv& env, const std::string& email);
Error runOpsGrantList(const cli::CommandEnv& env, const std::string& output);
Error runOpsAuditList(const cli::CommandEnv& env, const OpsAuditListOptions& opts);

}  // namespace tavix::cmd
