/*
 * Builds the command for each agent verb and runs it against the server. A builder binds the flags
 * to an options object that the command's callback also holds; after parsing, the callback stores
 * any positional id there and calls either the runF it was given or the matching run function. A
 * run function gets a client first, checks and gathers its input, sends its request under a
 * deadline, then prints the reply as JSON, a table or a one-line notice. Create and update bodies
 * may carry secrets, so both go through sendAgentBody, which scrubs the error it returns.
 */
#include "cmd/agent/manage.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <tuple>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/command_env.h"
#include "cli/errors.h"
#include "cli/exact_json.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cli/upload.h"
#include "net/url.h"

#include "cmd/agent/shared.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// Must be kept in step with the fields runAgentUpdate can send. The custom environment is not
// among them, because update binds no --custom-env flag, so the text points to the verb that does
// change it.
const char* const kNoFieldsMessage =
    "no fields to update; use --name, --description, --instructions, --runtime-id, "
    "--runtime-config, --model, --thinking-level, --custom-args, --mcp-config, --visibility, "
    "--status, or --max-concurrent-tasks (env vars now live behind `tavix agent env set <id>`)";

// "Agent created: Bot (id)" and its kin, or the reply as JSON.
Error printAgentDone(const CommandEnv& env, const std::string& output, const char* verb,
                     const Json& agent) {
  // The JSON form passes on the whole reply, while the text form below takes just the name and id
  // from it.
  if (outputIs(output, "json")) return PrintJSON(env.Out(), agent);
  // Both values come from the server, so they go through TerminalSafe before being written out.
  env.Out() << "Agent " << verb << ": " << TerminalSafe(strVal(agent, "name")) << " (" << TerminalSafe(strVal(agent, "id")) << ")\n";
  return {};
}

// Gathers pointers to the object elements of a reply for the table loops. They point into `list`,
// which must outlive the result and stay unmodified. A reply that is no array gives no rows, and
// elements of another kind are dropped: an array of an object, null and an object yields two rows.
std::vector<const Json*> objects(const Json& list) {
  std::vector<const Json*> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (item.is_object()) out.push_back(&item);
  }
  return out;
}

// Checks the text and adds it in its compacted form with SetRaw, not as a Json value built from
// it. Text that fails the check leaves the body as it was.
Error setRuntimeConfig(JSONBody& body, const std::string& text) {
  auto config = CompactJSONExact(text);
  if (!config) return Wrap(config.error(), "--runtime-config must be valid JSON");
  body.SetRaw("runtime_config", std::move(*config));
  return {};
}

Error setCustomArgs(JSONBody& body, const std::string& text) {
  auto args = parseCustomArgs(text);
  if (!args) return args.error();
  // There are two layers here: the Result failed on bad text above, and the optional inside it is
  // empty when the text was null. So `null` sends "custom_args": null, whereas `[]` sends an empty
  // array; the two must stay distinct in the body.
  if (!*args) {
    body.Set("custom_args", nullptr);
  } else {
    body.Set("custom_args", Json(**args));
  }
  return {};
}

// A request whose body may carry secrets: the sent values are kept out of its error.
Error sendAgentBody(const CommandEnv& env, const APIClient& client, const char* method,
                    const std::string& path, const JSONBody& body,
                    const std::vector<std::string>& secrets, Json& answer) {
  // The clock starts here, after the callers have gathered their input, so time spent waiting for
  // a secret on standard input does not eat into the request's budget.
  APIDeadline deadline(env);
  Error err = client.SendJSONText(deadline.ctx(), method, path, body.Text(), &answer);
  // An error may quote what was sent. The callers wrap the result afterwards, so their added
  // context goes on top of text that is already scrubbed.
  return scrubSecrets(err, secrets);
}

// Shared by archive and restore. `action` is both the last path element and the word in the error,
// and `verb` is the past form for the notice: "archive" and "archived" post to
// /api/agents/<id>/archive, fail as "archive agent" and print "Agent archived: ...".
Error runAgentPost(const CommandEnv& env, const AgentRefOptions& opts, const char* action,
                   const char* verb) {
  auto client = env.Client();
  if (!client) return client.error();
  APIDeadline deadline(env);
  Json agent;
  if (Error err = (*client)->PostJSON(deadline.ctx(), agentPath(opts.ID, std::string("/") + action),
                                      nullptr, &agent)) {
    return Wrapf(err, "{} agent", action);
  }
  return printAgentDone(env, opts.Output, verb, agent);
}

