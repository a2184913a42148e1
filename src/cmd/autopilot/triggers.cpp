/*
 * Builds four commands that add, change, delete and rotate an autopilot's triggers over the HTTP
 * API. A constructor binds flags to an options struct, and its handler copies in the positional
 * arguments, then calls either the injected function or the matching run function. Run functions
 * check their input, turn the given references into full ids, send one request and print the reply
 * as JSON or short text. Checks come before lookups, since a lookup itself goes through the API
 * client. Rotation differs in asking for confirmation between the lookup and the request.
 */
#include "cmd/autopilot/triggers.h"

#include <istream>
#include <ostream>

#include "base/strings.h"
#include "cli/exact_json.h"
#include "cmd/agent/manage.h"
#include "cmd/autopilot/manage.h"
#include "cli/id_resolver.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cmd/confirm.h"
#include "net/url.h"

#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// Full ids as returned by the resolvers, not what the user typed; request paths are built from
// these.
struct TriggerIDs {
  std::string autopilot;
  std::string trigger;
};

// The autopilot must come first, because the trigger is looked up under its resolved id. Both
// lookups run on the same context, so they share one deadline, and the error names the reference
// that failed.
Result<TriggerIDs> resolveTriggerIDs(const Context& ctx, const APIClient& client,
                                     const std::string& autopilotRef,
                                     const std::string& triggerRef) {
  auto autopilot = resolveAutopilotID(ctx, client, autopilotRef);
  if (!autopilot) return Fail(wrapResolve(autopilot.error(), "autopilot"));
  auto trigger = resolveAutopilotTriggerID(ctx, client, autopilot->ID, triggerRef);
  if (!trigger) return Fail(wrapResolve(trigger.error(), "trigger"));
  return TriggerIDs{autopilot->ID, trigger->ID};
}

// The trigger id is escaped here because autopilotPath escapes only the autopilot id and takes the
// rest as it is. Ids a1 and t1 with tail "/rotate-webhook-token" give
// "/api/autopilots/a1/triggers/t1/rotate-webhook-token".
std::string triggerPath(const TriggerIDs& ids, std::string_view tail = "") {
  return autopilotPath(ids.autopilot, "/triggers/" + net::PathEscape(ids.trigger) + std::string(tail));
}

}  // namespace

void printWebhookURL(std::ostream& out, const APIClient& client, const Json& trigger) {
  std::string url = strVal(trigger, "webhook_url");
  if (!url.empty()) {
    out << "Webhook URL: " << url << "\n";
    return;
  }
  std::string path = strVal(trigger, "webhook_path");
  if (path.empty()) return;
  // The path is expected to bring its own leading slash, so trailing ones are cut from the base: a
  // base ending in "//" and the path "/hooks/x" join with a single slash.
  std::string base = client.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  out << "Webhook URL: " << base << path << "\n";
}

Error runTriggerAdd(const CommandEnv& env, const TriggerAddOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  // An explicitly empty --kind also means schedule. The comparison below is exact, so "Webhook" is
  // refused.
  std::string kind = opts.Kind.empty() ? "schedule" : opts.Kind;
  if (kind != "schedule" && kind != "webhook") return NewError("--kind must be schedule or webhook");
  bool schedule = kind == "schedule";
  if (schedule && opts.Cron.empty()) return NewError("--cron is required for --kind schedule");
  // Schedule-only flags on a webhook are an error rather than being dropped, so the user learns
  // that they would have no effect.
  if (!schedule && !opts.Timezone.empty()) {
    return NewError("--timezone is only valid with --kind schedule");
  }
  if (!schedule && !opts.Cron.empty()) return NewError("--cron is only valid with --kind schedule");
  Json body{{"kind", kind}};
  if (schedule) {
    body["cron_expression"] = opts.Cron;
    // Left out when empty, which leaves the default timezone to the server.
    if (!opts.Timezone.empty()) body["timezone"] = opts.Timezone;
  }
  if (!opts.Label.empty()) body["label"] = opts.Label;
  // One deadline covers both the autopilot lookup and the POST.
  APIDeadline deadline(env);
  auto autopilot = resolveAutopilotID(deadline.ctx(), **client, opts.AutopilotID);
  if (!autopilot) return wrapResolve(autopilot.error(), "autopilot");
  Json trigger;
  // A webhook's answer holds its token: a failure to read it must not quote it.
  if (Error err = (*client)->SendJSONText(deadline.ctx(), "POST",
                               autopilotPath(autopilot->ID, "/triggers"), MarshalGo(body), &trigger, {},
                               ReplyDetail::Hidden)) {
    return Wrap(err, "create trigger");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), trigger);
  env.Out() << "Trigger created: " << strVal(trigger, "id") << " (kind=" << strVal(trigger, "kind") << ")\n";
  // Goes by the kind that was requested, not the one in the reply. The JSON form has already
  // returned by now, so its output stays pure JSON.
  if (!schedule) printWebhookURL(env.Out(), **client, trigger);
  return {};
}

