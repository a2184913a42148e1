// `notify list`, `send`, `status` and `test`: the signed-in user's delivery targets
// in one table, a free-form notification to every enabled channel (the
// agent_active_send trigger), the preference matrix of triggers by channels, and a
// test message fired at one webhook endpoint.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

struct NotifyListOptions {
  std::string Kind;  // "", binding(s), webhook(s); anything else matches nothing
  std::string Output = "table";
};

struct NotifySendOptions {
  std::string Title;
  std::string Body;
  std::string Level = "info";
  std::string IssueID;
  std::string RenderMode;
  std::string Output = "table";
};

struct NotifyStatusOptions {
  std::string Output = "table";
};

struct NotifyTestOptions {
  std::string Provider;
  std::string Name;
  std::string WebhookID;
  std::string Output = "table";
};

// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newNotifyListCmd(cmdkit::RunFunc<NotifyListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newNotifySendCmd(cmdkit::RunFunc<NotifySendOptions> runF = {});
std::unique_ptr<cmdkit::Command> newNotifyStatusCmd(cmdkit::RunFunc<NotifyStatusOptions> runF = {});
std::unique_ptr<cmdkit::Command> newNotifyTestCmd(cmdkit::RunFunc<NotifyTestOptions> runF = {});

Error runNotifyList(const cli::CommandEnv& env, const NotifyListOptions& opts);
Error runNotifySend(const cli::CommandEnv& env, const NotifySendOptions& opts);
Error runNotifyStatus(const cli::CommandEnv& env, const NotifyStatusOptions& opts);
Error runNotifyTest(const cli::CommandEnv& env, const NotifyTestOptions& opts);

}  // namespace tavix::cmd