// The extension of the path's last element from its last ".", lower-cased.
std::string avatarExtension(const std::string& path) {
  // Directories are cut off first so that a dot in one of them is not taken for the extension:
  // "pics.v2/face" is reduced to "face" and gives "", while "a/Photo.PNG" gives ".png".
  std::string base = path;
  if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string::npos ? "" : ToLower(base.substr(dot));
}

}  // namespace

// The id is the user's text and is escaped to stay one path element. `tail` is appended as it is,
// so it must begin with its own slash, as in "/tasks", and hold nothing that needs escaping.
std::string agentPath(std::string_view id, std::string_view tail) {
  return "/api/agents/" + net::PathEscape(id) + std::string(tail);
}

// `floor` is the least time the command wants; AtLeastAPITimeout weighs it against the setting in
// the environment, and a negative outcome is raised to zero. Time runs from construction, so an
// object of this type belongs just before the request it bounds. Its context derives from env.ctx,
// so cancelling the command also ends the request.
APIDeadline::APIDeadline(const CommandEnv& env, Duration floor) {
  Duration timeout = AtLeastAPITimeout(floor, env.env);
  if (timeout < Duration::zero()) timeout = Duration::zero();
  std::tie(ctx_, cancel_) = WithTimeout(env.ctx, timeout);
}

Error runAgentList(const CommandEnv& env, const AgentListOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  std::string workspace = (*client)->WorkspaceID;
  // The workspace the client already carries wins. RequireWorkspaceID is asked when there is none,
  // and its failure ends the command before any list request is made.
  if (workspace.empty()) {
    auto ws = env.RequireWorkspaceID(**client);
    if (!ws) return ws.error();
    workspace = *ws;
  }
  std::map<std::string, std::string> query{{"workspace_id", workspace}};
  // Sent just when asked for; without the flag the parameter is left out, not sent as "false".
  if (opts.IncludeArchived) query["include_archived"] = "true";
  APIDeadline deadline(env);
  Json agents;
  if (Error err = (*client)->GetJSON(deadline.ctx(), "/api/agents?" + formQuery(query), &agents)) {
    return Wrap(err, "list agents");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), agents);
  std::vector<std::vector<std::string>> rows;
  for (const Json* a : objects(agents)) {
    // The archive time is reduced to a yes or a blank, so the table shows whether an agent is
    // archived but not when. The JSON form above keeps the time.
    rows.push_back({strVal(*a, "id"), strVal(*a, "name"), strVal(*a, "status"), strVal(*a, "runtime_mode"),
                    strVal(*a, "archived_at").empty() ? "" : "yes"});
  }
  PrintTable(env.Out(), {"ID", "NAME", "STATUS", "RUNTIME", "ARCHIVED"}, rows);
  return {};
}

Error runAgentGet(const CommandEnv& env, const AgentRefOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  APIDeadline deadline(env);
  Json agent;
  if (Error err = (*client)->GetJSON(deadline.ctx(), agentPath(opts.ID), &agent)) {
    return Wrap(err, "get agent");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), agent);
  PrintTable(env.Out(), {"ID", "NAME", "STATUS", "RUNTIME", "VISIBILITY", "AVATAR_URL", "DESCRIPTION"},
             {{strVal(agent, "id"), strVal(agent, "name"), strVal(agent, "status"), strVal(agent, "runtime_mode"),
               strVal(agent, "visibility"), strVal(agent, "avatar_url"), strVal(agent, "description")}});
  return {};
}

