/*
 * Implements the ops console verbs and builds their command tree. Reading verbs go through opsGet,
 * and those that return lists also through records, which yields a fixed-shape JSON value and the
 * raw entries for the text form. Writing verbs open their own scope, send one request and print
 * the server's reply as JSON. Errors from the server are wrapped with the verb's name. The command
 * builders at the end bind flags into shared records that the run lambdas keep alive.
 */
#include "cmd/ops/ops.h"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "cli/errors.h"
#include "cli/exact_json.h"
#include "cli/json_fields.h"
#include "cli/output.h"
#include "cli/path_segment.h"
#include "cmd/deadline_scope.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"
#include "net/url.h"

namespace tavix::cmd {
using namespace cli;

namespace {

constexpr Duration kOpsTimeout = std::chrono::seconds(30);

Result<DeadlineScope> opsScope(const CommandEnv& env) { return openSignedInScope(env, kOpsTimeout); }

// Converts between the two JSON types by way of text. The replace handler matters: by default dump
// throws on invalid UTF-8, while here the bad bytes become the replacement character.
OrderedJson ordered(const Json& v) {
  return OrderedJson::parse(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

using Fields = std::vector<std::pair<std::string, OrderedJson>>;

// The entries of the reply's list `key` as records of `fields` in that order, a
// missing or null member giving the field's zero value; null for no list.
OrderedJson records(const Json& reply, const char* key, const Fields& fields, std::vector<Json>* items) {
  // The null returned here stays distinct from the empty array an empty list gives, so JSON output
  // shows null or [] accordingly.
  const Json* list = reply.is_object() ? FindKey(reply, key) : nullptr;
  if (!list || !list->is_array()) return OrderedJson();
  OrderedJson out = OrderedJson::array();
  for (const Json& e : *list) {
    OrderedJson r;
    for (const auto& [f, zero] : fields) {
      // An entry that is not an object still yields a record, with the zero value in every field.
      const Json* v = e.is_object() ? FindKey(e, f) : nullptr;
      r[f] = v && !v->is_null() ? ordered(*v) : zero;
    }
    out.push_back(std::move(r));
    // Copies the raw entry, unfiltered, so `items` and the returned array have the same length and
    // order.
    if (items) items->push_back(e);
  }
  return out;
}

// Puts the indent before each line, not just the first, so a nested value stays aligned under its
// heading.
void printValue(const CommandEnv& env, const Json& value, const std::string& indent) {
  std::string encoded = MarshalGo(value, {.indent = "  "});
  for (const std::string& line : Split(encoded, "\n")) env.Out() << indent << line << "\n";
}

// GET of `path`, the reply as a generic object.
Result<Json> opsGet(const CommandEnv& env, const std::string& path, const char* phrase) {
  auto scope = opsScope(env);
  if (!scope) return Fail(scope.error());
  Json reply;
  if (Error err = scope->client().GetJSON(scope->ctx(), path, &reply)) return Fail(Wrap(err, phrase));
  return reply;
}

}  // namespace

// Both forms are built from four known flags, so anything else in the reply is not shown. Only the
// exact word "json" selects JSON in this function.
Error runOpsWhoami(const CommandEnv& env, const std::string& output) {
  auto reply = opsGet(env, "/api/ops/whoami", "ops whoami");
  if (!reply) return reply.error();
  if (output == "json") {
    return PrintJSON(env.Out(), OrderedJson{{"ops", boolField(*reply, "ops")},
                                            {"host_owner", boolField(*reply, "host_owner")},
                                            {"granted", boolField(*reply, "granted")},
                                            {"host_configured", boolField(*reply, "host_configured")}});
  }
  auto tf = [](bool b) { return b ? "true" : "false"; };
  env.Out() << "ops: " << tf(boolField(*reply, "ops")) << "\n"
            << "host owner: " << tf(boolField(*reply, "host_owner")) << "\n"
            << "explicit grant: " << tf(boolField(*reply, "granted")) << "\n";
  // The text form mentions the host setting only when it is missing; the JSON form carries it as
  // host_configured in either case.
  if (!boolField(*reply, "host_configured")) {
    env.Out() << "note: TAVIX_OPS_HOST_WORKSPACE is not configured on this server — ops is disabled\n";
  }
  return {};
}

// The JSON form prints the reshaped records, the text form walks the raw entries and labels each
// one by where its value comes from.
Error runOpsConfigGet(const CommandEnv& env, const std::string& output) {
  auto reply = opsGet(env, "/api/ops/config", "ops config get");
  if (!reply) return reply.error();
  std::vector<Json> entries;
  OrderedJson list = records(*reply, "config", {{"key", ""}, {"value", nullptr}, {"effective", false}, {"updated_at", ""}}, &entries);
  if (output == "json") return PrintJSON(env.Out(), list);
  for (const Json& e : entries) {
    // An entry with "effective" true reads "stored" and its update time; otherwise it reads
    // "default".
    std::string source = boolField(e, "effective") ? "stored " + stringField(e, "updated_at") : "default";
    env.Out() << TerminalSafe(stringField(e, "key")) << " (" << source << "):\n";
    const Json* value = e.is_object() ? FindKey(e, "value") : nullptr;
    // A missing value is printed as null, the same as one stored as null.
    printValue(env, value ? *value : Json(), "  ");
  }
  return {};
}

Error runOpsConfigSet(const CommandEnv& env, const std::string& key, const std::string& valueJSON) {
  auto scope = opsScope(env);
  if (!scope) return scope.error();
  // The argument is parsed before the request, so malformed JSON fails without anything being
  // written.
  auto value = compactExactJSON(valueJSON, true);
  if (!value) return Wrap(value.error(), "ops config set");
  Json reply;
  if (Error err = scope->client().SendJSONText(scope->ctx(), "PUT", "/api/ops/config/" + pathSegment(key),
                               "{\"value\":" + value->text + "}", &reply)) {
    return Wrap(err, "ops config set");
  }
  return PrintJSON(env.Out(), reply);
}

Error runOpsConfigReset(const CommandEnv& env, const std::string& key) {
  auto scope = opsScope(env);
  if (!scope) return scope.error();
  Json reply;
  // The value is deleted, not overwritten, and what the server answers is printed as the result.
  if (Error err = scope->client().DeleteJSONResponse(scope->ctx(), "/api/ops/config/" + pathSegment(key), &reply)) {
    return Wrap(err, "ops config reset");
  }
  return PrintJSON(env.Out(), reply);
}

Error runOpsGrantAdd(const CommandEnv& env, const std::string& email) {
  auto scope = opsScope(env);
  if (!scope) return scope.error();
  Json reply;
  if (Error err = scope->client().PostJSON(scope->ctx(), "/api/ops/grants", {{"email", email}}, &reply)) {
    return Wrap(err, "ops grant add");
  }
  return PrintJSON(env.Out(), reply);
}

Error runOpsGrantRevoke(const CommandEnv& env, const std::string& email) {
  auto scope = opsScope(env);
  if (!scope) return scope.error();
  Json reply;
  // The address travels in the query string and must be escaped there: a raw plus sign would be
  // read as a space and name another account.
  if (Error err = scope->client().DeleteJSONResponse(scope->ctx(), "/api/ops/grants?email=" + net::QueryEscape(email), &reply)) {
    return Wrap(err, "ops grant revoke");
  }
  return PrintJSON(env.Out(), reply);
}

Error runOpsGrantList(const CommandEnv& env, const std::string& output) {
  auto reply = opsGet(env, "/api/ops/grants", "ops grant list");
  if (!reply) return reply.error();
  std::vector<Json> grantees;
  OrderedJson list = records(*reply, "grantees", {{"name", ""}, {"email", ""}, {"granted_at", ""}, {"granted_by", ""}}, &grantees);
  if (output == "json") return PrintJSON(env.Out(), list);
  // Printed in the text form only, and also when the reply had no list at all.
  if (grantees.empty()) env.Out() << "no explicit ops grants\n";
  for (const Json& g : grantees) {
    env.Out() << TerminalSafe(stringField(g, "name")) << " <" << TerminalSafe(stringField(g, "email")) << "> granted " << TerminalSafe(stringField(g, "granted_at"))
              << " by " << stringField(g, "granted_by") << "\n";
  }
  return {};
}

Error runOpsAuditList(const CommandEnv& env, const OpsAuditListOptions& o) {
  // Both parameters are sent even when no filter is set: the defaults give "?limit=50&action=".
  // The action is free text from the user and so is escaped; the limit is a number and needs none.
  std::string path = "/api/ops/audit-log?limit=" + std::to_string(o.Limit) + "&action=" + net::QueryEscape(o.Action);
  auto reply = opsGet(env, path, "ops audit list");
  if (!reply) return reply.error();
  std::vector<Json> entries;
  OrderedJson list = records(*reply, "audit_log", {{"actor_email", ""}, {"target", ""}, {"action", ""}, {"detail", nullptr}, {"created_at", ""}}, &entries);
  if (o.Output == "json") return PrintJSON(env.Out(), list);
  if (entries.empty()) env.Out() << "no audit entries\n";
  // Entries are printed in the order of the reply; nothing is sorted here.
  for (const Json& e : entries) {
    env.Out() << stringField(e, "created_at") << "  " << stringField(e, "actor_email") << "  " << stringField(e, "action") << "  "
              << stringField(e, "target") << "\n";
    const Json* detail = e.is_object() ? FindKey(e, "detail") : nullptr;
    // The text form shows a detail only when it is an object. The JSON form passes on whatever
    // value is there, or null.
    if (detail && detail->is_object()) printValue(env, *detail, "    ");
  }
  return {};
}

namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// Unlike opsOutputLeaf, this adds no flags. `count` is enforced by the framework before the run,
// which lets the lambdas index their arguments directly.
std::unique_ptr<Command> opsLeaf(const char* use, const char* shortDesc, int count, cmdkit::Action run) {
  auto c = std::make_unique<Command>(use, shortDesc);
  c->args = cmdkit::ExactArgs(count);
  c->run = std::move(run);
  return c;
}

using OpsOutputRun = Error (*)(const cli::CommandEnv&, const std::string&);

// A verb without arguments whose one flag is --output, bound into the string its run
// takes.
std::unique_ptr<Command> opsOutputLeaf(const char* use, const char* shortDesc, OpsOutputRun run) {
  // The flag writes into this string through a raw pointer and the lambda reads it at run time.
  // The lambda's shared copy is what keeps the string alive once this function has returned.
  auto output = std::make_shared<std::string>();
  auto c = opsLeaf(use, shortDesc, 0, [output, run](Command& c, const Args&) { return run(commandEnv(c), *output); });
  c->Flags().OutputForm(output.get(), "table", kOutputHelp);
  return c;
}

std::unique_ptr<Command> group(const char* use, const char* shortDesc) {
  return std::make_unique<Command>(use, shortDesc);
}

}  // namespace

// Needs a full options record for its three flags, so it is built without opsOutputLeaf. `runF`,
// when set, receives the parsed options and no request is made here.
std::unique_ptr<Command> newOpsAuditListCmd(cmdkit::RunFunc<OpsAuditListOptions> runF) {
  auto o = std::make_shared<OpsAuditListOptions>();
  auto c = std::make_unique<Command>("list", "Show audit entries (newest first)");
  c->args = cmdkit::ExactArgs(0);
  c->run = [o, runF](Command& c, const Args&) { return runF ? runF(*o) : runOpsAuditList(commandEnv(c), *o); };
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  c->Flags().Int(&o->Limit, "limit", 50, "Maximum entries");
  c->Flags().String(&o->Action, "action", "", "Filter by action (e.g. ops.grant, ops_config.set)");
  return c;
}

std::unique_ptr<Command> newOpsCmd() {
  auto ops = group("ops", "Ops console operations (config, grants, audit log)");
  // The subcommands are added in a callback. Inside it `ops` is the command passed in, not the
  // owning pointer outside, and nothing is captured, so the callback does not depend on this
  // function's locals.
  ops->BuildLater([](Command& ops) {
    ops.AddCommand(opsOutputLeaf("whoami", "Show whether the current account has ops access", runOpsWhoami));

    auto config = group("config", "Read or write runtime-mutable ops configuration");
    config->AddCommand(
        opsOutputLeaf("get", "Show the effective config snapshot (stored values or defaults)", runOpsConfigGet));
    config->AddCommand(opsLeaf("set <key> <json>",
                               "Write one config key (JSON value); effective immediately, no deploy", 2,
                               [](Command& c, const Args& a) {
                                 return runOpsConfigSet(commandEnv(c), a[0], a[1]);
                               }));
    config->AddCommand(opsLeaf("reset <key>", "Delete one config key, falling back to the compiled default", 1,
                               [](Command& c, const Args& a) {
                                 return runOpsConfigReset(commandEnv(c), a[0]);
                               }));
    // Ownership passes to the parent here and `config` is empty afterwards; the grant and audit
    // groups below are likewise filled before they are moved.
    ops.AddCommand(std::move(config));

    auto grant = group("grant", "Grant or revoke ops access (host owner only)");
    grant->AddCommand(opsLeaf("add <email>", "Grant ops to a host-workspace member", 1,
                              [](Command& c, const Args& a) { return runOpsGrantAdd(commandEnv(c), a[0]); }));
    grant->AddCommand(opsLeaf("revoke <email>", "Revoke explicit ops grant (host owner only)", 1,
                              [](Command& c, const Args& a) {
                                return runOpsGrantRevoke(commandEnv(c), a[0]);
                              }));
    grant->AddCommand(opsOutputLeaf("list", "List accounts with explicit ops grants", runOpsGrantList));
    ops.AddCommand(std::move(grant));

    auto audit = group("audit", "Read the ops audit trail");
    audit->AddCommand(newOpsAuditListCmd());
    ops.AddCommand(std::move(audit));
  });
  return ops;
}

}  // namespace tavix::cmd
