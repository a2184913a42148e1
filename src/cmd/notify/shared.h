// What every `notify` command shares: the signed-in client under the group's fixed
// deadline, the strict --output switch, the provider names and labels, the Feishu
// host check and the choice of one webhook endpoint.
//
// The group's routes all lie under /api/me/ (the send route aside), so no workspace
// is needed. --output is checked before any request, so a command that fails on it
// has changed nothing on the server.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"
#include "cmd/deadline_scope.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

inline constexpr const char* kWebhookNameHelp =
    "Webhook name to disambiguate (provider=custom_webhook | feishu)";

// A verb of the group with the framework's exact-count check and its --output bound
// into `output`, which lives in the verb's options record.
std::unique_ptr<cmdkit::Command> notifyLeaf(const char* use, const char* shortDesc, int count,
                                            std::string* output, cmdkit::Action run);

inline constexpr Duration kNotifyTimeout = std::chrono::seconds(15);
inline constexpr Duration kNotifyBindTimeout = std::chrono::seconds(20);

// The client, refused unless it carries a token, and a deadline of `budget`.
inline Result<DeadlineScope> notifyResolveClient(const cli::CommandEnv& env, Duration budget = kNotifyTimeout) {
  return openSignedInScope(env, budget);
}

// Empty, "table" or "json" as typed; any other value fails with "unsupported output
// format %q (expected table or json)".
Error notifyCheckOutput(std::string_view output);
// The table for empty or "table", else the value as JSON.
Error notifyOutput(const cli::CommandEnv& env, std::string_view output,
                   const std::vector<std::string>& headers,
                   const std::vector<std::vector<std::string>>& rows, const OrderedJson& value);

// "Email", "Feishu", "OpenClaw WeChat", "DingTalk", "Custom Webhook"; any other name
// comes back as it was passed.
std::string providerLabel(std::string_view name);
// Trimmed, "-" replaced by "_", lowered.
std::string normalizeProviderName(std::string_view name);
// Exactly 36 characters: hyphens at the four UUID places, hexadecimal digits elsewhere.
bool looksLikeUUID(std::string_view s);
// A-Z lowered, every other byte as it is.
std::string toLowerASCII(std::string_view s);

// The service domains a Feishu or Lark incoming webhook may live on, and the three
// the messages name.
extern const std::vector<std::string> kFeishuAllowedHosts;
std::string feishuAllowlistText();  // "feishu.cn, larksuite.com, open.feishu.cn"
// Whether the URL (trimmed, with "https://" or "http://" as written) names one of the
// allowed hosts or a subdomain of one; the host is taken from the parsed URL.
bool feishuHostAllowed(std::string_view url);

// "feishu" for an endpoint whose name begins with "feishu" (A-Z lowered), else
// "custom_webhook".
std::string inferWebhookProvider(std::string_view name);

// A webhook endpoint as the list route returns it.
struct notifyWebhook {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string MaskedURL;
};
// GET /api/me/notification-webhooks; the failure is returned unwrapped.
Result<std::vector<notifyWebhook>> fetchNotifyWebhooks(const Context& ctx, const cli::APIClient& client);

// The one endpoint a `provider` (feishu, webhook, custom_webhook) and an optional
// --name denote: the endpoints of the provider's kind, of those the one with that
// name when a name is given. Anything but exactly one candidate fails; an empty list
// fails with the hint to bind one first.
Result<std::string> selectWebhookID(const std::vector<notifyWebhook>& hooks,
                                    std::string_view provider, std::string_view name);

}  // namespace tavix::cmd
