/*
 * Binds and unbinds notification providers through the server's /api/me routes, and builds the
 * bind, bind-wechat and unbind commands. Each command binds its flags to a shared options record,
 * and its action passes that record to a run function. The run function checks the output format,
 * resolves a client with a deadline, and then picks a request by provider or ID. Results go to
 * notifyOutput both as a table row and as a JSON record, while hints and notices go to the error
 * stream.
 */
#include "cmd/notify/bind.h"

#include <ostream>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"
#include "cmd/notify/shared.h"
#include "cli/path_segment.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// Points the user to the web page where a failed bind can be completed. It only prints; the caller
// still has to return the error itself.
void printBindHint(const CommandEnv& env, std::string_view provider, const Error& err) {
  if (!err) return;
  env.Err() << "Hint: open Profile → Linked Accounts in Tavix to finish binding "
            << providerLabel(provider) << ". Underlying error: " << err.Message() << "\n";
}

// The binding record in the server's field order, as the command prints it.
OrderedJson bindingRecord(const Json& reply) {
  // Gives an empty string when the reply is not an object, so an unexpected reply yields blank
  // fields instead of an exception.
  auto text = [&](const char* key) {
    std::string v;
    if (reply.is_object()) ReadField(reply, key, v);
    return v;
  };
  OrderedJson b;
  b["id"] = text("id");
  b["provider"] = text("provider");
  b["external_user_id"] = text("external_user_id");
  const Json* name = reply.is_object() ? FindKey(reply, "display_name") : nullptr;
  // Unlike the other text fields, a missing or non-string display name becomes JSON null, not an
  // empty string.
  b["display_name"] = name && name->is_string() ? OrderedJson(name->get<std::string>()) : OrderedJson();
  b["status"] = text("status");
  const Json* meta = reply.is_object() ? FindKey(reply, "metadata") : nullptr;
  // Metadata is left out altogether when it is absent, not an object or empty. Json and
  // OrderedJson are different types, so the value is carried over by writing it as text and
  // parsing that again.
  if (meta && meta->is_object() && !meta->empty()) b["metadata"] = OrderedJson::parse(meta->dump());
  b["created_at"] = text("created_at");
  b["updated_at"] = text("updated_at");
  return b;
}

Error bindWechat(const CommandEnv& env, const DeadlineScope& s, const NotifyBindOptions& o) {
  std::string wechatID = TrimSpace(o.WechatID);
  if (wechatID.empty()) return NewError("--wechat-id is required for provider=wechat");
  std::string channel = TrimSpace(o.Channel);
  // The flag's own default does not cover a user who passes a blank --channel, so it is applied
  // again after trimming.
  if (channel.empty()) channel = "openclaw-weixin";
  Json reply;
  OrderedJson body = {{"wechat_id", wechatID}, {"channel", channel}};
  if (Error err = s.client().PutJSON(s.ctx(), "/api/me/notification-bindings/openclaw-weixin", body, &reply)) {
    printBindHint(env, "wechat", err);
    return Wrap(err, "bind wechat notification");
  }
  OrderedJson binding = bindingRecord(reply);
  OrderedJson result = {{"success", true},
                        {"wechat_id", binding["external_user_id"]},
                        {"channel", channel},
                        {"binding", binding}};
  // The get<std::string>() calls depend on bindingRecord storing these fields as strings even when
  // the reply lacks them. The display name may be null and could not be read this way.
  return notifyOutput(env, o.Output, {"STATUS", "WECHAT ID", "CHANNEL", "BINDING ID"},
                      {{binding["status"].get<std::string>(), binding["external_user_id"].get<std::string>(),
                        channel, binding["id"].get<std::string>()}},
                      result);
}

// POST of a new webhook endpoint; the reply's id.
Result<std::string> createWebhook(const DeadlineScope& s, const std::string& name,
                                  const std::string& url, const NotifyBindOptions& o) {
  OrderedJson body = {{"name", name},
                      {"url", url},
                      {"content_prefix", TrimSpace(o.ContentPrefix)},
                      {"payload_template", TrimSpace(o.PayloadTemplate)},
                      {"enabled", true}};
  Json reply;
  if (Error err = s.client().PostJSON(s.ctx(), "/api/me/notification-webhooks", body, &reply)) {
    return Fail(err);
  }
  std::string id;
  if (reply.is_object()) ReadField(reply, "id", id);
  return id;
}

