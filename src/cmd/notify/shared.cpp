/*
 * Gives the notification verbs their common parts: a leaf command with its --output flag, the
 * choice between table and JSON, provider name handling, the Feishu host check and webhook lookup.
 * A verb fetches the endpoints with fetchNotifyWebhooks and passes them to selectWebhookID, which
 * sorts them by the kind inferWebhookProvider reads from their names. The functions keep no state
 * between calls.
 */
#include "cmd/notify/shared.h"

#include <cctype>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cmd/verb.h"
#include "net/url.h"

namespace tavix::cmd {
using namespace cli;


std::unique_ptr<cmdkit::Command> notifyLeaf(const char* use, const char* shortDesc, int count,
                                            std::string* output, cmdkit::Action run) {
  auto c = std::make_unique<cmdkit::Command>(use, shortDesc);
  c->args = cmdkit::ExactArgs(count);
  c->run = std::move(run);
  c->Flags().OutputForm(output, "table", kOutputHelp);
  return c;
}

Error notifyCheckOutput(std::string_view output) {
  if (output.empty()) return {};
  return validateOutputFormat(output);
}

Error notifyOutput(const CommandEnv& env, std::string_view output,
                   const std::vector<std::string>& headers,
                   const std::vector<std::vector<std::string>>& rows, const OrderedJson& value) {
  // Checked again although the verbs check before their requests; past this line anything but
  // "json" means the table.
  if (Error err = notifyCheckOutput(output)) return err;
  if (output == "json") return PrintJSON(env.Out(), value);
  PrintTable(env.Out(), headers, rows);
  return {};
}

std::string providerLabel(std::string_view name) {
  std::string n = ToLower(TrimSpace(name));
  if (n == "email") return "Email";
  if (n == "feishu") return "Feishu";
  if (n == "wechat" || n == "openclaw-weixin" || n == "openclaw_weixin") return "OpenClaw WeChat";
  if (n == "dingtalk") return "DingTalk";
  if (n == "custom_webhook" || n == "custom-webhook") return "Custom Webhook";
  // Returns the original text, not the trimmed and lowered copy used for comparing.
  return std::string(name);
}

std::string normalizeProviderName(std::string_view name) {
  return ToLower(ReplaceAll(TrimSpace(name), "-", "_"));
}

bool looksLikeUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dashPlace = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both on a missing hyphen at one of the four places and on a hyphen anywhere else.
    if (dashPlace != (s[i] == '-')) return false;
    if (!dashPlace && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const std::vector<std::string> kFeishuAllowedHosts = {"feishu.cn", "open.feishu.cn",
                                                      "larksuite.com", "open.larksuite.com"};

std::string feishuAllowlistText() { return "feishu.cn, larksuite.com, open.feishu.cn"; }

bool feishuHostAllowed(std::string_view raw) {
  std::string text = TrimSpace(raw);
  // The scheme must be written in lower case, as the server's own check expects.
  if (!HasPrefix(text, "https://") && !HasPrefix(text, "http://")) return false;
  // The host of the parsed URL, not a cut of the text: "https://evil.example?.feishu.cn"
  // and "https://feishu.cn@evil.example/" name another host.
  auto url = net::ParseURL(text);
  // A URL with user information is refused even if its host is on the list.
  if (!url || url->HasUser) return false;
  std::string host = ToLower(url->Hostname());
  if (host.empty()) return false;
  for (const std::string& allowed : kFeishuAllowedHosts) {
    // The added dot keeps the match on a label boundary: "team.feishu.cn" passes, "notfeishu.cn"
    // does not.
    if (host == allowed || HasSuffix(host, "." + allowed)) return true;
  }
  return false;
}

std::string inferWebhookProvider(std::string_view name) {
  return HasPrefix(toLowerASCII(name), "feishu") ? "feishu" : "custom_webhook";
}

Result<std::vector<notifyWebhook>> fetchNotifyWebhooks(const Context& ctx, const APIClient& client) {
  Json reply;
  if (Error err = client.GetJSON(ctx, "/api/me/notification-webhooks", &reply)) return Fail(err);
  std::vector<notifyWebhook> hooks;
  const Json* list = reply.is_object() ? FindKey(reply, "webhooks") : nullptr;
  // No list in the reply means no webhooks, which is a success; only a failed request is an error.
  if (!list || !list->is_array()) return hooks;
  for (const Json& item : *list) {
    if (!item.is_object()) continue;
    notifyWebhook h;
    ReadField(item, "id", h.ID);
    ReadField(item, "name", h.Name);
    ReadField(item, "enabled", h.Enabled);
    ReadField(item, "masked_url", h.MaskedURL);
    hooks.push_back(std::move(h));
  }
  return hooks;
}

Result<std::string> selectWebhookID(const std::vector<notifyWebhook>& hooks,
                                    std::string_view provider, std::string_view name) {
  if (hooks.empty()) {
    return Fail(Errorf("no webhooks configured; run `tavix notify bind {} --url <url>` first", provider));
  }
  // Never the first endpoint of the list whatever its kind: removing or firing at
  // the wrong one is worse than asking the user to say which.
  std::string kind = normalizeProviderName(provider) == "feishu" ? "feishu" : "custom_webhook";
  // The pointers refer into `hooks`, which stays unchanged for the whole call.
  std::vector<const notifyWebhook*> found;
  for (const notifyWebhook& h : hooks) {
    if (inferWebhookProvider(h.Name) != kind) continue;
    // The name must match exactly, case included, and only within the kind: asking for feishu with
    // the name "team" finds nothing, since "team" counts as a custom webhook.
    if (!name.empty() && h.Name != name) continue;
    found.push_back(&h);
  }
  if (found.size() == 1) return found.front()->ID;
  if (found.empty() && !name.empty()) return Fail(Errorf("webhook with name {} not found", Quote(name)));
  // Reached without a name when the kind has no endpoint or several, and with a name when several
  // endpoints share it.
  return Fail(NewError("ambiguous or not found; pass --name or --webhook-id"));
}

}  // namespace tavix::cmd