// Assembles the whole body before anything is sent, so bad JSON or an unreadable secret ends the
// command with no agent created. The client comes first, which means that a failure to get one is
// reported ahead of a missing --name.
Error runAgentCreate(const CommandEnv& env, const AgentCreateOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  if (opts.Name.empty()) return NewError("--name is required");
  if (opts.RuntimeID.empty()) return NewError("--runtime-id is required");
  JSONBody body;
  body.Set("name", opts.Name);
  body.Set("runtime_id", opts.RuntimeID);
  // For these two plain strings, empty means not given, and the field is omitted. The optional
  // members further down are sent whenever they are set, even when empty.
  if (!opts.Description.empty()) body.Set("description", opts.Description);
  if (!opts.Instructions.empty()) body.Set("instructions", opts.Instructions);
  if (opts.RuntimeConfig) {
    if (Error err = setRuntimeConfig(body, *opts.RuntimeConfig)) return err;
  }
  if (opts.CustomArgs) {
    if (Error err = setCustomArgs(body, *opts.CustomArgs)) return err;
  }
  std::vector<std::string> secrets;
  auto customEnv = resolveCustomEnv(env, opts.CustomEnv);
  if (!customEnv) return customEnv.error();
  // An empty optional means that no source was used and the field stays out. Input of '{}' is a
  // value: it sends an empty map.
  if (*customEnv) {
    body.Set("custom_env", Json(**customEnv));
    secrets = customEnvSecrets(**customEnv);
  }
  auto mcp = resolveMcpConfig(env, opts.McpConfig);
  if (!mcp) return mcp.error();
  if (*mcp) {
    // The text goes in raw because resolveMcpConfig has already checked it and keeps it verbatim.
    // "null" therefore arrives as a JSON null, not as a string.
    body.SetRaw("mcp_config", **mcp);
    // Appended, not assigned, since the list may already hold the values of the custom
    // environment, which must be scrubbed too.
    for (auto& s : mcpConfigSecrets(**mcp)) secrets.push_back(std::move(s));
  }
  if (opts.Model) body.Set("model", *opts.Model);
  if (opts.ThinkingLevel) body.Set("thinking_level", *opts.ThinkingLevel);
  if (opts.Visibility) body.Set("visibility", *opts.Visibility);
  if (opts.MaxConcurrentTasks) body.Set("max_concurrent_tasks", *opts.MaxConcurrentTasks);
  Json agent;
  if (Error err = sendAgentBody(env, **client, "POST", "/api/agents", body, secrets, agent)) {
    return Wrap(err, "create agent");
  }
  return printAgentDone(env, opts.Output, "created", agent);
}

Error runAgentUpdate(const CommandEnv& env, const AgentUpdateOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  JSONBody body;
  // Tells a flag that was given from one that was not. `--model ""` sends "model": "", which is
  // how a field is cleared, whereas leaving the flag out keeps the key out of the body.
  auto text = [&body](const char* key, const std::optional<std::string>& v) {
    if (v) body.Set(key, *v);
  };
  text("name", opts.Name);
  text("description", opts.Description);
  text("instructions", opts.Instructions);
  text("runtime_id", opts.RuntimeID);
  if (opts.RuntimeConfig) {
    if (Error err = setRuntimeConfig(body, *opts.RuntimeConfig)) return err;
  }
  if (opts.CustomArgs) {
    if (Error err = setCustomArgs(body, *opts.CustomArgs)) return err;
  }
  text("model", opts.Model);
  text("thinking_level", opts.ThinkingLevel);
  text("visibility", opts.Visibility);
  text("status", opts.Status);
  if (opts.MaxConcurrentTasks) body.Set("max_concurrent_tasks", *opts.MaxConcurrentTasks);
  auto mcp = resolveMcpConfig(env, opts.McpConfig);
  if (!mcp) return mcp.error();
  std::vector<std::string> secrets;
  if (*mcp) {
    body.SetRaw("mcp_config", **mcp);
    secrets = mcpConfigSecrets(**mcp);
  }
  // Has to follow every step that can add a field, the MCP configuration included, or an update
  // with just that flag would be refused. With no field flags the body is empty and no request is
  // made; `--model ""` alone does count as a change.
  if (body.Empty()) return NewError(kNoFieldsMessage);
  Json agent;
  if (Error err = sendAgentBody(env, **client, "PUT", agentPath(opts.ID), body, secrets, agent)) {
    return Wrap(err, "update agent");
  }
  return printAgentDone(env, opts.Output, "updated", agent);
}

Error runAgentArchive(const CommandEnv& env, const AgentRefOptions& opts) {
  return runAgentPost(env, opts, "archive", "archived");
}

Error runAgentRestore(const CommandEnv& env, const AgentRefOptions& opts) {
  return runAgentPost(env, opts, "restore", "restored");
}

Error runAgentTasks(const CommandEnv& env, const AgentRefOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  APIDeadline deadline(env);
  Json tasks;
  if (Error err = (*client)->GetJSON(deadline.ctx(), agentPath(opts.ID, "/tasks"), &tasks)) {
    return Wrap(err, "list agent tasks");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), tasks);
  std::vector<std::vector<std::string>> rows;
  for (const Json* t : objects(tasks)) {
    rows.push_back({strVal(*t, "id"), strVal(*t, "issue_id"), strVal(*t, "status"), strVal(*t, "created_at")});
  }
  PrintTable(env.Out(), {"ID", "ISSUE_ID", "STATUS", "CREATED_AT"}, rows);
  return {};
}

