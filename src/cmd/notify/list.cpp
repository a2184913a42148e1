/*
 * Runs four notification verbs against the server and builds the commands that start them. A run
 * checks --output, obtains a signed-in client, makes the requests it needs, reshapes the replies
 * into table rows and an ordered JSON value, and hands both to notifyOutput, which prints one of
 * them. Standard output stays empty until the last request has succeeded, so a failure leaves no
 * partial result there. A missing or oddly shaped list in a reply counts as no entries, not as an
 * error. The builders at the end tie flags and runs together through one shared options record per
 * command.
 */
#include "cmd/notify/list.h"

#include <algorithm>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/json_fields.h"
#include "cmd/notify/shared.h"
#include "cli/path_segment.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// The result is empty for a missing list as well as for an empty one; runNotifySend looks at the
// raw reply again where that difference matters.
std::vector<std::string> stringList(const Json& object, const char* key) {
  std::vector<std::string> v;
  if (object.is_object()) ReadField(object, key, v);
  return v;
}

// A row of the list; the URL only for webhook endpoints.
struct listRow {
  // Rows are filled by position, so this order is part of the contract: externalID comes before
  // id. A binding puts the external user id in externalID, a webhook its name.
  std::string kind, provider, status, externalID, id, url;
  OrderedJson json() const {
    OrderedJson j = {{"kind", kind}, {"provider", provider}, {"status", status},
                     {"external_id", externalID}, {"id", id}};
    // Bindings carry an empty url and so have no "url" key at all, rather than an empty one.
    if (!url.empty()) j["url"] = url;
    return j;
  }
};

// The reason goes to standard error and the returned error stays short; since it is an error, the
// command fails although no request was refused.
Error hintNoTestEndpoint(const CommandEnv& env, const std::string& label, const std::string& why) {
  env.Err() << "no /test endpoint for provider " << label << " — " << why << "\n";
  return Errorf("provider {} has no /test endpoint yet", label);
}

}  // namespace

Error runNotifyList(const CommandEnv& env, const NotifyListOptions& o) {
  if (Error err = notifyCheckOutput(o.Output)) return err;
  auto scope = notifyResolveClient(env);
  if (!scope) return scope.error();
  std::string kind = toLowerASCII(o.Kind);
  // The kind is lowered but not trimmed: "Bindings" selects bindings alone, while " binding" or
  // "foo" leaves both switches false, so no list is requested and the output is empty.
  bool bindings = kind.empty() || kind == "binding" || kind == "bindings";
  bool webhooks = kind.empty() || kind == "webhook" || kind == "webhooks";
  std::vector<listRow> rows;
  if (bindings) {
    Json reply;
    if (Error err = scope->client().GetJSON(scope->ctx(), "/api/me/notification-bindings", &reply)) {
      return Wrap(err, "list notification bindings");
    }
    // A reply without a "bindings" array adds no rows and the run goes on to the webhooks.
    const Json* list = reply.is_object() ? FindKey(reply, "bindings") : nullptr;
    if (list && list->is_array()) {
      for (const Json& b : *list) {
        if (!b.is_object()) continue;
        rows.push_back({"binding", stringField(b, "provider"), stringField(b, "status"),
                        stringField(b, "external_user_id"), stringField(b, "id"), ""});
      }
    }
  }
  if (webhooks) {
    auto hooks = fetchNotifyWebhooks(scope->ctx(), scope->client());
    // Failing here drops the binding rows already collected, so the user does not take half a list
    // for the whole.
    if (!hooks) return Wrap(hooks.error(), "list notification webhooks");
    for (const notifyWebhook& h : *hooks) {
      // A webhook record has no provider of its own, so it is inferred from the name: "Feishu-ops"
      // is listed as feishu, "ops-feishu" as custom_webhook.
      rows.push_back({"webhook", inferWebhookProvider(h.Name), h.Enabled ? "active" : "disabled",
                      h.Name, h.ID, h.MaskedURL});
    }
  }
  std::vector<std::vector<std::string>> cells;
  // With no rows the JSON output is null, not []. The array is created up front only when the loop
  // below will fill it.
  OrderedJson json = rows.empty() ? OrderedJson() : OrderedJson::array();
  for (const listRow& r : rows) {
    // The cells follow the table headers, not the field order of listRow: id comes before
    // externalID here.
    cells.push_back({r.kind, r.provider, r.status, r.id, r.externalID, r.url});
    json.push_back(r.json());
  }
  return notifyOutput(env, o.Output, {"KIND", "PROVIDER", "STATUS", "ID/NAME", "EXTERNAL", "URL"}, cells,
                      json);
}