Error bindFeishu(const CommandEnv& env, const DeadlineScope& s, const NotifyBindOptions& o) {
  std::string url = TrimSpace(o.URL);
  if (url.empty()) return NewError("--url is required for provider=feishu");
  // The host is checked before any request is made, and the error lists the permitted hosts so the
  // user can correct the URL.
  if (!feishuHostAllowed(url)) {
    return NewError("feishu webhook host not in allowlist (" + feishuAllowlistText() + ")");
  }
  std::string name = TrimSpace(o.Name);
  if (name.empty()) name = "Feishu Incoming Webhook";
  // The comparison ignores case, so "FEISHU ops" is kept while "Ops" becomes "Feishu: Ops". The
  // default name already begins with the word and stays as it is. The changed name is both sent to
  // the server and shown in the JSON result.
  if (!HasPrefix(ToLower(name), "feishu")) name = "Feishu: " + name;
  auto id = createWebhook(s, name, url, o);
  if (!id) {
    printBindHint(env, "feishu", id.error());
    return Wrap(id.error(), "bind feishu notification");
  }
  OrderedJson result = {{"name", name}, {"success", true}, {"url", url}, {"webhook_id", *id}};
  return notifyOutput(env, o.Output, {"STATUS", "FEISHU URL", "WEBHOOK ID"}, {{"active", url, *id}},
                      result);
}

// Follows the same steps as bindFeishu up to the shared createWebhook, but keeps the name as
// given, prints no account hint on failure and leaves the name out of the JSON result.
Error bindCustomWebhook(const CommandEnv& env, const DeadlineScope& s, const NotifyBindOptions& o) {
  std::string url = TrimSpace(o.URL);
  if (url.empty()) return NewError("--url is required for provider=custom_webhook");
  std::string name = TrimSpace(o.Name);
  if (name.empty()) name = "Custom Webhook";
  auto id = createWebhook(s, name, url, o);
  if (!id) return Wrap(id.error(), "bind custom_webhook");
  OrderedJson result = {{"success", true}, {"url", url}, {"webhook_id", *id}};
  return notifyOutput(env, o.Output, {"STATUS", "URL", "WEBHOOK ID"}, {{"active", url, *id}}, result);
}

// The first binding of the provider, in the server's order.
Result<std::string> lookupBindingID(const DeadlineScope& s, const std::string& provider) {
  Json reply;
  if (Error err = s.client().GetJSON(s.ctx(), "/api/me/notification-bindings", &reply)) {
    return Fail(Wrap(err, "list bindings"));
  }
  std::string wanted = provider;
  // The server's records are compared by exact spelling, so the accepted aliases are first mapped
  // to the one with underscores. Any other provider is compared as passed in.
  if (provider == "wechat" || provider == "openclaw-weixin" || provider == "openclaw_weixin") {
    wanted = "openclaw_weixin";
  }
  const Json* list = reply.is_object() ? FindKey(reply, "bindings") : nullptr;
  if (list && list->is_array()) {
    for (const Json& b : *list) {
      if (!b.is_object()) continue;
      // Declared inside the loop so that a provider or ID read from one entry cannot carry over to
      // the next.
      std::string p, id;
      ReadField(b, "provider", p);
      ReadField(b, "id", id);
      if (p == wanted) return id;
    }
  }
  // Also reached when the reply has no bindings array. The message quotes the name the caller
  // passed, not the mapped one.
  return Fail(Errorf("no binding found for provider {} (run `tavix notify list` to see all)", Quote(provider)));
}

}  // namespace

// Chooses the lines first and prints afterwards, so an unknown provider returns an error with
// nothing written to the output. Only the five main names are known here: aliases that
// runNotifyBind accepts, such as "webhook", are rejected.
Error printProviderHelp(const CommandEnv& env, std::string_view provider) {
  std::string name = ToLower(TrimSpace(provider));
  std::vector<std::string> lines;
  if (name == "email") {
    lines = {"  Email is verification-code based; no CLI-side flags. Use Profile → Linked Accounts."};
  } else if (name == "dingtalk") {
    lines = {"  DingTalk is OAuth-based; no CLI-side flags. Use Profile → Linked Accounts."};
  } else if (name == "wechat") {
    lines = {"  --wechat-id <id>   (required) OpenClaw WeChat user ID",
             "  --channel <ch>     OpenClaw notification channel (default: openclaw-weixin)"};
  } else if (name == "feishu") {
    lines = {"  --url <https-url>  (required) Feishu/Lark incoming webhook URL",
             std::string(21, ' ') + "Host must be one of: " + feishuAllowlistText(),
             "  --name <name>      Friendly name (default: Feishu Incoming Webhook)",
             "  --content-prefix <text>", "  --payload-template <json>"};
  } else if (name == "custom_webhook") {
    lines = {"  --url <https-url>  (required) Webhook URL", "  --name <name>      Friendly name",
             "  --content-prefix <text>", "  --payload-template <json>"};
  } else {
    return Errorf("unknown provider {}", Quote(name));
  }
  env.Out() << "Per-provider flags for " << Quote(name) << ":\n";
  for (const auto& l : lines) env.Out() << l << "\n";
  return {};
}

