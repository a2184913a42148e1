// `ops`: the command-line side of the server's operations console: whether the
// account has operations access, the runtime-mutable configuration, explicit
// grants and the audit trail. The server decides every access; each command is one
// signed-in request under a fixed 30-second deadline.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "cli/command_env.h"

namespace tavix::cli {

struct OpsAuditListOptions {
  std::int64_t Limit = 50;
  std::string Action;
  std::string Output = "table";
};

// `output` selects JSON only when it is exactly "json".
Error runOpsWhoami(const CommandEnv& env, const std::string& output);
Error runOpsConfigGet(const CommandEnv& env, const std::string& output);
// `valueJSON` is sent as the JSON value it spells, digits of numbers as typed.
Error runOpsConfigSet(const CommandEnv& env, const std::string& key, const std::string& valueJSON);
Error runOpsConfigReset(const CommandEnv& env, const std::string& key);
Error runOpsGrantAdd(const CommandEnv& env, const std::string& email);
Error runOpsGrantRevoke(const CommandEnv& env, const std::string& email);
Error runOpsGrantList(const CommandEnv& env, const std::string& output);
Error runOpsAuditList(const CommandEnv& env, const OpsAuditListOptions& opts);

}  // namespace tavix::cli
