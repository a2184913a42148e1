// `autopilot trigger-add|trigger-update|trigger-delete|trigger-rotate-url`: the
// schedules and webhooks that start an autopilot's runs. A webhook's URL embeds its
// token, so it is printed on purpose and never put into an error text.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "base/error.h"
#include "cli/api_client.h"
#include "cli/command_env.h"

namespace tavix::cli {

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
void printWebhookURL(std::ostream& out, const APIClient& client, const Json& trigger);

Error runTriggerAdd(const CommandEnv& env, const TriggerAddOptions& opts);
Error runTriggerUpdate(const CommandEnv& env, const TriggerUpdateOptions& opts);
Error runTriggerDelete(const CommandEnv& env, const TriggerRefOptions& opts);
Error runTriggerRotateURL(const CommandEnv& env, const TriggerRefOptions& opts);

}  // namespace tavix::cli