Error runAgentAvatar(const CommandEnv& env, const AgentAvatarOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  if (opts.File.empty()) return NewError("--file is required");
  // The resolved path serves the stat call; messages, and the calls that read and upload the file,
  // use the path as the user typed it.
  std::string full = pathInWorkDir(env, opts.File);
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) {
    // Saved at once, because a later library call made while the error is being built may
    // overwrite errno.
    int e = errno;
    return Wrap(MakeError<PathError>("stat", opts.File, NewError(std::strerror(e))),
                "file not found");
  }
  // The format is judged by the name, ignoring case: "Face.PNG" passes as ".png". A name without a
  // dot gives an empty extension and is refused with empty quotes in the message.
  std::string ext = avatarExtension(opts.File);
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".gif" && ext != ".webp") {
    return Errorf("unsupported file format {}: must be .png, .jpg, .jpeg, .gif, or .webp",
                  Quote(ext));
  }
  auto tooLarge = [](long long n) { return Errorf("file too large: {} bytes (max 5MB)", n); };
  // Refuses a large file before it is loaded into memory. The limit is inclusive: a file of
  // exactly kMaxAvatarBytes passes.
  if (static_cast<long long>(st.st_size) > kMaxAvatarBytes) return tooLarge(st.st_size);
  auto data = readLocalFile(env, opts.File);
  if (!data) return Wrap(data.error(), "read file");
  // The size is checked again on the bytes in hand, since the file can grow between the stat and
  // the read, and for something other than a regular file st_size need not tell how much will be
  // read.
  if (static_cast<long long>(data->size()) > kMaxAvatarBytes) {
    return tooLarge(static_cast<long long>(data->size()));
  }
  APIDeadline deadline(env, std::chrono::seconds(60));
  const APIClient& c = **client;
  // The reply is not kept. The request is there to fail on an id that cannot be fetched before a
  // file is uploaded that no agent would use.
  if (Error err = c.GetJSON(deadline.ctx(), agentPath(opts.ID))) return Wrap(err, "get agent");
  // Takes env.ctx in place of the deadline's context, so a long upload that keeps moving is not
  // cut off by the 60-second floor above. The bytes become an UploadSource that merely views them,
  // so `data` must stay alive and unchanged until the call returns.
  auto uploaded = UploadFileWithURL(c, env.ctx, *data, opts.File);  // under its idle bound
  if (!uploaded) return Wrap(uploaded.error(), "upload avatar");
  // The upload may have used up the budget: the update gets one of its own.
  auto [putCtx, cancelPut] = APIContext(env.ctx, env.env);
  Error putErr = c.PutJSON(putCtx, agentPath(opts.ID), {{"avatar_url", uploaded->URL}});
  // Released before the error is looked at, so that success and failure both pass through it.
  cancelPut();
  if (putErr) return Wrap(putErr, "update agent avatar");
  if (outputIs(opts.Output, "json")) {
    // The "id" here is that of the uploaded file, not of the agent. UploadFileWithURL insists on a
    // URL alone, so the id may be empty.
    return PrintJSON(env.Out(),
                     Json{{"id", uploaded->ID}, {"agent_id", opts.ID}, {"avatar_url", uploaded->URL}});
  }
  PrintTable(env.Out(), {"ID", "AGENT_ID", "AVATAR_URL"}, {{uploaded->ID, opts.ID, uploaded->URL}});
  return {};
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

namespace {

// --<base>, --<base>-stdin and --<base>-file, bound into one secret's sources.
void bindSecretFlags(cmdkit::FlagSet& f, SecretInput& in, const std::string& base,
                     const std::string& inlineHelp, const std::string& what) {
  // The text and file sources are optionals, so a flag given with an empty value still counts as
  // given. Nothing here enforces that the three exclude one another; that is left to the resolve
  // functions. `what` directly follows "JSON" in the help, so it is either empty or starts with a
  // space: " object" gives "JSON object from stdin". The flags write into `in`, which has to live
  // as long as they do.
  f.String(&in.inlineText, base, "", inlineHelp);
  f.Bool(&in.fromStdin, base + "-stdin", false,
         "Read the --" + base + " JSON" + what + " from stdin. Keeps secrets out of shell history "
         "and 'ps'. Mutually exclusive with --" + base + " and --" + base + "-file.");
  f.String(&in.file, base + "-file", "",
           "Read the --" + base + " JSON" + what + " from a file path (suggested mode: 0600). "
           "Mutually exclusive with --" + base + " and --" + base + "-stdin.");
}

}  // namespace