// Everything the user typed is checked before the client is opened, and the trimmed values are the
// ones sent. The render mode is the exception: it is trimmed and passed on without a check against
// the modes its flag help names.
Error runNotifySend(const CommandEnv& env, const NotifySendOptions& o) {
  std::string title = TrimSpace(o.Title);
  if (title.empty()) return NewError("--title is required");
  std::string body = TrimSpace(o.Body);
  if (body.empty()) return NewError("--body is required");
  // " WARN " becomes "warn" and passes. A blank level also passes and turns into "info" below, so
  // the request carries a level in either case.
  std::string level = TrimSpace(ToLower(o.Level));
  if (!level.empty() && level != "info" && level != "warn" && level != "error") {
    return NewError("--level must be info, warn, or error");
  }
  if (level.empty()) level = "info";
  std::string issueID = TrimSpace(o.IssueID);
  std::string renderMode = TrimSpace(o.RenderMode);
  // Checked before the request: a retried send must not notify twice.
  if (Error err = notifyCheckOutput(o.Output)) return err;
  auto scope = notifyResolveClient(env);
  if (!scope) return scope.error();
  OrderedJson req = {{"title", title}, {"body", body}, {"level", level}, {"render_mode", renderMode}};
  // An issue id is left out of the body when blank, whereas render_mode is sent even when empty.
  if (!issueID.empty()) req["issue_id"] = issueID;
  Json reply;
  if (Error err = scope->client().PostJSON(scope->ctx(), "/api/agent-send", req, &reply)) {
    return Wrap(err, "send notification");
  }
  // Stays false when the reply is not an object, in which case the state column reads
  // "dispatched".
  bool suppressed = false;
  if (reply.is_object()) ReadField(reply, "suppressed", suppressed);
  std::vector<std::string> dispatched = stringList(reply, "dispatched_to");
  std::vector<std::string> skipped = stringList(reply, "skipped");
  std::string eventID = stringField(reply, "event_id");
  // Go's nil slices: a missing list prints as null, as the server's record has it.
  auto listJSON = [&](const char* key, const std::vector<std::string>& v) {
    // Asks the reply itself whether the key held an array, because the vectors have lost that:
    // "skipped": [] prints as [], an absent "skipped" as null, and both give a blank table cell.
    const Json* raw = reply.is_object() ? FindKey(reply, key) : nullptr;
    return raw && raw->is_array() ? OrderedJson(v) : OrderedJson();
  };
  OrderedJson json = {{"event_id", eventID},
                      {"dispatched_to", listJSON("dispatched_to", dispatched)},
                      {"skipped", listJSON("skipped", skipped)},
                      {"suppressed", suppressed}};
  return notifyOutput(env, o.Output, {"STATE", "DISPATCHED", "SKIPPED", "EVENT ID"},
                      {{suppressed ? "suppressed" : "dispatched", JoinStrings(dispatched, ","),
                        JoinStrings(skipped, ","), eventID}},
                      json);
}

