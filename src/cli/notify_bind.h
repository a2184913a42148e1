// `notify bind`, `bind-wechat` and `unbind`: where the platform delivers the signed-in
// user's notifications. From the command line a WeChat account (through OpenClaw)
// and Feishu or custom incoming webhooks can be bound; DingTalk and e-mail are bound
// in the web application, which the command explains.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/command_env.h"

namespace tavix::cli {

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

Error runNotifyBind(const CommandEnv& env, const NotifyBindOptions& opts);
Error runNotifyUnbind(const CommandEnv& env, const NotifyUnbindOptions& opts);
// The flags one provider takes, on standard output; unknown names fail.
Error printProviderHelp(const CommandEnv& env, std::string_view provider);

}  // namespace tavix::cli
