/*
 * Carries out the autopilot verbs and builds their commands. A builder binds flags to a shared
 * options struct, and its handler passes that struct to a run function, or to a substitute when
 * one was supplied. The run functions share a path: obtain the client, open a deadline, turn names
 * and short IDs into full IDs, send one main request under /api/autopilots and print the reply as
 * JSON or text. Lookups and the main request use the same deadline context. A failing step returns
 * at once, usually wrapped with the name of the step, so nothing is changed on the server after a
 * failed lookup.
 */
#include "cmd/autopilot/manage.h"

#include <map>
#include <ostream>
#include <set>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/command_env.h"
#include "cmd/agent/manage.h"
#include "cli/agent_resolver.h"
#include "cli/assignee.h"
#include "cli/errors.h"
#include "cli/exact_json.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "net/url.h"

#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// The verbs go through this wrapper rather than calling resolveAutopilotID directly, so that a
// failed lookup reads "resolve autopilot" and can be told from a failure of the request that
// follows.
Result<resolvedID> resolveAutopilot(const Context& ctx, const APIClient& client,
                                    std::string_view input) {
  auto id = resolveAutopilotID(ctx, client, input);
  if (!id) return Fail(Wrap(id.error(), "resolve autopilot"));
  return id;
}

// Builds one table row whose six cells must stay in the order of kAutopilotHeaders. Only the
// autopilot's own ID is subject to shortening, governed by `fullID`; the assignee's ID is replaced
// by what `names` gives for that agent.
std::vector<std::string> autopilotRow(const Json& a, const actorDisplayLookup& names, bool fullID) {
  return {cli::shortID(strVal(a, "id"), fullID), strVal(a, "title"),    strVal(a, "status"),
          strVal(a, "execution_mode"),      names.agent(strVal(a, "assignee_id")), strVal(a, "last_run_at")};
}

const std::vector<std::string> kAutopilotHeaders = {"ID", "TITLE", "STATUS", "MODE", "ASSIGNEE",
                                                    "LAST_RUN"};

// The list under `key` and `total`, in that order, as the list commands print them.
OrderedJson listAndTotal(const Json& reply, const char* key) {
  const Json* list = arrayField(reply, key);
  const Json* total = FindKey(reply, "total");
  OrderedJson out;
  // A reply without the list prints null, not an empty array. The value passes through text
  // because the reply is a Json and the result an OrderedJson.
  out[key] = list ? OrderedJson::parse(MarshalGo(*list)) : OrderedJson(nullptr);
  // A missing or non-numeric total becomes 0; it is not counted from the list. A reply with three
  // entries and no total therefore prints "total": 0.
  out["total"] = total && total->is_number() ? OrderedJson::parse(MarshalGo(*total)) : OrderedJson(0);
  return out;
}

// Puts "resolve agent" in front of a lookup failure, for create and update alike. The value
// returned is what goes into "assignee_id".
Result<std::string> resolveAgentFlag(const Context& ctx, const APIClient& client,
                                     const std::string& ref) {
  auto agent = resolveAgent(ctx, client, ref);
  if (!agent) return Fail(Wrap(agent.error(), "resolve agent"));
  return agent;
}

Result<std::string> resolveProjectFlag(const Context& ctx, const APIClient& client,
                                       const std::string& ref) {
  auto project = resolveProjectID(ctx, client, ref);
  if (!project) return Fail(Wrap(project.error(), "resolve project"));
  // The lookup yields more than the ID; requests need just this part, so the rest is dropped.
  return project->ID;
}

