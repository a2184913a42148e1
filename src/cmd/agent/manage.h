// `agent list|get|create|update|archive|restore|tasks|avatar`: the agents of a
// workspace through /api/agents.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cmdkit/command.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"
#include "cmd/agent/input.h"
#include "cmd/bootstrap.h"  // strVal, the table cell of a server record

namespace tavix::cmd {

struct AgentListOptions {
  std::string Output = "table";
  bool IncludeArchived = false;
};

// get, archive, restore, tasks.
struct AgentRefOptions {
  std::string ID;  // as typed; escaped as one path segment
  std::string Output = "json";
};

struct AgentCreateOptions {
  std::string Name;
  std::string RuntimeID;
  std::string Description;
  std::string Instructions;
  std::optional<std::string> RuntimeConfig;  // present when the flag was given
  std::optional<std::string> CustomArgs;
  SecretInput CustomEnv;
  SecretInput McpConfig;
  std::optional<std::string> Model;
  std::optional<std::string> ThinkingLevel;
  std::optional<std::string> Visibility;
  std::optional<int64_t> MaxConcurrentTasks;
  std::string Output = "json";
};

// Each present member was given on the command line and is sent, even empty.
struct AgentUpdateOptions {
  std::string ID;
  std::optional<std::string> Name, Description, Instructions, RuntimeID, RuntimeConfig,
      CustomArgs, Model, ThinkingLevel, Visibility, Status;
  std::optional<int64_t> MaxConcurrentTasks;
  SecretInput McpConfig;
  std::string Output = "json";
};

struct AgentAvatarOptions {
  std::string ID;
  std::string File;
  std::string Output = "json";
};

inline constexpr long long kMaxAvatarBytes = 5'242'880;

Error runAgentList(const cli::CommandEnv& env, const AgentListOptions& opts);
Error runAgentGet(const cli::CommandEnv& env, const AgentRefOptions& opts);
Error runAgentCreate(const cli::CommandEnv& env, const AgentCreateOptions& opts);
Error runAgentUpdate(const cli::CommandEnv& env, const AgentUpdateOptions& opts);
Error runAgentArchive(const cli::CommandEnv& env, const AgentRefOptions& opts);
Error runAgentRestore(const cli::CommandEnv& env, const AgentRefOptions& opts);
Error runAgentTasks(const cli::CommandEnv& env, const AgentRefOptions& opts);
Error runAgentAvatar(const cli::CommandEnv& env, const AgentAvatarOptions& opts);

// "/api/agents/<id>" with the id escaped as one path segment, then `tail`.
std::string agentPath(std::string_view id, std::string_view tail = "");

// A child of the command's context that ends after the API time-out (or `floor`,
// when longer), cancelled when the scope ends.
class APIDeadline {
 public:
  explicit APIDeadline(const cli::CommandEnv& env, Duration floor = Duration::zero());
  ~APIDeadline() { cancel_(); }
  APIDeadline(const APIDeadline&) = delete;
  APIDeadline& operator=(const APIDeadline&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
};


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newAgentListCmd(cmdkit::RunFunc<AgentListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAgentCreateCmd(cmdkit::RunFunc<AgentCreateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAgentUpdateCmd(cmdkit::RunFunc<AgentUpdateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAgentAvatarCmd(cmdkit::RunFunc<AgentAvatarOptions> runF = {});
// get, archive, restore and tasks: one id and --output.
std::unique_ptr<cmdkit::Command> newAgentGetCmd(cmdkit::RunFunc<AgentRefOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAgentArchiveCmd(cmdkit::RunFunc<AgentRefOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAgentRestoreCmd(cmdkit::RunFunc<AgentRefOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAgentTasksCmd(cmdkit::RunFunc<AgentRefOptions> runF = {});

}  // namespace tavix::cmd
