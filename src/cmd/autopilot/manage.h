// `autopilot list|get|create|update|delete|trigger|runs`: the workspace's
// automations that hand work to an agent, through /api/autopilots. An autopilot
// argument is a full UUID or a unique prefix of one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmdkit/command.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/api_client.h"
#include "cli/command_env.h"
#include "cli/id_resolver.h"

namespace tavix::cmd {

struct AutopilotListOptions {
  std::string Status;
  std::string Output = "table";
  bool FullID = false;
};

// get, delete.
struct AutopilotRefOptions {
  std::string ID;
  std::string Output = "json";
};

struct AutopilotCreateOptions {
  std::string Title;
  std::string Description;
  std::string Agent;
  std::string Mode;
  std::optional<std::string> Priority;  // sent only when given
  std::string Project;
  std::string IssueTitleTemplate;
  std::vector<std::string> Subscribers;
  std::string Output = "json";
};

// Each present member was given on the command line and is sent, even empty.
struct AutopilotUpdateOptions {
  std::string ID;
  std::optional<std::string> Title, Description, Agent, Project, Priority, Status, Mode,
      IssueTitleTemplate;
  std::vector<std::string> Subscribers;
  bool ClearSubscribers = false;
  std::string Output = "json";
};

struct AutopilotTriggerOptions {
  std::string ID;
  std::optional<std::string> Payload, PayloadJSON, PayloadFile;
  std::vector<std::string> Vars;
  std::string Output = "json";
};

struct AutopilotRunsOptions {
  std::string ID;
  int64_t Limit = 20;
  int64_t Offset = 0;
  std::string Output = "table";
};

Result<cli::resolvedID> resolveAutopilotID(const Context& ctx, const cli::APIClient& client,
                                      std::string_view input);
// "/api/autopilots/<id>" with the id escaped as one path segment, then `tail`.
std::string autopilotPath(std::string_view id, std::string_view tail = "");

// The body of a manual run: trigger_payload and variables, or nullopt for none
// (which sends the JSON literal null).
Result<std::optional<std::string>> buildAutopilotTriggerBody(const cli::CommandEnv& env,
                                                             const AutopilotTriggerOptions& opts);
// One JSON value of any kind, numbers kept as written; blank text is refused.
Result<std::string> parseRawJSONPayload(std::string_view text);

Error runAutopilotList(const cli::CommandEnv& env, const AutopilotListOptions& opts);
Error runAutopilotGet(const cli::CommandEnv& env, const AutopilotRefOptions& opts);
Error runAutopilotCreate(const cli::CommandEnv& env, const AutopilotCreateOptions& opts);
Error runAutopilotUpdate(const cli::CommandEnv& env, const AutopilotUpdateOptions& opts);
Error runAutopilotDelete(const cli::CommandEnv& env, const AutopilotRefOptions& opts);
Error runAutopilotTrigger(const cli::CommandEnv& env, const AutopilotTriggerOptions& opts);
Error runAutopilotRuns(const cli::CommandEnv& env, const AutopilotRunsOptions& opts);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newAutopilotListCmd(cmdkit::RunFunc<AutopilotListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAutopilotGetCmd(cmdkit::RunFunc<AutopilotRefOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAutopilotCreateCmd(
    cmdkit::RunFunc<AutopilotCreateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAutopilotUpdateCmd(
    cmdkit::RunFunc<AutopilotUpdateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAutopilotDeleteCmd(cmdkit::RunFunc<AutopilotRefOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAutopilotTriggerCmd(
    cmdkit::RunFunc<AutopilotTriggerOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAutopilotRunsCmd(cmdkit::RunFunc<AutopilotRunsOptions> runF = {});

}  // namespace tavix::cmd