// Members only, each user once, in the order first named.
Result<Json> resolveAutopilotSubscriberInputs(const CommandEnv& env, const Context& ctx,
                                              const APIClient& client,
                                              const std::vector<std::string>& refs) {
  Json out = Json::array();
  // Holds resolved user IDs, not the text that was typed, so a person named once by name and once
  // by ID is recognised as the same subscriber.
  std::set<std::string> seen;
  for (const auto& ref : refs) {
    // A blank entry is refused before any lookup is made for it. One bad entry fails the whole
    // call, so a partial list is never returned.
    if (TrimSpace(ref).empty()) return Fail(NewError("--subscriber cannot be empty"));
    // Of the three kinds only the first, members, is switched on. The fixed "user_type" of
    // "member" below depends on that; allowing another kind here would mislabel its IDs.
    auto member = resolveAssignee(ctx, client, ref, assigneeKinds{true, false, false}, env.retrySleep);
    if (!member) return Fail(Wrapf(member.error(), "resolve subscriber {}", Quote(ref)));
    // insert reports false for an ID already present, and the repeat is skipped without an error.
    if (!seen.insert(member->ID).second) continue;
    out.push_back(Json{{"user_type", "member"}, {"user_id", member->ID}});
  }
  return out;
}

// An exact, case-sensitive match: "run_only" passes, while "Run_Only" and "" do not. Create and
// update share it, so a new mode has to be added here and in the messages and help that list the
// two.
bool validMode(const std::string& mode) { return mode == "create_issue" || mode == "run_only"; }

// Prints the result of create and update. `verb` is the past form that goes into the sentence, as
// in "Autopilot created: Nightly (<id>)". The title and ID are read from the top level of the
// reply, unlike in runAutopilotGet, where the autopilot sits under a key of its own. An output
// form other than json gets the sentence.
Error printAutopilotDone(const CommandEnv& env, const std::string& output, const char* verb,
                         const Json& autopilot) {
  if (outputIs(output, "json")) return PrintJSON(env.Out(), autopilot);
  env.Out() << "Autopilot " << verb << ": " << TerminalSafe(strVal(autopilot, "title")) << " (" << TerminalSafe(strVal(autopilot, "id"))
            << ")\n";
  return {};
}

}  // namespace

// Hands the input to the shared prefix lookup, with fetchAutopilotCandidates as the source of what
// it may match. Errors come back without the "resolve autopilot" prefix, which resolveAutopilot
// adds for the verbs in this file.
Result<resolvedID> resolveAutopilotID(const Context& ctx, const APIClient& client,
                                      std::string_view input) {
  return resolveIDByPrefix(ctx, client, "autopilot", input, fetchAutopilotCandidates);
}

// Escapes the ID but appends the tail as it stands, so a tail must bring its own leading slash and
// any escaping it needs: ("abc", "/runs") gives "/api/autopilots/abc/runs".
std::string autopilotPath(std::string_view id, std::string_view tail) {
  return "/api/autopilots/" + net::PathEscape(id) + std::string(tail);
}

// Blank text gets a message of its own before the JSON step. The result is JSON text rather than a
// Json value, so that SetRaw can place it in the body as it is. Errors do not name a flag; the
// callers add --payload-json or --payload-file.
Result<std::string> parseRawJSONPayload(std::string_view text) {
  if (TrimSpace(text).empty()) return Fail(NewError("payload JSON cannot be empty"));
  return CompactJSONExact(text);
}

