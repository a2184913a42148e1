// `agent list|get|create|update|archive|restore|tasks|avatar`: the agents of a
// workspace through /api/agents.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "cli/agent_input.h"
#include "cli/command_env.h"

namespace tavix::cli {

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
  std::optional<long long> MaxConcurrentTasks;
  std::string Output = "json";
};

// Each present member was given on the command line and is sent, even empty.
struct AgentUpdateOptions {
  std::string ID;
  std::optional<std::string> Name, Description, Instructions, RuntimeID, RuntimeConfig,
      CustomArgs, Model, ThinkingLevel, Visibility, Status;
  std::optional<long long> MaxConcurrentTasks;
  SecretInput McpConfig;
  std::string Output = "json";
};

struct AgentAvatarOptions {
  std::string ID;
  std::string File;
  std::string Output = "json";
};

inline constexpr long long kMaxAvatarBytes = 5'242'880;

Error runAgentList(const CommandEnv& env, const AgentListOptions& opts);
Error runAgentGet(const CommandEnv& env, const AgentRefOptions& opts);
Error runAgentCreate(const CommandEnv& env, const AgentCreateOptions& opts);
Error runAgentUpdate(const CommandEnv& env, const AgentUpdateOptions& opts);
Error runAgentArchive(const CommandEnv& env, const AgentRefOptions& opts);
Error runAgentRestore(const CommandEnv& env, const AgentRefOptions& opts);
Error runAgentTasks(const CommandEnv& env, const AgentRefOptions& opts);
Error runAgentAvatar(const CommandEnv& env, const AgentAvatarOptions& opts);

// A table cell from a server record: the value in its default text form, numbers
// as floats print (one million as 1e+06); empty when absent or null.
std::string strVal(const Json& object, std::string_view key);

// "/api/agents/<id>" with the id escaped as one path segment, then `tail`.
std::string agentPath(std::string_view id, std::string_view tail = "");

// A child of the command's context that ends after the API time-out (or `floor`,
// when longer), cancelled when the scope ends.
class APIDeadline {
 public:
  explicit APIDeadline(const CommandEnv& env, Duration floor = Duration::zero());
  ~APIDeadline() { cancel_(); }
  APIDeadline(const APIDeadline&) = delete;
  APIDeadline& operator=(const APIDeadline&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace tavix::cli