Error runTriggerUpdate(const CommandEnv& env, const TriggerUpdateOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  Json body = Json::object();
  // Tests whether the flag was given, not its value: --enabled=false still puts "enabled": false
  // in the body.
  if (opts.Enabled) body["enabled"] = *opts.Enabled;
  if (opts.Cron) body["cron_expression"] = *opts.Cron;
  if (opts.Timezone) body["timezone"] = *opts.Timezone;
  if (opts.Label) body["label"] = *opts.Label;
  // Stops before the lookup when no flag was given. A lone --label "" passes, as the body then has
  // one key.
  if (body.empty()) return NewError("no fields to update; use --enabled, --cron, --timezone, or --label");
  APIDeadline deadline(env);
  auto ids = resolveTriggerIDs(deadline.ctx(), **client, opts.AutopilotID, opts.TriggerID);
  if (!ids) return ids.error();
  Json trigger;
  if (Error err = (*client)->SendJSONText(deadline.ctx(), "PATCH", triggerPath(*ids),
                               MarshalGo(body), &trigger, {}, ReplyDetail::Hidden)) {
    return Wrap(err, "update trigger");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), trigger);
  env.Out() << "Trigger updated: " << strVal(trigger, "id") << "\n";
  return {};
}

// Deletes without asking and answers in plain text; of the shared options, Yes and Output are read
// only by the rotation.
Error runTriggerDelete(const CommandEnv& env, const TriggerRefOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  APIDeadline deadline(env);
  auto ids = resolveTriggerIDs(deadline.ctx(), **client, opts.AutopilotID, opts.TriggerID);
  if (!ids) return ids.error();
  if (Error err = (*client)->DeleteJSON(deadline.ctx(), triggerPath(*ids))) {
    return Wrap(err, "delete trigger");
  }
  // Prints the resolved id, so a user who typed a prefix sees exactly which trigger went.
  env.Out() << "Trigger " << ids->trigger << " deleted.\n";
  return {};
}

Error runTriggerRotateURL(const CommandEnv& env, const TriggerRefOptions& opts) {
  // Refused before any request when nobody could answer the question.
  if (!opts.Yes) {
    if (Error e = requireTerminalForConfirmation(env.io, "rotating the webhook URL", "--yes")) return e;
  }
  auto client = env.Client();
  if (!client) return client.error();
  // Declared outside the block so the ids outlive the lookup's deadline, which ends before the
  // prompt. Resolving first also means a bad reference fails before the user is asked anything.
  std::optional<TriggerIDs> ids;
  {
    APIDeadline lookup(env);
    auto resolved = resolveTriggerIDs(lookup.ctx(), **client, opts.AutopilotID, opts.TriggerID);
    if (!resolved) return resolved.error();
    ids = std::move(*resolved);
  }
  if (!opts.Yes) {
    // The prompt goes to the error stream, keeping standard output free for the result.
    env.Err() << "This will invalidate the current webhook URL immediately. Continue? [y/N] \n";
    std::string line;
    // At end of input the line stays empty, which counts as a no.
    std::getline(env.In(), line);
    // Case and surrounding blanks are ignored, so " YES " is accepted; anything but y or yes
    // declines.
    std::string answer = TrimSpace(ToLower(line));
    if (answer != "y" && answer != "yes") {
      env.Err() << "Aborted.\n";
      // Declining is not a failure: the empty Error is the same value a finished rotation returns.
      return {};
    }
  }
  // The rotation gets a deadline of its own from here: however long the answer took,
  // the request still has its full time.
  APIDeadline deadline(env);
  Json trigger;
  // The rotation has no parameters, so the body is the JSON literal null.
  if (Error err = (*client)->SendJSONText(deadline.ctx(), "POST",
                               triggerPath(*ids, "/rotate-webhook-token"), "null", &trigger, {},
                               ReplyDetail::Hidden)) {
    return Wrap(err, "rotate webhook url");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), trigger);
  env.Out() << "Webhook URL rotated for trigger " << strVal(trigger, "id") << "\n";
  printWebhookURL(env.Out(), **client, trigger);
  return {};
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

