// `autopilot trigger-add|trigger-update|trigger-delete|trigger-rotate-url`: the
// schedules and webhooks that start an autopilot's runs. A webhook's URL embeds its
// token, so it is printed on purpose and never put into an error text.
#pragma once

#include <memory>
#include <iosfwd>
#include <optional>
#include <string>

#include "cmdkit/command.h"
#include "base/error.h"
#include "cli/api_client.h"
#include "cli/command_env.h"

namespace tavix::cmd {

struct TriggerAddOptions {
  std::string AutopilotID;
  std::string Kind = "schedule";
  std::string Cron;
  std::string Timezone;
  std::string Label;
  std::string Output = "json";
};

// Each present member was given on the command line and is sent, even empty.
struct TriggerUpdateOptions {
  std::string AutopilotID;
  std::string TriggerID;
  std::optional<bool> Enabled;
  std::optional<std::string> Cron, Timezone, Label;
  std::string Output = "json";
};

struct TriggerRefOptions {
  std::string AutopilotID;
  std::string TriggerID;
  bool Yes = false;  // rotate: skip the confirmation
  std::string Output = "json";
};

// "Webhook URL: ..." from the trigger's webhook_url, else the client's base URL and
// its webhook_path; nothing when it has neither.
void printWebhookURL(std::ostream& out, const cli::APIClient& client, const Json& trigger);

Error runTriggerAdd(const cli::CommandEnv& env, const TriggerAddOptions& opts);
Error runTriggerUpdate(const cli::CommandEnv& env, const TriggerUpdateOptions& opts);
Error runTriggerDelete(const cli::CommandEnv& env, const TriggerRefOptions& opts);
Error runTriggerRotateURL(const cli::CommandEnv& env, const TriggerRefOptions& opts);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newTriggerAddCmd(cmdkit::RunFunc<TriggerAddOptions> runF = {});
std::unique_ptr<cmdkit::Command> newTriggerUpdateCmd(cmdkit::RunFunc<TriggerUpdateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newTriggerDeleteCmd(cmdkit::RunFunc<TriggerRefOptions> runF = {});
std::unique_ptr<cmdkit::Command> newTriggerRotateCmd(cmdkit::RunFunc<TriggerRefOptions> runF = {});

}  // namespace tavix::cmd