// Has three outcomes: an error, the text of a JSON object, or an empty optional when neither a
// payload flag nor --var was given. The empty optional lets the caller tell "nothing to send" from
// an object.
Result<std::optional<std::string>> buildAutopilotTriggerBody(const CommandEnv& env,
                                                             const AutopilotTriggerOptions& opts) {
  JSONBody body;
  if (opts.Payload) {
    if (opts.PayloadJSON || opts.PayloadFile) {
      return Fail(NewError("--payload is mutually exclusive with --payload-json and --payload-file"));
    }
    // Stored as a JSON string whatever it looks like: --payload 5 sends "5", whereas
    // --payload-json 5 sends the number 5.
    body.Set("trigger_payload", *opts.Payload);
  }
  // Checked ahead of the branches that use the flags, so a conflicting pair fails without reading
  // the file. It also keeps the second branch from overwriting the payload set by the first.
  if (opts.PayloadJSON && opts.PayloadFile) {
    return Fail(NewError("--payload-json and --payload-file are mutually exclusive"));
  }
  if (opts.PayloadJSON) {
    auto payload = parseRawJSONPayload(*opts.PayloadJSON);
    if (!payload) return Fail(Wrap(payload.error(), "--payload-json"));
    body.SetRaw("trigger_payload", std::move(*payload));
  }
  if (opts.PayloadFile) {
    auto data = readLocalFile(env, *opts.PayloadFile);
    // Two prefixes separate the causes: "read --payload-file" when the file cannot be read, plain
    // "--payload-file" when its contents are not acceptable JSON.
    if (!data) return Fail(Wrap(data.error(), "read --payload-file"));
    auto payload = parseRawJSONPayload(*data);
    if (!payload) return Fail(Wrap(payload.error(), "--payload-file"));
    body.SetRaw("trigger_payload", std::move(*payload));
  }
  std::map<std::string, std::string> vars;
  for (const auto& v : opts.Vars) {
    // Splits at the first '=', so a value may contain more of them: "url=a=b" gives key "url" and
    // value "a=b". The key is trimmed and the value is not, so " k =v " gives "k" and "v ". "k="
    // is accepted with an empty value.
    auto eq = v.find('=');
    std::string key = eq == std::string::npos ? "" : TrimSpace(v.substr(0, eq));
    // Covers both a missing '=' and a blank key. It must come before the next line: without an
    // '=', eq is npos, eq + 1 wraps to 0, and the whole argument would be taken as the value.
    if (key.empty()) return Fail(NewError("--var must use key=value"));
    // A repeated key keeps its last value. The map also orders the variables by key, so their
    // order on the command line does not reach the body.
    vars[key] = v.substr(eq + 1);
  }
  if (!opts.Vars.empty()) body.Set("variables", Json(vars));
  if (body.Empty()) return std::optional<std::string>();
  return std::optional<std::string>(body.Text());
}

Error runAutopilotList(const CommandEnv& env, const AutopilotListOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  // The list has no autopilot ID to start from, so a workspace must be known before anything is
  // requested.
  if (auto ws = env.RequireWorkspaceID(**client); !ws) return ws.error();
  std::map<std::string, std::string> query;
  if (!opts.Status.empty()) query["status"] = opts.Status;
  std::string path = "/api/autopilots";
  // The "?" is added only when there is a filter. The status itself is passed on unchecked,
  // leaving unknown values to the server.
  if (!query.empty()) path += "?" + formQuery(query);
  APIDeadline deadline(env);
  Json reply;
  if (Error err = (*client)->GetJSON(deadline.ctx(), path, &reply)) return Wrap(err, "list autopilots");
  // JSON output leaves here, before the name lookup, which is needed just for the ASSIGNEE column.
  // It also means --full-id affects the table alone.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), listAndTotal(reply, "autopilots"));
  auto names = loadActorDisplayLookup(deadline.ctx(), **client);
  std::vector<std::vector<std::string>> rows;
  if (const Json* list = arrayField(reply, "autopilots")) {
    for (const Json& a : *list) {
      // Entries that are not objects are skipped, as a row is read by member name. With no usable
      // entries the table is still printed, with its headings and no rows.
      if (a.is_object()) rows.push_back(autopilotRow(a, names, opts.FullID));
    }
  }
  PrintTable(env.Out(), kAutopilotHeaders, rows);
  return {};
}

Error runAutopilotGet(const CommandEnv& env, const AutopilotRefOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  APIDeadline deadline(env);
  auto id = resolveAutopilot(deadline.ctx(), **client, opts.ID);
  if (!id) return id.error();
  Json reply;
  if (Error err = (*client)->GetJSON(deadline.ctx(), autopilotPath(id->ID), &reply)) {
    return Wrap(err, "get autopilot");
  }
  // The test is the reverse of the one in the list verbs: whatever is not "table" prints JSON.
  // That form shows the full reply, while the table holds a single row for the autopilot itself.
  if (!outputIs(opts.Output, "table")) return PrintJSON(env.Out(), reply);
  auto names = loadActorDisplayLookup(deadline.ctx(), **client);
  const Json* a = FindKey(reply, "autopilot");
  Json empty = Json::object();
  // A reply without "autopilot" falls back to an empty object, so a row is still built instead of
  // following a null pointer. The `true` asks for the unshortened ID, since this verb has no
  // --full-id flag.
  PrintTable(env.Out(), kAutopilotHeaders, {autopilotRow(a ? *a : empty, names, true)});
  return {};
}