Error runNotifyBind(const CommandEnv& env, const NotifyBindOptions& o) {
  std::string provider = ToLower(TrimSpace(o.Provider));
  // Comes before the output check and the client, so provider help needs neither a valid --output
  // nor a server connection, and the positional provider is ignored. With the flag left empty the
  // bind goes ahead.
  if (o.HasHelpByProvider && !o.HelpByProvider.empty()) return printProviderHelp(env, o.HelpByProvider);
  if (Error err = notifyCheckOutput(o.Output)) return err;
  auto scope = notifyResolveClient(env, kNotifyBindTimeout);
  if (!scope) return scope.error();
  if (provider == "wechat" || provider == "openclaw-weixin" || provider == "openclaw_weixin") {
    return bindWechat(env, *scope, o);
  }
  if (provider == "dingtalk") {
    // Explains on the error stream where to go and then still returns an error, since nothing has
    // been bound. The email branch works the same way.
    env.Err() << "DingTalk binding is OAuth-based. Open Profile → Linked Accounts in Tavix to connect "
                 "DingTalk; the CLI does not capture the callback locally.\n";
    return NewError("dingtalk bind must be completed via Tavix Profile → Linked Accounts");
  }
  if (provider == "email") {
    env.Err() << "Email binding is verification-code based. Open Profile → Linked Accounts in Tavix, "
                 "enter your email, paste the code, and the binding will activate.\n";
    return NewError("email bind must be completed via Tavix Profile → Linked Accounts");
  }
  if (provider == "feishu") return bindFeishu(env, *scope, o);
  if (provider == "custom_webhook" || provider == "custom-webhook" || provider == "webhook") {
    return bindCustomWebhook(env, *scope, o);
  }
  return Errorf("unknown provider {} (expected: wechat | dingtalk | feishu | email | custom_webhook)",
                Quote(provider));
}

// Settles on one ID to delete, then sends a single DELETE. An ID given by flag wins and the target
// is not looked at; otherwise the target is taken as a binding ID if it looks like a UUID, or as a
// provider name to be looked up on the server.
Error runNotifyUnbind(const CommandEnv& env, const NotifyUnbindOptions& o) {
  if (Error err = notifyCheckOutput(o.Output)) return err;
  auto scope = notifyResolveClient(env);
  if (!scope) return scope.error();
  std::string bindingID = TrimSpace(o.BindingID);
  std::string webhookID = TrimSpace(o.WebhookID);
  std::string name = TrimSpace(o.Name);
  if (!bindingID.empty() && !webhookID.empty()) {
    return NewError("--webhook-id and --binding-id are mutually exclusive");
  }
  std::string target = TrimSpace(o.Target);
  if (webhookID.empty() && bindingID.empty()) {
    if (looksLikeUUID(target)) {
      bindingID = target;
    } else {
      std::string provider = normalizeProviderName(target);
      // Webhooks and bindings live under separate routes, so the provider decides which list is
      // searched. --name matters only in this branch, where it helps selectWebhookID choose among
      // several webhooks.
      if (provider == "feishu" || provider == "webhook" || provider == "custom_webhook") {
        auto hooks = fetchNotifyWebhooks(scope->ctx(), scope->client());
        if (!hooks) return Wrap(hooks.error(), "list webhooks");
        auto id = selectWebhookID(*hooks, provider, name);
        if (!id) return id.error();
        webhookID = *id;
      } else {
        auto id = lookupBindingID(*scope, provider);
        if (!id) return id.error();
        bindingID = *id;
      }
    }
  }
  // At most one of the two IDs is set by now: giving both flags was rejected above, and the lookup
  // fills in only one. A non-empty webhook ID therefore settles the route.
  if (!webhookID.empty()) {
    if (Error err = scope->client().DeleteJSON(scope->ctx(), "/api/me/notification-webhooks/" + pathSegment(webhookID))) {
      return Wrapf(err, "unbind webhook {}", webhookID);
    }
    return notifyOutput(env, o.Output, {"STATUS", "WEBHOOK ID"}, {{"removed", webhookID}},
                        {{"kind", "webhook"}, {"success", true}, {"webhook_id", webhookID}});
  }
  if (Error err = scope->client().DeleteJSON(scope->ctx(), "/api/me/notification-bindings/" + pathSegment(bindingID))) {
    return Wrapf(err, "unbind {}", bindingID);
  }
  return notifyOutput(env, o.Output, {"STATUS", "BINDING ID"}, {{"removed", bindingID}},
                      {{"binding_id", bindingID}, {"kind", "binding"}, {"success", true}});
}