namespace {

// Breaks off after "prefer ", so whoever uses it must append the names of the preferred flags.
constexpr const char* kSecretNote =
    " — never logged by the CLI, but values passed on the command line are visible to shell "
    "history and 'ps'; prefer ";

// Begins and ends with a space: it goes between the opening phrase and a last sentence that says
// what an empty value means, which differs between create and update.
const char* const kThinkingHelp =
    " (e.g. Claude: low|medium|high|xhigh|max; Codex values come from the "
    "runtime model catalog). The set is runtime/model-specific; malformed values are rejected "
    "server-side and the daemon validates the exact model/level pair. ";
// Continues a sentence begun by the caller, with "Custom " for create and "New custom " for
// update.
const char* const kCustomArgsHelp =
    "CLI arguments as JSON array. For model selection prefer --model; some providers (codex "
    "app-server, openclaw) reject --model in custom_args.";

using RefRun = Error (*)(const cli::CommandEnv&, const AgentRefOptions&);

// get, archive, restore, tasks: one id and --output.
std::unique_ptr<Command> refCmd(const char* use, const char* shortDesc, const char* output,
                                RefRun run, cmdkit::RunFunc<AgentRefOptions> runF) {
  // Shared because the flags keep plain pointers to its members while the callback reads them
  // later. The copy captured by the callback keeps the object alive after this function returns.
  auto o = std::make_shared<AgentRefOptions>();
  auto c = leaf(use, shortDesc, 1, [o, run, runF](Command& c, const Args& args) {
    // Read without a check of its own, so it relies on the argument count of 1 passed to leaf.
    o->ID = args[0];
    // The environment is built just when the real run function is called. A caller that passes
    // runF gets the parsed options with no client made and no request sent.
    return runF ? runF(*o) : run(commandEnv(c), *o);
  });
  c->Flags().OutputForm(&o->Output, output, kOutputHelp);
  return c;
}

}  // namespace

std::unique_ptr<Command> newAgentGetCmd(cmdkit::RunFunc<AgentRefOptions> runF) {
  return refCmd("get <id>", "Get agent details", "json", runAgentGet, runF);
}

std::unique_ptr<Command> newAgentArchiveCmd(cmdkit::RunFunc<AgentRefOptions> runF) {
  return refCmd("archive <id>", "Archive an agent", "json", runAgentArchive, runF);
}

std::unique_ptr<Command> newAgentRestoreCmd(cmdkit::RunFunc<AgentRefOptions> runF) {
  return refCmd("restore <id>", "Restore an archived agent", "json", runAgentRestore, runF);
}

// Defaults to a table, unlike the other three verbs built by refCmd, which default to JSON.
std::unique_ptr<Command> newAgentTasksCmd(cmdkit::RunFunc<AgentRefOptions> runF) {
  return refCmd("tasks <id>", "List tasks for an agent", "table", runAgentTasks, runF);
}

std::unique_ptr<Command> newAgentListCmd(cmdkit::RunFunc<AgentListOptions> runF) {
  auto o = std::make_shared<AgentListOptions>();
  auto c = leaf("list", "List agents in the workspace", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runAgentList(commandEnv(c), *o);
  });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  c->Flags().Bool(&o->IncludeArchived, "include-archived", false, "Include archived agents");
  return c;
}