Error runAutopilotCreate(const CommandEnv& env, const AutopilotCreateOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  if (auto ws = env.RequireWorkspaceID(**client); !ws) return ws.error();
  // The required flags and the mode are checked before the agent, project and subscriber lookups,
  // so a mistake in them costs no lookup. The empty mode has its own message because validMode
  // would reject it too, with a less fitting one.
  if (opts.Title.empty()) return NewError("--title is required");
  if (opts.Agent.empty()) return NewError("--agent is required (agent name or ID)");
  if (opts.Mode.empty()) return NewError("--mode is required (create_issue or run_only)");
  if (!validMode(opts.Mode)) return NewError("--mode must be create_issue or run_only");
  APIDeadline deadline(env);
  const APIClient& c = **client;
  auto agent = resolveAgentFlag(deadline.ctx(), c, opts.Agent);
  if (!agent) return agent.error();
  Json body{{"title", opts.Title}, {"assignee_id", *agent}, {"execution_mode", opts.Mode}};
  // For description, project and title template, empty counts as not given and the key is left out
  // of the body. Priority is an optional and is tested for presence instead, so a present but
  // empty value would be sent.
  if (!opts.Description.empty()) body["description"] = opts.Description;
  if (opts.Priority) body["priority"] = *opts.Priority;
  if (!opts.Project.empty()) {
    auto project = resolveProjectFlag(deadline.ctx(), c, opts.Project);
    if (!project) return project.error();
    body["project_id"] = *project;
  }
  if (!opts.IssueTitleTemplate.empty()) body["issue_title_template"] = opts.IssueTitleTemplate;
  if (!opts.Subscribers.empty()) {
    auto subs = resolveAutopilotSubscriberInputs(env, deadline.ctx(), c, opts.Subscribers);
    if (!subs) return subs.error();
    body["subscribers"] = std::move(*subs);
  }
  Json created;
  // The one request that creates something comes after every lookup has succeeded, so a misspelt
  // project or subscriber leaves no half-configured autopilot behind.
  if (Error err = c.PostJSON(deadline.ctx(), "/api/autopilots", OrderedJson(body),
                             &created)) {
    return Wrap(err, "create autopilot");
  }
  return printAutopilotDone(env, opts.Output, "created", created);
}