Error runNotifyStatus(const CommandEnv& env, const NotifyStatusOptions& o) {
  if (Error err = notifyCheckOutput(o.Output)) return err;
  auto scope = notifyResolveClient(env);
  if (!scope) return scope.error();
  Json reply;
  if (Error err = scope->client().GetJSON(scope->ctx(), "/api/me/notification-preferences", &reply)) {
    return Wrap(err, "load notification preferences");
  }
  // These names serve both as column headers and as lookup keys, so they must match the server's
  // channel names exactly. A channel outside this list shows up in the JSON output but has no
  // column.
  static const std::vector<std::string> kChannels = {"inbox", "dingtalk", "email", "custom_webhook",
                                                     "openclaw_weixin", "browser"};
  std::vector<std::string> triggers;
  std::set<std::string> seen;
  // Holds the enabled (event, channel) pairs only. Should a pair occur twice with different flags,
  // the enabled one decides the cell.
  std::set<std::pair<std::string, std::string>> on;
  OrderedJson prefs;  // null when the reply has no list
  const Json* list = reply.is_object() ? FindKey(reply, "preferences") : nullptr;
  if (list && list->is_array()) {
    prefs = OrderedJson::array();
    for (const Json& p : *list) {
      std::string channel = stringField(p, "channel"), event = stringField(p, "event_type");
      bool enabled = false;
      if (p.is_object()) ReadField(p, "enabled", enabled);
      prefs.push_back({{"channel", channel}, {"event_type", event}, {"enabled", enabled}});
      // A trigger is recorded once, whether enabled or not, so one that is off everywhere still
      // gets a row.
      if (seen.insert(event).second) triggers.push_back(event);
      if (enabled) on.insert({event, channel});
    }
  }
  // Sorts the table rows by name; the JSON list keeps the order of the reply.
  std::sort(triggers.begin(), triggers.end());
  std::vector<std::string> headers = {"TRIGGER"};
  headers.insert(headers.end(), kChannels.begin(), kChannels.end());
  std::vector<std::vector<std::string>> rows;
  for (const std::string& t : triggers) {
    std::vector<std::string> row = {t};
    // A trigger enabled for inbox and email alone gives the cells ✓ · ✓ · · · in the order of
    // kChannels.
    for (const std::string& c : kChannels) row.push_back(on.count({t, c}) ? "✓" : "·");
    rows.push_back(std::move(row));
  }
  return notifyOutput(env, o.Output, headers, rows, prefs);
}

// Handles the providers without a test route first, then picks one webhook and posts to its test
// route. The client is resolved before the provider is looked at, so a user who is not signed in
// learns that first, even for an unknown provider.
Error runNotifyTest(const CommandEnv& env, const NotifyTestOptions& o) {
  std::string provider = ToLower(TrimSpace(o.Provider));
  if (Error err = notifyCheckOutput(o.Output)) return err;
  auto scope = notifyResolveClient(env);
  if (!scope) return scope.error();
  if (provider == "email") {
    return hintNoTestEndpoint(env, "email",
                              "email is verification-code bound and the server has no /test endpoint; "
                              "verify by sending a real notification via `tavix notify send` and checking "
                              "the recipient's inbox.");
  }
  if (provider == "dingtalk") {
    return hintNoTestEndpoint(env, "dingtalk",
                              "dingtalk is OAuth-bound and the server has no /test endpoint; verify by "
                              "sending a real notification via `tavix notify send --level info` and "
                              "checking the recipient's DingTalk.");
  }
  if (provider == "wechat" || provider == "openclaw-weixin" || provider == "openclaw_weixin") {
    return hintNoTestEndpoint(env, "wechat (OpenClaw)",
                              "wechat uses an OpenClaw Runtime to deliver; trigger a real notification via "
                              "`tavix notify send` with --title/--body to exercise the binding end-to-end.");
  }
  if (provider == "browser") {
    return hintNoTestEndpoint(env, "browser",
                              "browser uses an online web tab plus the browser Notification API, not a "
                              "server-side binding; enable Browser notifications in Settings, keep Tavix "
                              "open in a browser tab, then run `tavix notify send --title <title> --body "
                              "<body>`.");
  }
  // The provider is only trimmed and lowered, not normalized, so both the hyphen and the
  // underscore spelling have to be listed.
  if (provider != "feishu" && provider != "webhook" && provider != "custom_webhook" &&
      provider != "custom-webhook") {
    return Errorf("unknown provider {} for test (expected: browser | wechat | dingtalk | feishu | email | "
                  "custom_webhook)",
                  Quote(provider));
  }
  std::string webhookID = TrimSpace(o.WebhookID);
  std::string name = TrimSpace(o.Name);
  auto hooks = fetchNotifyWebhooks(scope->ctx(), scope->client());
  if (!hooks) return Wrap(hooks.error(), "list webhooks");
  // An empty list goes to selectWebhookID even when --webhook-id was given, because that function
  // returns the hint to bind a webhook first. Otherwise a given id is used as typed: it is not
  // looked up in the list, and --name and the provider's kind play no part.
  if (hooks->empty() || webhookID.empty()) {
    auto id = selectWebhookID(*hooks, provider, name);
    if (!id) return id.error();
    webhookID = *id;
  }
  Json reply;
  std::string path = "/api/me/notification-webhooks/" + pathSegment(webhookID) + "/test";
  if (Error err = scope->client().PostJSON(scope->ctx(), path, nullptr, &reply)) {
    return Wrapf(err, "test webhook {}", webhookID);
  }
  std::string message = stringField(reply, "message");
  // The result column and the JSON message read "ok" when the server sends no text.
  if (message.empty()) message = "ok";
  return notifyOutput(env, o.Output, {"PROVIDER", "WEBHOOK ID", "RESULT"}, {{provider, webhookID, message}},
                      {{"message", message}});
}

