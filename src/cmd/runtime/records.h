// `tavix runtime list|usage|activity|update|rename|delete`: the server's records of the
// agent programs on the workspace's machines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

struct RuntimeListOptions {
  std::string Output = "table";
};

struct RuntimeUsageOptions {
  std::string ID;  // placed into the path as given
  std::int64_t Days = 90;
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

// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newRuntimeListCmd(cmdkit::RunFunc<RuntimeListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newRuntimeUsageCmd(cmdkit::RunFunc<RuntimeUsageOptions> runF = {});
std::unique_ptr<cmdkit::Command> newRuntimeActivityCmd(cmdkit::RunFunc<RuntimeActivityOptions> runF = {});
std::unique_ptr<cmdkit::Command> newRuntimeUpdateCmd(cmdkit::RunFunc<RuntimeUpdateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newRuntimeRenameCmd(cmdkit::RunFunc<RuntimeRenameOptions> runF = {});
std::unique_ptr<cmdkit::Command> newRuntimeDeleteCmd(cmdkit::RunFunc<RuntimeDeleteOptions> runF = {});

Error runRuntimeList(const cli::CommandEnv& env, const RuntimeListOptions& opts);
Error runRuntimeUsage(const cli::CommandEnv& env, const RuntimeUsageOptions& opts);
Error runRuntimeActivity(const cli::CommandEnv& env, const RuntimeActivityOptions& opts);
Error runRuntimeUpdate(const cli::CommandEnv& env, const RuntimeUpdateOptions& opts);
Error runRuntimeRename(const cli::CommandEnv& env, const RuntimeRenameOptions& opts);
Error runRuntimeDelete(const cli::CommandEnv& env, const RuntimeDeleteOptions& opts);

}  // namespace tavix::cmd