// Builds a PATCH body that holds just the fields that were given; a key left out is not part of
// the change. Presence decides, not content, so an empty --description is sent as "". The mode and
// subscriber checks come after some lookups, but still ahead of the PATCH, so a refused flag
// changes nothing.
Error runAutopilotUpdate(const CommandEnv& env, const AutopilotUpdateOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  APIDeadline deadline(env);
  const APIClient& c = **client;
  auto id = resolveAutopilot(deadline.ctx(), c, opts.ID);
  if (!id) return id.error();
  Json body = Json::object();
  if (opts.Title) body["title"] = *opts.Title;
  if (opts.Description) body["description"] = *opts.Description;
  if (opts.Agent) {
    auto agent = resolveAgentFlag(deadline.ctx(), c, *opts.Agent);
    if (!agent) return agent.error();
    // The type goes along with the ID here, although create sends the ID alone. The two keys
    // describe one assignee and belong together.
    body["assignee_type"] = "agent";
    body["assignee_id"] = *agent;
  }
  // Three cases: no --project leaves the key out, an empty one sends null to clear the project,
  // and anything else is resolved to an ID. The empty case must be caught before the lookup, which
  // would otherwise be asked to find "".
  if (opts.Project) {
    if (opts.Project->empty()) {
      body["project_id"] = nullptr;
    } else {
      auto project = resolveProjectFlag(deadline.ctx(), c, *opts.Project);
      if (!project) return project.error();
      body["project_id"] = *project;
    }
  }
  if (opts.Priority) body["priority"] = *opts.Priority;
  if (opts.Status) body["status"] = *opts.Status;
  if (opts.Mode) {
    if (!validMode(*opts.Mode)) return NewError("--mode must be create_issue or run_only");
    body["execution_mode"] = *opts.Mode;
  }
  if (opts.IssueTitleTemplate) body["issue_title_template"] = *opts.IssueTitleTemplate;
  // One flag replaces the subscribers and the other empties them, and both write the same key.
  // Refusing the pair avoids silently favouring one.
  if (opts.ClearSubscribers && !opts.Subscribers.empty()) {
    return NewError("--subscriber and --clear-subscribers are mutually exclusive");
  }
  if (opts.ClearSubscribers) {
    // An empty array asks for no subscribers. Leaving the key out would not do, since that means
    // the list is not being changed.
    body["subscribers"] = Json::array();
  } else if (!opts.Subscribers.empty()) {
    auto subs = resolveAutopilotSubscriberInputs(env, deadline.ctx(), c, opts.Subscribers);
    if (!subs) return subs.error();
    body["subscribers"] = std::move(*subs);
  }
  // Reached with an empty body when, for instance, only --output was given. The ID was resolved
  // earlier, so an unknown autopilot is reported before this message.
  if (body.empty()) {
    return NewError(
        "no fields to update; use flags like --title, --description, --agent, --status, --mode, "
        "etc.");
  }
  Json updated;
  if (Error err = c.PatchJSON(deadline.ctx(), autopilotPath(id->ID),
                              OrderedJson(body), &updated)) {
    return Wrap(err, "update autopilot");
  }
  return printAutopilotDone(env, opts.Output, "updated", updated);
}

// Deletes without asking for confirmation and expects no reply body. The closing line therefore
// names the autopilot by the Display text from the lookup, made before the delete.
Error runAutopilotDelete(const CommandEnv& env, const AutopilotRefOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  APIDeadline deadline(env);
  auto id = resolveAutopilot(deadline.ctx(), **client, opts.ID);
  if (!id) return id.error();
  if (Error err = (*client)->DeleteJSON(deadline.ctx(), autopilotPath(id->ID))) {
    return Wrap(err, "delete autopilot");
  }
  env.Out() << "Autopilot " << TerminalSafe(id->Display) << " deleted.\n";
  return {};
}

Error runAutopilotTrigger(const CommandEnv& env, const AutopilotTriggerOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  // Sets 30 seconds explicitly instead of taking the default used by the other verbs. The same
  // span covers the ID lookup, the building of the body and the POST.
  APIDeadline deadline(env, std::chrono::seconds(30));
  auto id = resolveAutopilot(deadline.ctx(), **client, opts.ID);
  if (!id) return id.error();
  auto body = buildAutopilotTriggerBody(env, opts);
  if (!body) return body.error();
  Json run;
  // The body is already JSON text, with a raw payload possibly embedded, so it is sent as text
  // rather than through PostJSON. When no payload or variable was given, the request carries the
  // JSON value null, not an empty object.
  if (Error err = (*client)->SendJSONText(deadline.ctx(), "POST", autopilotPath(id->ID, "/trigger"),
                               body->value_or("null"), &run)) {
    return Wrap(err, "trigger autopilot");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), run);
  env.Out() << "Autopilot triggered: run " << strVal(run, "id") << " (status: " << strVal(run, "status")
            << ")\n";
  return {};
}

