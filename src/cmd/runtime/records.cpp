/*
 * Builds the runtime commands and carries out their requests against the server. Each constructor
 * binds its flags to a shared options record, and the command's run passes that record to the
 * matching run function, or to `runF` when one is given. The run functions open a request scope
 * first, send through its client, and print either the JSON result or a form for people. List,
 * usage and activity share the table helpers. Update can poll until its record reaches a final
 * status, and delete turns a recognised conflict answer into an explanation or into a second,
 * cascading request.
 */
#include "cmd/runtime/records.h"

#include <ostream>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/errors.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

using namespace std::chrono_literals;

// A cell or a text of the server's in its default form, safe for a terminal: the
// records carry names and program output that nothing else has checked.
std::string cell(const Json& object, std::string_view key) {
  return TerminalSafe(fieldText(object, key, NumberText::FloatDefault));
}

using Rows = std::vector<std::vector<std::string>>;

// Builds one row per item, with cells in the order of `keys`. Nothing ties that order to the
// headings, so each caller must keep its key list in step with the titles it gives PrintTable. An
// answer that is not an array, such as null, gives no rows.
Rows rowsOf(const Json& list, const std::vector<const char*>& keys) {
  Rows rows;
  if (!list.is_array()) return rows;
  for (const Json& item : list) {
    std::vector<std::string> row;
    for (const char* k : keys) row.push_back(cell(item, k));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string runtimePath(const std::string& id) { return "/api/runtimes/" + id; }

// The statuses that end the polling in runRuntimeUpdate. Any other text, an empty one included,
// counts as still under way.
bool finished(const std::string& status) {
  return status == "completed" || status == "failed" || status == "timeout";
}

// Merges an answer over the record, as decoding into the same object does: keys a
// later answer lacks keep their earlier values.
void decodeOver(Json& record, const Json& answer) {
  // An answer that is not an object changes nothing, so the last known status stands and polling
  // goes on.
  if (!answer.is_object()) return;
  if (!record.is_object()) record = Json::object();
  // The merge is shallow: a nested object is replaced whole. For example, {"id": "u1", "status":
  // "pending"} followed by {"status": "completed", "output": "ok"} keeps the id, takes the new
  // status and gains the output.
  for (auto it = answer.begin(); it != answer.end(); ++it) record[it.key()] = it.value();
}

}  // namespace

// Entries without an ID are left out, so the result can be shorter than ActiveAgents. The
// cascading delete sends this list to the server.
std::vector<std::string> runtimeDeleteConflictPayload::AgentIDs() const {
  std::vector<std::string> out;
  for (const agent& a : ActiveAgents) {
    if (!a.ID.empty()) out.push_back(a.ID);
  }
  return out;
}

// Labels for the refusal message, using whatever each entry has: name "Bot" with ID "a1" gives
// "Bot (a1)", a lone name or ID stands by itself, and an entry with neither is dropped.
std::vector<std::string> runtimeDeleteConflictPayload::AgentDisplays() const {
  std::vector<std::string> out;
  for (const agent& a : ActiveAgents) {
    if (!a.Name.empty() && !a.ID.empty()) out.push_back(a.Name + " (" + a.ID + ")");
    else if (!a.Name.empty()) out.push_back(a.Name);
    else if (!a.ID.empty()) out.push_back(a.ID);
  }
  return out;
}

std::optional<runtimeDeleteConflictPayload> runtimeDeleteConflict(const Error& err) {
  const HTTPError* http = As<HTTPError>(err);
  if (!http || http->StatusCode != 409) return std::nullopt;
  auto body = ParseJSON(http->Body);
  if (!body || !body->is_object()) return std::nullopt;
  runtimeDeleteConflictPayload p;
  // A field that cannot be read makes the whole body unrecognised, and the caller then reports the
  // original HTTP error instead of a half-read conflict.
  if (ReadField(*body, "code", p.Code) || ReadField(*body, "error", p.Error)) return std::nullopt;
  // A missing or null list is no parse failure here; it leaves ActiveAgents empty, which the last
  // check turns down.
  if (const Json* agents = FindKey(*body, "active_agents"); agents && !agents->is_null()) {
    if (!agents->is_array()) return std::nullopt;
    for (const Json& a : *agents) {
      runtimeDeleteConflictPayload::agent entry;
      // An element that is not an object still adds a blank entry. It counts towards the list
      // being non-empty, but AgentIDs and AgentDisplays both skip it.
      if (a.is_object() && (ReadField(a, "id", entry.ID) || ReadField(a, "name", entry.Name))) return std::nullopt;
      p.ActiveAgents.push_back(std::move(entry));
    }
  }
  // Both the code and at least one agent are required, because a 409 can have other causes and
  // only this one may lead to the cascade.
  if (p.Code != "runtime_has_active_agents" || p.ActiveAgents.empty()) return std::nullopt;
  return p;
}

Error runRuntimeList(const CommandEnv& env, const RuntimeListOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), "/api/runtimes", &answer)) return Wrap(err, "list runtimes");
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  PrintTable(env.Out(), {"ID", "NAME", "MODE", "PROVIDER", "STATUS", "LAST_SEEN"},
             rowsOf(answer, {"id", "name", "runtime_mode", "provider", "status", "last_seen_at"}));
  return {};
}