using Args = std::vector<std::string>;
using cmdkit::Command;

std::unique_ptr<Command> newNotifyListCmd(cmdkit::RunFunc<NotifyListOptions> runF) {
  // The flags write through raw pointers into this record. The run's lambda holds a copy of the
  // shared pointer, which keeps the record alive after this function returns.
  auto o = std::make_shared<NotifyListOptions>();
  auto c = notifyLeaf("list", "List all notification bindings and webhook endpoints", 0, &o->Output,
                      [o, runF](Command& c, const Args&) {
                        return runF ? runF(*o) : runNotifyList(commandEnv(c), *o);
                      });
  c->Flags().String(&o->Kind, "kind", "", "Filter by kind: binding | webhook");
  return c;
}

std::unique_ptr<Command> newNotifySendCmd(cmdkit::RunFunc<NotifySendOptions> runF) {
  auto o = std::make_shared<NotifySendOptions>();
  auto c = notifyLeaf("send", "Send a free-form notification to all enabled channels (agent_active_send trigger)",
                      0, &o->Output, [o, runF](Command& c, const Args&) {
                        return runF ? runF(*o) : runNotifySend(commandEnv(c), *o);
                      });
  auto& f = c->Flags();
  // Nothing here marks title or body as required to the framework; runNotifySend does that check,
  // so a `runF` can receive them empty.
  f.String(&o->Title, "title", "", "Notification title (required)");
  f.String(&o->Body, "body", "", "Notification body (required)");
  f.String(&o->Level, "level", "info", "Severity level: info | warn | error (default info)");
  f.String(&o->IssueID, "issue-id", "", "Optional issue UUID to link the notification to");
  f.String(&o->RenderMode, "render-mode", "", "Render mode override: auto | compact | detail");
  return c;
}

std::unique_ptr<Command> newNotifyStatusCmd(cmdkit::RunFunc<NotifyStatusOptions> runF) {
  auto o = std::make_shared<NotifyStatusOptions>();
  return notifyLeaf("status", "Show the notification preference matrix (trigger × channel)", 0, &o->Output,
                    [o, runF](Command& c, const Args&) {
                      return runF ? runF(*o) : runNotifyStatus(commandEnv(c), *o);
                    });
}

std::unique_ptr<Command> newNotifyTestCmd(cmdkit::RunFunc<NotifyTestOptions> runF) {
  auto o = std::make_shared<NotifyTestOptions>();
  auto c = notifyLeaf("test <provider>", "Test a notification provider when a test endpoint exists", 1, &o->Output,
                      [o, runF](Command& c, const Args& args) {
                        // The count of 1 given to notifyLeaf guarantees that args[0] exists. It is
                        // copied before the choice of run so that `runF` sees the provider too.
                        o->Provider = args[0];
                        return runF ? runF(*o) : runNotifyTest(commandEnv(c), *o);
                      });
  c->Flags().String(&o->Name, "name", "", kWebhookNameHelp);
  c->Flags().String(&o->WebhookID, "webhook-id", "", "Webhook ID to test directly (provider=custom_webhook | feishu)");
  return c;
}

}  // namespace tavix::cmd
