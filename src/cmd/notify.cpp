/*
 * Builds the notify command group, one small factory for each subcommand. Each leaf starts from a
 * shared helper that sets the argument count, the action and the --output flag, after which the
 * factory adds its own flags. When a command runs, its action reads the flags by name from the
 * command, packs them into an options record and passes that with a CommandEnv to a run function
 * in cli. Flag names therefore appear twice, once where they are defined and once where they are
 * read, and the two must match.
 */
#include "cmd/notify.h"

#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/notify_bind.h"
#include "cli/notify_list.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

constexpr const char* kWebhookNameHelp = "Webhook name to disambiguate (provider=custom_webhook | feishu)";

// A command of the group with the framework's exact-count check.
std::unique_ptr<Command> notifyLeaf(const char* use, const char* shortDesc, int count, cmdkit::Action run) {
  // Actions registered with a count of 1 read args[0] without a check of their own and depend on
  // the ExactArgs set here. Since --output is defined here too, each action can read it, and a
  // factory must not define it again.
  auto c = std::make_unique<Command>(use, shortDesc);
  c->args = cmdkit::ExactArgs(count);
  c->run = std::move(run);
  c->Flags().String("output", "table", kOutputHelp);
  return c;
}

// Serves both bind and bind-wechat, which define different sets of flags. Flags that only bind has
// are looked up before they are read; wechat-id, channel and output are read directly because both
// commands define them.
cli::NotifyBindOptions bindOptions(Command& c, std::string provider) {
  cli::NotifyBindOptions o;
  o.Provider = std::move(provider);
  // Records that the flag exists on this command, not that the user set it. On bind it is true
  // even when the value is the empty default.
  if (c.LookupFlag("help-by-provider")) {
    o.HasHelpByProvider = true;
    o.HelpByProvider = c.GetString("help-by-provider");
  }
  o.WechatID = c.GetString("wechat-id");
  o.Channel = c.GetString("channel");
  // The url flag stands for all four webhook flags, which newBindCmd defines together. If url were
  // dropped from that command, name, content-prefix and payload-template would no longer be read
  // either.
  if (c.LookupFlag("url")) {
    o.URL = c.GetString("url");
    o.Name = c.GetString("name");
    o.ContentPrefix = c.GetString("content-prefix");
    o.PayloadTemplate = c.GetString("payload-template");
  }
  o.Output = c.GetString("output");
  return o;
}

// The provider is passed on as typed, and the flags of every provider are accepted together:
// nothing here ties a flag to the provider named in its help.
std::unique_ptr<Command> newBindCmd() {
  auto c = notifyLeaf("bind <provider>",
                      "Bind a notification provider (wechat | dingtalk | feishu | email | custom_webhook)", 1,
                      [](Command& c, const Args& args) {
                        return cli::runNotifyBind(commandEnv(c), bindOptions(c, args[0]));
                      });
  auto& f = c->Flags();
  f.String("wechat-id", "", "OpenClaw WeChat user ID (provider=wechat)");
  f.String("channel", "openclaw-weixin", "OpenClaw notification channel (provider=wechat)");
  f.String("url", "", "Webhook URL (provider=custom_webhook)");
  f.String("name", "", "Friendly name for the webhook (provider=custom_webhook)");
  f.String("content-prefix", "", "Optional text prepended to each webhook body");
  f.String("payload-template", "", "Optional JSON payload template with {{content}} placeholder");
  f.String("help-by-provider", "", "Print per-provider help for the given provider and exit");
  return c;
}

// An older spelling of `bind wechat` that takes no argument: it fixes the provider and otherwise
// goes through the same bindOptions and runNotifyBind as bind.
std::unique_ptr<Command> newBindWechatCmd() {
  auto c = notifyLeaf("bind-wechat", "[deprecated] use 'tavix notify bind wechat --wechat-id <id>'", 0,
                      [](Command& c, const Args&) {
                        // The notice goes to the error stream, which keeps the standard output for
                        // the result of the bind.
                        c.Err() << "DEPRECATION: 'tavix notify bind-wechat' is deprecated; use 'tavix "
                                   "notify bind wechat --wechat-id <id>'.\n";
                        return cli::runNotifyBind(commandEnv(c), bindOptions(c, "wechat"));
                      });
  c->deprecated = "use 'tavix notify bind wechat --wechat-id <id>'";
  c->Flags().String("wechat-id", "", "OpenClaw WeChat user ID to bind");
  // The default repeats the one in newBindCmd, so both spellings choose the same channel; change
  // them together.
  c->Flags().String("channel", "openclaw-weixin", "OpenClaw notification channel");
  return c;
}

