// `tavix runtime profile ...`: the workspace's custom runtime profiles on the server,
// and the per-machine executable pins in the CLI configuration of the command's profile.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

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
// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newRuntimeProfileListCmd(cmdkit::RunFunc<RuntimeProfileListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newRuntimeProfileCreateCmd(cmdkit::RunFunc<RuntimeProfileCreateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newRuntimeProfileUpdateCmd(cmdkit::RunFunc<RuntimeProfileUpdateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newRuntimeProfileDeleteCmd(cmdkit::RunFunc<RuntimeProfileRefOptions> runF = {});
std::unique_ptr<cmdkit::Command> newRuntimeProfileSetPathCmd(cmdkit::RunFunc<RuntimeProfilePathOptions> runF = {});
std::unique_ptr<cmdkit::Command> newRuntimeProfileUnsetPathCmd(cmdkit::RunFunc<RuntimeProfilePathOptions> runF = {});

Error validateProtocolFamily(const std::string& family, const std::vector<std::string>& supported);

Error runRuntimeProfileList(const cli::CommandEnv& env, const RuntimeProfileListOptions& opts);
Error runRuntimeProfileCreate(const cli::CommandEnv& env, const RuntimeProfileCreateOptions& opts);
Error runRuntimeProfileUpdate(const cli::CommandEnv& env, const RuntimeProfileUpdateOptions& opts);
Error runRuntimeProfileDelete(const cli::CommandEnv& env, const RuntimeProfileRefOptions& opts);
Error runRuntimeProfileSetPath(const cli::CommandEnv& env, const RuntimeProfilePathOptions& opts);
Error runRuntimeProfileUnsetPath(const cli::CommandEnv& env, const RuntimeProfilePathOptions& opts);

}  // namespace tavix::cmd