Error runRuntimeUsage(const CommandEnv& env, const RuntimeUsageOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  // Checked before the request is sent but after the scope is opened, so a client problem is
  // reported ahead of a bad value. Both ends are accepted: 1 and 365 pass, 0 and 366 fail.
  if (opts.Days < 1 || opts.Days > 365) return NewError("--days must be between 1 and 365");
  Json answer;
  const std::string path = runtimePath(opts.ID) + "/usage?days=" + std::to_string(opts.Days);
  if (Error err = scope->client().GetJSON(scope->ctx(), path, &answer)) return Wrap(err, "get runtime usage");
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  PrintTable(env.Out(), {"DATE", "PROVIDER", "MODEL", "INPUT_TOKENS", "OUTPUT_TOKENS", "CACHE_READ", "CACHE_WRITE"},
             rowsOf(answer, {"date", "provider", "model", "input_tokens", "output_tokens", "cache_read_tokens",
                             "cache_write_tokens"}));
  return {};
}

Error runRuntimeActivity(const CommandEnv& env, const RuntimeActivityOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), runtimePath(opts.ID) + "/activity", &answer)) {
    return Wrap(err, "get runtime activity");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  PrintTable(env.Out(), {"HOUR", "COUNT"}, rowsOf(answer, {"hour", "count"}));
  return {};
}

Error runRuntimeUpdate(const CommandEnv& env, const RuntimeUpdateOptions& opts) {
  // The client first, then the flags: a client problem is the first thing to fix.
  auto scope = RequestScope::Open(env, 150s);
  if (!scope) return scope.error();
  if (opts.TargetVersion.empty()) return NewError("--target-version is required");
  Json record;
  if (Error err = scope->client().PostJSON(scope->ctx(), runtimePath(opts.ID) + "/update",
                                           OrderedJson{{"target_version", opts.TargetVersion}}, &record)) {
    return Wrap(err, "initiate update");
  }
  const bool json = outputIs(opts.Output, "json");
  // Without --wait the answer to the POST is the whole result, and its status is whatever the
  // server gave at that moment.
  if (!opts.Wait) {
    if (json) return PrintJSON(env.Out(), record);
    env.Out() << "Update initiated: " << cell(record, "id") << " (status: " << cell(record, "status") << ")\n";
    return {};
  }
  // Taken once from the first answer, so that later answers merged into the record cannot change
  // the path being polled.
  const std::string updateID = fieldText(record, "id");
  std::string status = fieldText(record, "status");
  // The loop has no count of its own. It ends on a final status, a failed request, or an
  // interrupted wait or ended context. It sleeps before each request, so at least one poll follows
  // even if the first answer was already final.
  for (;;) {
    // Every way the wait can be cut short gets the same message, with the last status seen.
    if (env.Sleep(scope->ctx(), 2s) || scope->ctx().Err()) {
      return NewError("timed out waiting for update (last status: " + TerminalSafe(status) + ")");
    }
    Json answer;
    if (Error err = scope->client().GetJSON(scope->ctx(), runtimePath(opts.ID) + "/update/" + updateID, &answer)) {
      return Wrap(err, "get update status");
    }
    // Merging rather than replacing keeps fields from the first answer, such as the id, in the
    // final JSON when a poll answer omits them.
    decodeOver(record, answer);
    status = fieldText(record, "status");
    if (finished(status)) break;
  }
  if (json) return PrintJSON(env.Out(), record);
  if (status == "completed") {
    env.Out() << "Update completed: " << TerminalSafe(fieldText(record, "output"), true) << "\n";
  } else {
    env.Out() << "Update " << TerminalSafe(status) << ": " << TerminalSafe(fieldText(record, "error"), true) << "\n";
  }
  return {};
}