std::unique_ptr<Command> newAgentCreateCmd(cmdkit::RunFunc<AgentCreateOptions> runF) {
  auto o = std::make_shared<AgentCreateOptions>();
  auto c = leaf("create", "Create a new agent", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runAgentCreate(commandEnv(c), *o);
  });
  auto& f = c->Flags();
  // "Required" is help text here: runAgentCreate refuses an empty name or runtime id, so a runF
  // passed in by a caller can see either one empty.
  f.String(&o->Name, "name", "", "Agent name (required)");
  f.String(&o->Description, "description", "", "Agent description");
  f.String(&o->Instructions, "instructions", "", "Agent instructions");
  f.String(&o->RuntimeID, "runtime-id", "", "Runtime ID (required)");
  f.String(&o->RuntimeConfig, "runtime-config", "", "Runtime config as JSON string");
  f.String(&o->Model, "model", "",
           "Model identifier (e.g. claude-sonnet-4-6, openai/gpt-4o). Prefer this over passing "
           "--model in --custom-args.");
  f.String(&o->ThinkingLevel, "thinking-level", "",
           std::string("Reasoning/effort level for the agent's runtime") + kThinkingHelp +
               "Empty = runtime default.");
  f.String(&o->CustomArgs, "custom-args", "", std::string("Custom ") + kCustomArgsHelp);
  // Create alone takes the custom environment this way; for an existing agent it is changed by
  // `agent env set`.
  bindSecretFlags(f, o->CustomEnv, "custom-env",
                  std::string("Custom environment variables as JSON object, e.g. '{\"KEY\":\"value\"}'. "
                              "Treated as secret material") +
                      kSecretNote +
                      "--custom-env-stdin or --custom-env-file for real secrets. Pass '{}' to set an "
                      "empty map.",
                  " object");
  bindSecretFlags(f, o->McpConfig, "mcp-config",
                  std::string("MCP server configuration as a JSON object, e.g. "
                              "'{\"mcpServers\":{\"shortcut\":{...}}}'. Treated as secret material (MCP "
                              "entries often carry API tokens)") +
                      kSecretNote + "--mcp-config-stdin or --mcp-config-file for real secrets.",
                  " object");
  f.String(&o->Visibility, "visibility", "private", "Visibility: private or workspace");
  bindInt32Flag(f, &o->MaxConcurrentTasks, "max-concurrent-tasks", 6, "Maximum concurrent tasks");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newAgentUpdateCmd(cmdkit::RunFunc<AgentUpdateOptions> runF) {
  auto o = std::make_shared<AgentUpdateOptions>();
  auto c = leaf("update <id>", "Update an agent", 1, [o, runF](Command& c, const Args& args) {
    o->ID = args[0];
    return runF ? runF(*o) : runAgentUpdate(commandEnv(c), *o);
  });
  auto& f = c->Flags();
  f.String(&o->Name, "name", "", "New name");
  f.String(&o->Description, "description", "", "New description");
  f.String(&o->Instructions, "instructions", "", "New instructions");
  f.String(&o->RuntimeID, "runtime-id", "", "New runtime ID");
  f.String(&o->RuntimeConfig, "runtime-config", "", "New runtime config as JSON string");
  f.String(&o->Model, "model", "",
           "New model identifier. Pass an empty string to clear and fall back to the runtime "
           "default.");
  f.String(&o->ThinkingLevel, "thinking-level", "",
           std::string("New reasoning/effort level for the agent's runtime") + kThinkingHelp +
               "Pass an empty string to clear and fall back to the runtime default.");
  f.String(&o->CustomArgs, "custom-args", "", std::string("New custom ") + kCustomArgsHelp);
  // The last argument is empty, where create passes " object", because update also documents
  // 'null' as an input; the help then reads "JSON from stdin".
  bindSecretFlags(f, o->McpConfig, "mcp-config",
                  std::string("New MCP server configuration as a JSON object, e.g. "
                              "'{\"mcpServers\":{...}}'. Pass 'null' to clear. Treated as secret "
                              "material") +
                      kSecretNote + "--mcp-config-stdin or --mcp-config-file for real secrets.",
                  "");
  f.String(&o->Visibility, "visibility", "", "New visibility: private or workspace");
  f.String(&o->Status, "status", "", "New status");
  bindInt32Flag(f, &o->MaxConcurrentTasks, "max-concurrent-tasks", 0, "New max concurrent tasks");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newAgentAvatarCmd(cmdkit::RunFunc<AgentAvatarOptions> runF) {
  auto o = std::make_shared<AgentAvatarOptions>();
  auto c = leaf("avatar <id>", "Upload an avatar image for an agent", 1,
                [o, runF](Command& c, const Args& args) {
                  o->ID = args[0];
                  return runF ? runF(*o) : runAgentAvatar(commandEnv(c), *o);
                });
  // An omitted --file is refused by runAgentAvatar, not by the parser.
  c->Flags().String(&o->File, "file", "", "Path to the avatar image file (required)");
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

}  // namespace tavix::cmd
