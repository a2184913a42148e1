// `tavix integration list|create|test|replay`: the workspace's webhook configurations for
// Gitee pull requests. The server issues a webhook URL and a shared secret (shown
// once, by create), self-tests a configuration's authentication chain and replays a
// missed pull-request event with the user's own Gitee token, which the `gitee`
// program's configuration supplies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

inline constexpr const char* kGiteeDomain = "gitee.com";
// How long the `gitee` program may take to name its configuration file.
inline constexpr Duration kGiteeProgramBudget = std::chrono::seconds(5);

struct IntegrationOptions {
  std::string Repo;           // owner/repo or a repository URL on the Gitee host
  std::int32_t PR = 0;        // replay only
  std::string Output = "json";  // list: "table"
};

// The group and its verbs; a test's `runF` takes the place of a verb's run.
std::unique_ptr<cmdkit::Command> newIntegrationCmd();
std::unique_ptr<cmdkit::Command> newIntegrationListCmd(cmdkit::RunFunc<IntegrationOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIntegrationCreateCmd(cmdkit::RunFunc<IntegrationOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIntegrationTestCmd(cmdkit::RunFunc<IntegrationOptions> runF = {});
std::unique_ptr<cmdkit::Command> newIntegrationReplayCmd(cmdkit::RunFunc<IntegrationOptions> runF = {});

Error runIntegrationList(const cli::CommandEnv& env, const IntegrationOptions& opts);
Error runIntegrationCreate(const cli::CommandEnv& env, const IntegrationOptions& opts);
Error runIntegrationTest(const cli::CommandEnv& env, const IntegrationOptions& opts);
Error runIntegrationReplay(const cli::CommandEnv& env, const IntegrationOptions& opts);

struct ownerRepo {
  std::string Owner, Name;
};
Result<ownerRepo> parseOwnerRepo(std::string_view value);

// GITEE_TOKEN, else the token line of the file the `gitee` program names (run from
// the PATH of `env` for at most kGiteeProgramBudget within `ctx`), else that of
// ~/.config/gitee/config.toml.
Result<std::string> readGiteeCLIToken(const Context& ctx, const cli::CommandEnv& env);

}  // namespace tavix::cmd