Error runAutopilotRuns(const CommandEnv& env, const AutopilotRunsOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  APIDeadline deadline(env);
  auto id = resolveAutopilot(deadline.ctx(), **client, opts.ID);
  if (!id) return id.error();
  std::map<std::string, std::string> query;
  // Zero and negative numbers are left out of the query, which leaves the choice to the server.
  // With the command's defaults of 20 and 0 the path ends in "/runs?limit=20"; with --limit 0 it
  // has no query at all.
  if (opts.Limit > 0) query["limit"] = std::to_string(opts.Limit);
  if (opts.Offset > 0) query["offset"] = std::to_string(opts.Offset);
  std::string path = autopilotPath(id->ID, "/runs");
  if (!query.empty()) path += "?" + formQuery(query);
  Json reply;
  if (Error err = (*client)->GetJSON(deadline.ctx(), path, &reply)) return Wrap(err, "list runs");
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), listAndTotal(reply, "runs"));
  std::vector<std::vector<std::string>> rows;
  if (const Json* list = arrayField(reply, "runs")) {
    for (const Json& r : *list) {
      if (!r.is_object()) continue;
      // The six cells follow the headings given to PrintTable below. The run and issue IDs are
      // printed in full, with no shortening as in the autopilot list.
      rows.push_back({strVal(r, "id"), strVal(r, "source"), strVal(r, "status"), strVal(r, "issue_id"),
                      strVal(r, "triggered_at"), strVal(r, "completed_at")});
    }
  }
  PrintTable(env.Out(), {"ID", "SOURCE", "STATUS", "ISSUE", "TRIGGERED_AT", "COMPLETED_AT"}, rows);
  return {};
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

namespace {
// Used in the help of create and update, which each add their own ending; hence no full stop here.
constexpr const char* kTemplateHelp =
    "Only {{date}} (UTC, YYYY-MM-DD) is interpolated; any other {{...}} token is rejected";
}  // namespace

// Shows the pattern of the builders below. The flags are bound to addresses inside `*o`, so the
// options must live as long as the command; the handler's captured shared_ptr keeps them alive
// after this function returns. When runF is set it receives the parsed options in place of the
// real run, so flag handling can be exercised without a client or a request.
std::unique_ptr<Command> newAutopilotListCmd(cmdkit::RunFunc<AutopilotListOptions> runF) {
  auto o = std::make_shared<AutopilotListOptions>();
  auto c = leaf("list", "List autopilots in the workspace", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runAutopilotList(commandEnv(c), *o);
  });
  c->Flags().String(&o->Status, "status", "", "Filter by status (active, paused)");
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  c->Flags().Bool(&o->FullID, "full-id", false, "Show full UUIDs in table output");
  return c;
}

std::unique_ptr<Command> newAutopilotGetCmd(cmdkit::RunFunc<AutopilotRefOptions> runF) {
  auto o = std::make_shared<AutopilotRefOptions>();
  auto get = leaf("get <id>", "Get autopilot details (includes triggers)", 1,
                  [o, runF](Command& c, const Args& args) {
                    // The ID is copied from the arguments before the choice of run function, so a
                    // substitute sees it as well. Reading args[0] relies on the count of 1 passed
                    // to leaf.
                    o->ID = args[0];
                    return runF ? runF(*o) : runAutopilotGet(commandEnv(c), *o);
                  });
  get->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return get;
}

// Takes no positional argument; the flags supply all the input. Those marked required in the help
// are enforced in runAutopilotCreate, so a substitute runF can receive them empty.
std::unique_ptr<Command> newAutopilotCreateCmd(cmdkit::RunFunc<AutopilotCreateOptions> runF) {
  auto o = std::make_shared<AutopilotCreateOptions>();
  auto c = leaf("create", "Create a new autopilot", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runAutopilotCreate(commandEnv(c), *o);
  });
  auto& f = c->Flags();
  f.String(&o->Title, "title", "", "Autopilot title (required)");
  f.String(&o->Description, "description", "", "Autopilot description (used as task prompt)");
  f.String(&o->Agent, "agent", "", "Assignee agent (name or ID) — required");
  f.String(&o->Mode, "mode", "", "Execution mode: create_issue or run_only (required)");
  f.String(&o->Priority, "priority", "none",
           "Priority for created issues (none, low, medium, high, urgent)");
  f.String(&o->Project, "project", "", "Project ID (optional)");
  f.String(&o->IssueTitleTemplate, "issue-title-template", "",
           std::string("Template for issue titles (create_issue mode). ") + kTemplateHelp +
               " at create-time.");
  f.StringArray(&o->Subscribers, "subscriber", {},
                "Member subscriber to notify for issues this autopilot creates (name or user ID; "
                "repeatable)");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