// The options live in a shared_ptr because the flags write through raw pointers into them and the
// handler reads them after this function has returned; the handler's copy keeps them alive.
std::unique_ptr<Command> newTriggerAddCmd(cmdkit::RunFunc<TriggerAddOptions> runF) {
  auto o = std::make_shared<TriggerAddOptions>();
  auto c = leaf("trigger-add <autopilot-id>", "Add a schedule or webhook trigger to an autopilot", 1,
                [o, runF](Command& c, const Args& args) {
                  o->AutopilotID = args[0];
                  return runF ? runF(*o) : runTriggerAdd(commandEnv(c), *o);
                });
  auto& f = c->Flags();
  f.String(&o->Kind, "kind", "schedule", "Trigger kind: schedule or webhook");
  f.String(&o->Cron, "cron", "", "Cron expression (required for --kind schedule)");
  f.String(&o->Timezone, "timezone", "", "IANA timezone (default UTC; schedule only)");
  f.String(&o->Label, "label", "", "Optional human-readable label");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

// Enabled, Cron, Timezone and Label bind to optionals, which lets runTriggerUpdate tell an omitted
// flag from an empty one. Plain strings would lose that difference.
std::unique_ptr<Command> newTriggerUpdateCmd(cmdkit::RunFunc<TriggerUpdateOptions> runF) {
  auto o = std::make_shared<TriggerUpdateOptions>();
  auto c = leaf("trigger-update <autopilot-id> <trigger-id>", "Update an existing trigger", 2,
                [o, runF](Command& c, const Args& args) {
                  o->AutopilotID = args[0];
                  o->TriggerID = args[1];
                  return runF ? runF(*o) : runTriggerUpdate(commandEnv(c), *o);
                });
  auto& f = c->Flags();
  f.Bool(&o->Enabled, "enabled", true, "Enable or disable the trigger");
  f.String(&o->Cron, "cron", "", "New cron expression");
  f.String(&o->Timezone, "timezone", "", "New IANA timezone");
  f.String(&o->Label, "label", "", "New label");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

// Registers no flags of its own; the two positional arguments are all that runTriggerDelete needs.
std::unique_ptr<Command> newTriggerDeleteCmd(cmdkit::RunFunc<TriggerRefOptions> runF) {
  auto o = std::make_shared<TriggerRefOptions>();
  return leaf("trigger-delete <autopilot-id> <trigger-id>", "Delete a trigger", 2,
              [o, runF](Command& c, const Args& args) {
                o->AutopilotID = args[0];
                o->TriggerID = args[1];
                return runF ? runF(*o) : runTriggerDelete(commandEnv(c), *o);
              });
}

std::unique_ptr<Command> newTriggerRotateCmd(cmdkit::RunFunc<TriggerRefOptions> runF) {
  auto o = std::make_shared<TriggerRefOptions>();
  auto c = leaf("trigger-rotate-url <autopilot-id> <trigger-id>",
                "Rotate the webhook URL of a webhook trigger", 2,
                [o, runF](Command& c, const Args& args) {
                  o->AutopilotID = args[0];
                  o->TriggerID = args[1];
                  return runF ? runF(*o) : runTriggerRotateURL(commandEnv(c), *o);
                });
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  // Skips both the terminal check and the question, so a script without a terminal has to pass it.
  c->Flags().Bool(&o->Yes, "yes", false, "Skip the interactive confirmation prompt", "y");
  return c;
}

}  // namespace tavix::cmd