Error runRuntimeRename(const CommandEnv& env, const RuntimeRenameOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  // The name is sent even when empty, since that is how it is cleared. The machine key is added
  // only on request and is otherwise absent rather than false.
  OrderedJson body{{"custom_name", opts.Name}};
  if (opts.Machine) body["apply_to_machine"] = true;
  Json answer;
  if (Error err = scope->client().PatchJSON(scope->ctx(), runtimePath(opts.ID), body, &answer)) {
    return Wrap(err, "rename runtime");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  // Trimming only chooses the message: a name of two spaces is sent as it is but reported as
  // cleared. The name shown comes from the server's answer, not from the argument.
  if (!TrimSpace(opts.Name).empty()) {
    env.Err() << "Runtime renamed to " << Quote(fieldText(answer, "custom_name")) << ".\n";
  } else {
    env.Err() << "Custom name cleared; runtime is now " << Quote(fieldText(answer, "name")) << ".\n";
  }
  return {};
}

Error runRuntimeDelete(const CommandEnv& env, const RuntimeDeleteOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json result = Json{{"id", opts.ID}, {"deleted", true}};
  // The plain delete is tried first even with --cascade, so a runtime without active agents never
  // takes the archiving route.
  if (Error err = scope->client().DeleteJSONResponse(scope->ctx(), runtimePath(opts.ID))) {
    std::optional<runtimeDeleteConflictPayload> conflict = runtimeDeleteConflict(err);
    if (!conflict) return Wrap(err, "delete runtime");
    if (!opts.Cascade) {
      return NewError("delete runtime: runtime has active agents bound to it (" +
                      TerminalSafe(JoinStrings(conflict->AgentDisplays(), ", ")) +
                      "); archive or reassign them first, or rerun with --cascade to archive them and delete the "
                      "runtime");
    }
    Json answer;
    // Sends back the agents named in the conflict, so the request states which ones the cascade
    // was decided on.
    OrderedJson body{{"expected_active_agent_ids", conflict->AgentIDs()}};
    if (Error cerr = scope->client().PostJSON(scope->ctx(), runtimePath(opts.ID) + "/archive-agents-and-delete",
                                              body, &answer)) {
      return Wrap(cerr, "cascade delete runtime");
    }
    // Keeps the server's extra fields, then sets `id` and `deleted` over them, so the JSON output
    // has these two keys whichever route deleted the runtime.
    result = answer.is_object() ? answer : Json::object();
    result["id"] = opts.ID;
    result["deleted"] = true;
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), result);
  // Only a cascade answer can bring this key. A cascade whose answer lacks it falls back to the
  // plain message.
  if (result.contains("agents_archived")) {
    env.Err() << "Runtime " << TerminalSafe(opts.ID) << " deleted; archived "
              << TerminalSafe(jsonText(result["agents_archived"], NumberText::FloatDefault)) << " agent(s).\n";
  } else {
    env.Err() << "Runtime " << TerminalSafe(opts.ID) << " deleted.\n";
  }
  return {};
}

using Args = std::vector<std::string>;
using cmdkit::Command;

