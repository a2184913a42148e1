// `runtime list|usage|activity|update|rename|delete` and `runtime profile ...`: the
// server's records of the agent programs on the workspace's machines, and the
// workspace's custom runtime profiles with their per-machine executable pins.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"

namespace tavix::cli {

struct RuntimeListOptions {
  std::string Output = "table";
};

struct RuntimeUsageOptions {
  std::string ID;  // placed into the path as given
  long long Days = 90;
  std::string Output = "table";
};

struct RuntimeActivityOptions {
  std::string ID;
  std::string Output = "table";
};

struct RuntimeUpdateOptions {
  std::string ID;
  std::string TargetVersion;
  bool Wait = false;
  std::string Output = "json";
};

struct RuntimeRenameOptions {
  std::string ID;
  std::string Name;  // sent unchanged; blank clears the custom name
  bool Machine = false;
  std::string Output = "table";
};

struct RuntimeDeleteOptions {
  std::string ID;
  bool Cascade = false;
  std::string Output = "table";
};

// The body of a 409 answer to a runtime delete.
struct runtimeDeleteConflictPayload {
  struct agent {
    std::string ID;
    std::string Name;
  };
  std::string Code;
  std::string Error;
  std::vector<agent> ActiveAgents;

  std::vector<std::string> AgentIDs() const;
  std::vector<std::string> AgentDisplays() const;
};

// The conflict payload when `err` is (or wraps) a 409 whose body names the active
// agents; nothing otherwise.
std::optional<runtimeDeleteConflictPayload> runtimeDeleteConflict(const Error& err);

Error runRuntimeList(const CommandEnv& env, const RuntimeListOptions& opts);
Error runRuntimeUsage(const CommandEnv& env, const RuntimeUsageOptions& opts);
Error runRuntimeActivity(const CommandEnv& env, const RuntimeActivityOptions& opts);
Error runRuntimeUpdate(const CommandEnv& env, const RuntimeUpdateOptions& opts);
Error runRuntimeRename(const CommandEnv& env, const RuntimeRenameOptions& opts);
Error runRuntimeDelete(const CommandEnv& env, const RuntimeDeleteOptions& opts);

// --- runtime profiles ---

struct RuntimeProfileListOptions {
  std::string Output = "table";
};

struct RuntimeProfileCreateOptions {
  std::string ProtocolFamily, CommandName, DisplayName, Description;
  std::string Output = "json";
  // The accepted families in their fixed order: the supported agent types, which the
  // command line takes from the agent backends.
  std::vector<std::string> SupportedFamilies;
};

// Each present member was given on the command line and is sent, even empty.
struct RuntimeProfileUpdateOptions {
  std::string ID;
  std::optional<std::string> DisplayName, CommandName, Description;
  std::optional<bool> Enabled;
  std::string Output = "json";
};

struct RuntimeProfileRefOptions {
  std::string ID;
};

struct RuntimeProfilePathOptions {
  std::string ID;
  std::string Path;
  std::string Profile;     // the CLI profile whose configuration holds the pin
  std::string ConfigPath;  // the global --config: when given, the file that holds it
};

// Fails unless `family` is one of `supported`, compared exactly.
Error validateProtocolFamily(const std::string& family, const std::vector<std::string>& supported);

Error runRuntimeProfileList(const CommandEnv& env, const RuntimeProfileListOptions& opts);
Error runRuntimeProfileCreate(const CommandEnv& env, const RuntimeProfileCreateOptions& opts);
Error runRuntimeProfileUpdate(const CommandEnv& env, const RuntimeProfileUpdateOptions& opts);
Error runRuntimeProfileDelete(const CommandEnv& env, const RuntimeProfileRefOptions& opts);
Error runRuntimeProfileSetPath(const CommandEnv& env, const RuntimeProfilePathOptions& opts);
Error runRuntimeProfileUnsetPath(const CommandEnv& env, const RuntimeProfilePathOptions& opts);

}  // namespace tavix::cli