// The fields behind the text flags are optionals, which is how runAutopilotUpdate tells an omitted
// flag from an empty one. The clash between --subscriber and --clear-subscribers is also settled
// there, so a substitute runF may see both set.
std::unique_ptr<Command> newAutopilotUpdateCmd(cmdkit::RunFunc<AutopilotUpdateOptions> runF) {
  auto o = std::make_shared<AutopilotUpdateOptions>();
  auto c = leaf("update <id>", "Update an autopilot", 1, [o, runF](Command& c, const Args& args) {
    o->ID = args[0];
    return runF ? runF(*o) : runAutopilotUpdate(commandEnv(c), *o);
  });
  auto& f = c->Flags();
  f.String(&o->Title, "title", "", "New title");
  f.String(&o->Description, "description", "", "New description");
  f.String(&o->Agent, "agent", "", "New assignee agent (name or ID)");
  f.String(&o->Project, "project", "", "New project ID (use empty string to clear)");
  f.String(&o->Priority, "priority", "", "New priority");
  f.String(&o->Status, "status", "", "New status (active, paused)");
  f.String(&o->Mode, "mode", "", "New execution mode (create_issue or run_only)");
  f.String(&o->IssueTitleTemplate, "issue-title-template", "",
           std::string("New issue title template. ") + kTemplateHelp + ".");
  f.StringArray(&o->Subscribers, "subscriber", {},
                "Replace subscribers with this member (name or user ID; repeatable)");
  f.Bool(&o->ClearSubscribers, "clear-subscribers", false, "Remove all autopilot subscribers");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newAutopilotDeleteCmd(cmdkit::RunFunc<AutopilotRefOptions> runF) {
  // Shares its options type with get but registers no flags, so ID is the one field this command
  // fills in.
  auto o = std::make_shared<AutopilotRefOptions>();
  return leaf("delete <id>", "Delete an autopilot", 1, [o, runF](Command& c, const Args& args) {
    o->ID = args[0];
    return runF ? runF(*o) : runAutopilotDelete(commandEnv(c), *o);
  });
}

std::unique_ptr<Command> newAutopilotTriggerCmd(cmdkit::RunFunc<AutopilotTriggerOptions> runF) {
  // The payload flags have a field each and are bound without being compared. Conflicts, file
  // reading and the key=value split wait for buildAutopilotTriggerBody, which the real run calls
  // after the ID has been resolved.
  auto o = std::make_shared<AutopilotTriggerOptions>();
  auto c = leaf("trigger <id>", "Manually trigger an autopilot to run once", 1,
                [o, runF](Command& c, const Args& args) {
                  o->ID = args[0];
                  return runF ? runF(*o) : runAutopilotTrigger(commandEnv(c), *o);
                });
  auto& f = c->Flags();
  f.String(&o->Payload, "payload", "",
           "Manual trigger payload; must match a configured manual option when the autopilot has "
           "manual options");
  f.StringArray(&o->Vars, "var", {}, "Template variable in key=value form (repeatable)");
  f.String(&o->PayloadJSON, "payload-json", "", "Manual trigger payload as raw JSON");
  f.String(&o->PayloadFile, "payload-file", "", "Read manual trigger payload JSON from a file");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newAutopilotRunsCmd(cmdkit::RunFunc<AutopilotRunsOptions> runF) {
  auto o = std::make_shared<AutopilotRunsOptions>();
  auto c = leaf("runs <id>", "List execution history for an autopilot", 1,
                [o, runF](Command& c, const Args& args) {
                  o->ID = args[0];
                  return runF ? runF(*o) : runAutopilotRuns(commandEnv(c), *o);
                });
  // Since 20 is the registered default, a plain `runs <id>` asks for at most 20 runs; the higher
  // ones are reached by giving --limit or --offset.
  c->Flags().Int(&o->Limit, "limit", 20, "Max number of runs to return");
  c->Flags().Int(&o->Offset, "offset", 0, "Pagination offset");
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return c;
}

}  // namespace tavix::cmd