std::unique_ptr<Command> newUnbindCmd() {
  auto c = notifyLeaf("unbind <provider|provider:id>", "Remove a notification binding or webhook endpoint", 1,
                      [](Command& c, const Args& args) {
                        // The values are filled in by position, so their order must follow the
                        // fields of NotifyUnbindOptions: target, binding ID, webhook ID, name,
                        // output. They are all strings, so the compiler would not notice two of
                        // them swapped.
                        cli::NotifyUnbindOptions o{args[0], c.GetString("binding-id"),
                                                   c.GetString("webhook-id"), c.GetString("name"),
                                                   c.GetString("output")};
                        return cli::runNotifyUnbind(commandEnv(c), o);
                      });
  auto& f = c->Flags();
  f.String("binding-id", "", "Binding ID to remove (alternative to provider arg)");
  f.String("webhook-id", "", "Webhook ID to remove (provider=custom_webhook | feishu)");
  f.String("name", "", kWebhookNameHelp);
  return c;
}

std::unique_ptr<Command> newListCmd() {
  auto c = notifyLeaf("list", "List all notification bindings and webhook endpoints", 0,
                      [](Command& c, const Args&) {
                        // Filled by position as well: kind first, then output. An empty kind means
                        // the user gave no filter.
                        cli::NotifyListOptions o{c.GetString("kind"), c.GetString("output")};
                        return cli::runNotifyList(commandEnv(c), o);
                      });
  c->Flags().String("kind", "", "Filter by kind: binding | webhook");
  return c;
}

std::unique_ptr<Command> newSendCmd() {
  auto c = notifyLeaf("send", "Send a free-form notification to all enabled channels (agent_active_send trigger)",
                      0, [](Command& c, const Args&) {
                        // Title and body are marked as required only in their help texts. The
                        // action checks neither of them, nor the level and render mode, and hands
                        // them all to runNotifySend as given.
                        cli::NotifySendOptions o;
                        o.Title = c.GetString("title");
                        o.Body = c.GetString("body");
                        o.Level = c.GetString("level");
                        o.IssueID = c.GetString("issue-id");
                        o.RenderMode = c.GetString("render-mode");
                        o.Output = c.GetString("output");
                        return cli::runNotifySend(commandEnv(c), o);
                      });
  auto& f = c->Flags();
  f.String("title", "", "Notification title (required)");
  f.String("body", "", "Notification body (required)");
  f.String("level", "info", "Severity level: info | warn | error (default info)");
  f.String("issue-id", "", "Optional issue UUID to link the notification to");
  f.String("render-mode", "", "Render mode override: auto | compact | detail");
  return c;
}

// Needs no flags beyond the --output that notifyLeaf defines, so the leaf is returned directly.
std::unique_ptr<Command> newStatusCmd() {
  return notifyLeaf("status", "Show the notification preference matrix (trigger × channel)", 0,
                    [](Command& c, const Args&) {
                      return cli::runNotifyStatus(commandEnv(c), {c.GetString("output")});
                    });
}

std::unique_ptr<Command> newTestCmd() {
  auto c = notifyLeaf("test <provider>", "Test a notification provider when a test endpoint exists", 1,
                      [](Command& c, const Args& args) {
                        // By position again, but here the name comes before the webhook ID, the
                        // reverse of the order used for unbind.
                        cli::NotifyTestOptions o{args[0], c.GetString("name"), c.GetString("webhook-id"),
                                                 c.GetString("output")};
                        return cli::runNotifyTest(commandEnv(c), o);
                      });
  c->Flags().String("name", "", kWebhookNameHelp);
  c->Flags().String("webhook-id", "", "Webhook ID to test directly (provider=custom_webhook | feishu)");
  return c;
}

}  // namespace

// Adds the subcommands at once while the group is being built. A new subcommand needs its own
// factory above and a line here.
std::unique_ptr<Command> newNotifyCmd() {
  auto notify = std::make_unique<Command>("notify", "Manage notification bindings, preferences, and agent sends");
  notify->groupID = "core";
  notify->AddCommand(newBindCmd());
  notify->AddCommand(newBindWechatCmd());
  notify->AddCommand(newUnbindCmd());
  notify->AddCommand(newListCmd());
  notify->AddCommand(newSendCmd());
  notify->AddCommand(newStatusCmd());
  notify->AddCommand(newTestCmd());
  return notify;
}

}  // namespace tavix::cmd