// The options live in a shared pointer because the flags write into them and the run reads them
// after this function has returned. The other constructors here follow the same pattern.
std::unique_ptr<Command> newRuntimeListCmd(cmdkit::RunFunc<RuntimeListOptions> runF) {
  auto o = std::make_shared<RuntimeListOptions>();
  auto c = leaf("list", "List runtimes in the workspace", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runRuntimeList(commandEnv(c), *o);
  });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newRuntimeUsageCmd(cmdkit::RunFunc<RuntimeUsageOptions> runF) {
  auto o = std::make_shared<RuntimeUsageOptions>();
  auto c = leaf("usage <runtime-id>", "Get token usage for a runtime", 1, [o, runF](Command& c, const Args& args) {
    o->ID = args[0];
    return runF ? runF(*o) : runRuntimeUsage(commandEnv(c), *o);
  });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  // The flag takes any integer; the range is enforced in runRuntimeUsage, so a `runF` receives the
  // value unchecked.
  c->Flags().Int(&o->Days, "days", 90, "Number of days of usage data to retrieve (max 365)");
  return c;
}

std::unique_ptr<Command> newRuntimeActivityCmd(cmdkit::RunFunc<RuntimeActivityOptions> runF) {
  auto o = std::make_shared<RuntimeActivityOptions>();
  auto c = leaf("activity <runtime-id>", "Get hourly task activity for a runtime", 1,
                [o, runF](Command& c, const Args& args) {
                  o->ID = args[0];
                  return runF ? runF(*o) : runRuntimeActivity(commandEnv(c), *o);
                });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newRuntimeUpdateCmd(cmdkit::RunFunc<RuntimeUpdateOptions> runF) {
  auto o = std::make_shared<RuntimeUpdateOptions>();
  auto c = leaf("update <runtime-id>", "Initiate a CLI update on a runtime", 1, [o, runF](Command& c, const Args& args) {
    o->ID = args[0];
    return runF ? runF(*o) : runRuntimeUpdate(commandEnv(c), *o);
  });
  // Required only by the check in runRuntimeUpdate: the empty default is what marks the flag as
  // not given.
  c->Flags().String(&o->TargetVersion, "target-version", "", "Target version to update to (required)");
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  c->Flags().Bool(&o->Wait, "wait", false, "Wait for update to complete (poll until done)");
  return c;
}

std::unique_ptr<Command> newRuntimeRenameCmd(cmdkit::RunFunc<RuntimeRenameOptions> runF) {
  auto o = std::make_shared<RuntimeRenameOptions>();
  auto c = leaf("rename <runtime-id> <name>", "Set a custom display name for a runtime", 2,
                [o, runF](Command& c, const Args& args) {
                  // Both positions are read without a size check, so they depend on the argument
                  // count of 2 given to `leaf`.
                  o->ID = args[0];
                  o->Name = args[1];
                  return runF ? runF(*o) : runRuntimeRename(commandEnv(c), *o);
                });
  c->longDesc =
      "Set (or clear) a runtime's custom display name.\n\nPass an empty name (\"\") to clear the custom name and fall "
      "back to the default. Use --machine to apply the name to every runtime on the same machine.";
  c->Flags().Bool(&o->Machine, "machine", false, "Apply the name to every runtime on the same machine");
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newRuntimeDeleteCmd(cmdkit::RunFunc<RuntimeDeleteOptions> runF) {
  auto o = std::make_shared<RuntimeDeleteOptions>();
  auto c = leaf("delete <runtime-id>", "Delete a runtime from the workspace", 1, [o, runF](Command& c, const Args& args) {
    o->ID = args[0];
    return runF ? runF(*o) : runRuntimeDelete(commandEnv(c), *o);
  });
  c->longDesc =
      "Delete a runtime registration from the workspace.\n\nBy default this refuses when active agents are still "
      "bound to the runtime. Pass --cascade to archive those agents, cancel their queued/running tasks, and delete "
      "the runtime.";
  c->Flags().Bool(&o->Cascade, "cascade", false,
                  "Archive active agents bound to the runtime, cancel their tasks, then delete the runtime");
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return c;
}

}  // namespace tavix::cmd
