// What the verbs of `tavix logs` and `tavix release` share: both send governed requests
// to the server's PAM operations capability, only from inside an agent task the daemon
// started, and print the reply whole as JSON.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// The help of --repository, shared by both groups.
inline constexpr const char* kPAMRepositoryHelp =
    "Canonical repository key, for example git.example.com/team/service";
// Every command of both groups defines --output and always prints JSON.
inline constexpr const char* kPAMOutputHelp = "Output format: json";

// The capability's routes for an agent.
inline constexpr const char* kPAMBase = "/api/capabilities/pam-ops/agent";

// The `status <execution-id>` verb of either group, which reads an execution the
// current task started through `run`.
std::unique_ptr<cmdkit::Command> pamStatusCmd(const char* shortDesc,
                                              Error (*run)(const cli::CommandEnv&, const std::string&));

// Fails with `message` unless TAVIX_TASK_ID and TAVIX_AGENT_ID are both non-blank.
Error requirePAMAgentContext(const cli::CommandEnv& env, const char* message);
// The trimmed key when it is not empty, else a new random (version 4) UUID.
Result<std::string> pamRetryKey(std::string_view given);
// GET of the execution the current task started; the reply printed as JSON.
Error runPAMExecutionStatus(const cli::CommandEnv& env, const std::string& executionID,
                            const char* phrase);
// `body` (JSON text) POSTed to `route` with optional extra headers; the reply printed.
Error postPAM(const cli::CommandEnv& env, const std::string& route, std::string body,
              const char* phrase, const std::map<std::string, std::string>& headers = {});

}  // namespace tavix::cmd