using Args = std::vector<std::string>;
using cmdkit::Command;

// The options are held by a shared pointer because the flags write into them and the action reads
// them after this function has returned. A non-empty `runF` receives them in place of
// runNotifyBind.
std::unique_ptr<Command> newNotifyBindCmd(cmdkit::RunFunc<NotifyBindOptions> runF) {
  auto o = std::make_shared<NotifyBindOptions>();
  // Set once here because this command defines --help-by-provider; runNotifyBind still prints help
  // only when the flag has a value.
  o->HasHelpByProvider = true;
  auto c = notifyLeaf("bind <provider>",
                      "Bind a notification provider (wechat | dingtalk | feishu | email | custom_webhook)", 1,
                      &o->Output, [o, runF](Command& c, const Args& args) {
                        // The positional argument is known only when the command runs, so it is
                        // copied into the record here, before either kind of run sees it.
                        o->Provider = args[0];
                        return runF ? runF(*o) : runNotifyBind(commandEnv(c), *o);
                      });
  auto& f = c->Flags();
  f.String(&o->WechatID, "wechat-id", "", "OpenClaw WeChat user ID (provider=wechat)");
  f.String(&o->Channel, "channel", "openclaw-weixin", "OpenClaw notification channel (provider=wechat)");
  f.String(&o->URL, "url", "", "Webhook URL (provider=custom_webhook)");
  f.String(&o->Name, "name", "", "Friendly name for the webhook (provider=custom_webhook)");
  f.String(&o->ContentPrefix, "content-prefix", "", "Optional text prepended to each webhook body");
  f.String(&o->PayloadTemplate, "payload-template", "", "Optional JSON payload template with {{content}} placeholder");
  f.String(&o->HelpByProvider, "help-by-provider", "", "Print per-provider help for the given provider and exit");
  return c;
}

std::unique_ptr<Command> newNotifyBindWechatCmd(cmdkit::RunFunc<NotifyBindOptions> runF) {
  auto o = std::make_shared<NotifyBindOptions>();
  // No argument names the provider, so it is fixed while the command is built. From there the run
  // is the same as for `bind wechat`.
  o->Provider = "wechat";
  auto c = notifyLeaf("bind-wechat", "[deprecated] use 'tavix notify bind wechat --wechat-id <id>'", 0, &o->Output,
                      [o, runF](Command& c, const Args&) {
                        // Printed before the choice between `runF` and the real run, so the notice
                        // appears in both cases.
                        c.Err() << "DEPRECATION: 'tavix notify bind-wechat' is deprecated; use 'tavix "
                                   "notify bind wechat --wechat-id <id>'.\n";
                        return runF ? runF(*o) : runNotifyBind(commandEnv(c), *o);
                      });
  c->deprecated = "use 'tavix notify bind wechat --wechat-id <id>'";
  c->Flags().String(&o->WechatID, "wechat-id", "", "OpenClaw WeChat user ID to bind");
  c->Flags().String(&o->Channel, "channel", "openclaw-weixin", "OpenClaw notification channel");
  return c;
}

// Exactly one argument is asked for even when --binding-id or --webhook-id is given;
// runNotifyUnbind then ignores its value.
std::unique_ptr<Command> newNotifyUnbindCmd(cmdkit::RunFunc<NotifyUnbindOptions> runF) {
  auto o = std::make_shared<NotifyUnbindOptions>();
  auto c = notifyLeaf("unbind <provider|provider:id>", "Remove a notification binding or webhook endpoint", 1,
                      &o->Output, [o, runF](Command& c, const Args& args) {
                        o->Target = args[0];
                        return runF ? runF(*o) : runNotifyUnbind(commandEnv(c), *o);
                      });
  auto& f = c->Flags();
  f.String(&o->BindingID, "binding-id", "", "Binding ID to remove (alternative to provider arg)");
  f.String(&o->WebhookID, "webhook-id", "", "Webhook ID to remove (provider=custom_webhook | feishu)");
  f.String(&o->Name, "name", "", kWebhookNameHelp);
  return c;
}

}  // namespace tavix::cmd
