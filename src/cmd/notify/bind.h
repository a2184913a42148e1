// `notify bind`, `bind-wechat` and `unbind`: where the platform delivers the signed-in
// user's notifications. From the command line a WeChat account (through OpenClaw)
// and Feishu or custom incoming webhooks can be bound; DingTalk and e-mail are bound
// in the web application, which the command explains.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

struct NotifyBindOptions {
  std::string Provider;               // the argument
  bool HasHelpByProvider = false;     // bind-wechat has no --help-by-provider
  std::string HelpByProvider;         // as typed
  std::string WechatID;
  std::string Channel = "openclaw-weixin";
  std::string URL;
  std::string Name;
  std::string ContentPrefix;
  std::string PayloadTemplate;
  std::string Output = "table";
};

struct NotifyUnbindOptions {
  std::string Target;  // provider, or a binding UUID
  std::string BindingID;
  std::string WebhookID;
  std::string Name;
  std::string Output = "table";
};

// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newNotifyBindCmd(cmdkit::RunFunc<NotifyBindOptions> runF = {});
std::unique_ptr<cmdkit::Command> newNotifyBindWechatCmd(cmdkit::RunFunc<NotifyBindOptions> runF = {});
std::unique_ptr<cmdkit::Command> newNotifyUnbindCmd(cmdkit::RunFunc<NotifyUnbindOptions> runF = {});

Error runNotifyBind(const cli::CommandEnv& env, const NotifyBindOptions& opts);
Error runNotifyUnbind(const cli::CommandEnv& env, const NotifyUnbindOptions& opts);
// The flags one provider takes, on standard output; unknown names fail.
Error printProviderHelp(const cli::CommandEnv& env, std::string_view provider);

}  // namespace tavix::cmd
