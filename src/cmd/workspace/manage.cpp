/*
 * Implements the workspace commands from flag to printed reply. Each factory binds flags into a
 * shared option record, and its action completes the record and passes it to the run function or
 * to a replacement given by the caller. A run checks its input, settles which workspace is meant,
 * builds a request body if one is needed, sends the request and prints the result as JSON or text.
 * Workspace lookup goes through the list endpoint with its own client, while the other requests
 * use the command's regular client. Data goes to standard output and the list's hints go to the
 * error stream.
 */
#include "cmd/workspace/manage.h"

#include <ostream>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "cli/errors.h"
#include "cli/id_resolver.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cmd/bootstrap.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"
#include "net/url.h"

namespace tavix::cmd {
using namespace cli;

namespace {

constexpr const char* kCreateLong =
    "Creates a new workspace and adds you as its owner. Both --name and --slug are required; the "
    "slug is permanent (lowercase letters, digits, and hyphens) and cannot be changed after "
    "creation.\n\nCreating a workspace does NOT change the current default workspace for this "
    "profile — run 'tavix workspace switch <slug>' afterward if you want subsequent commands to "
    "target the new workspace.";
constexpr const char* kGetLong =
    "Prints the full details of a workspace. The argument accepts a full UUID, a slug, or a short "
    "UUID prefix (≥4 hex chars) as shown in 'workspace list'. If omitted, the current default "
    "workspace is used.";
// The promise to verify access is kept by runWorkspaceSwitch, which looks the target up in the
// user's own list before it saves anything.
constexpr const char* kSwitchLong =
    "Sets the default workspace for the current profile after verifying you have access to it. "
    "Accepts a full UUID, a slug, or a short UUID prefix (≥4 hex chars) as shown in 'workspace "
    "list'. Subsequent commands without --workspace-id or TAVIX_WORKSPACE_ID will target this "
    "workspace.\n\nResolution priority (highest to lowest): --workspace-id flag, TAVIX_WORKSPACE_ID "
    "env, profile default (set by this command).\n\nFor low-level use, 'tavix config set "
    "workspace_id <id>' writes the same setting without verification.";
// The role rules described here are enforced in runWorkspaceMemberInvite, so a change to the
// accepted roles has to be made in both places and in the --role help.
constexpr const char* kInviteLong =
    "Sends a workspace invitation to an email address. The invitee gets a pending invitation they "
    "must accept before they join — this does not add them instantly. The optional workspace "
    "argument accepts a full UUID, a slug, or a short UUID prefix (≥4 hex chars) as shown in "
    "'workspace list'; if omitted the current default workspace is used (--workspace-id / "
    "TAVIX_WORKSPACE_ID / profile default).\n\nRole defaults to 'member'; pass '--role admin' to "
    "invite an admin. Owners cannot be invited.";

using Args = std::vector<std::string>;
using cmdkit::Command;

// Used when no argument was given and there is no default workspace either.
constexpr const char* kMissingWorkspace =
    "workspace ID is required: pass an id/slug/prefix as argument or set TAVIX_WORKSPACE_ID";

// The id is escaped because it may be the configured default, which resolveWorkspaceArg passes on
// without checking its form.
std::string workspacePath(std::string_view id) { return "/api/workspaces/" + net::PathEscape(id); }

// `description` and `context` for the flags that were given, also when empty.
Error addTexts(const CommandEnv& env, const WorkspaceTexts& t, OrderedJson& body) {
  // Holds pointers to the sources, so the texts are not copied; the array must not outlive t.
  const std::pair<const TextSource*, bool> fields[] = {{&t.Description, t.DescriptionGiven},
                                                       {&t.Context, t.ContextGiven}};
  for (const auto& [source, given] : fields) {
    // A flag that was not given leaves its key out of the body altogether, which is different from
    // sending an empty string.
    if (!given) continue;
    auto text = resolveTextFlag(env, *source, false);
    if (!text) return text.error();
    // The base name serves both as flag name and as JSON key, so changing it in addTextFlags also
    // changes the request.
    body[source->base] = text->text;
  }
  return {};
}

// The id of the optional argument, required to be known.
Result<std::string> requiredWorkspaceArg(const WorkspaceEnv& env, const std::vector<std::string>& args) {
  auto id = resolveWorkspaceArg(env, args);
  if (!id) return id;
  // An empty id is not an error to resolveWorkspaceArg. It is refused here, before it could
  // produce a path with no workspace in it.
  if (id->empty()) return Fail(NewError(kMissingWorkspace));
  return id;
}

std::unique_ptr<Command> workspaceLeaf(const char* use, const char* shortDesc, cmdkit::ArgsValidator args,
                                       cmdkit::Action action) {
  // The validator assigned on the next line overrides any rule leaf derived from its count
  // argument.
  auto c = leaf(use, shortDesc, -1, std::move(action));
  c->args = std::move(args);
  return c;
}

// --description, --context and their stdin switches with the help of one command,
// bound into `t`.
void addTextFlags(cmdkit::FlagSet& f, WorkspaceTexts& t, const std::string& descTitle, const std::string& ctxTitle) {
  // The base names are set here, while the command is built, because addTexts and the error-free
  // reading of the flags later depend on them. The flag set keeps pointers into t, so t has to
  // live as long as the flags can be parsed.
  t.Description.base = "description";
  t.Context.base = "context";
  f.String(&t.Description.inlineText, "description", "",
           descTitle + " (decodes \\n, \\r, \\t, \\\\; pipe via --description-stdin to preserve literal backslashes)");
  f.Bool(&t.Description.fromStdin, "description-stdin", false,
         "Read description from stdin (preserves multi-line content verbatim)");
  f.String(&t.Context.inlineText, "context", "",
           ctxTitle + " (decodes \\n, \\r, \\t, \\\\; pipe via --context-stdin to preserve literal backslashes)");
  f.Bool(&t.Context.fromStdin, "context-stdin", false, "Read context from stdin (preserves multi-line content verbatim)");
}

// Whether --description or --context was given in either form.
void markGivenTexts(Command& c, WorkspaceTexts& t) {
  // Tests whether the flag was typed, since the bound text alone cannot tell --context "" from no
  // flag at all. This can only be answered after parsing, so the actions call it, not the
  // factories.
  auto given = [&c](const char* base) { return c.Changed(base) || c.Changed(std::string(base) + "-stdin"); };
  t.DescriptionGiven = given("description");
  t.ContextGiven = given("context");
}

}  // namespace

// Fetches the user's workspaces with the client from newListClient. The caller owns the context
// and cancels it.
Result<std::vector<workspaceSummary>> fetchWorkspaces(const Context& ctx, const WorkspaceEnv& env) {
  auto client = env.newListClient();
  if (!client) return Fail(client.error());
  // newListClient turns a missing token into an empty one, so the case is caught here, before a
  // request is sent, and carries the authentication exit code.
  if ((*client)->Token.empty()) return Fail(WithExitCode(ExitAuth, NewError("not authenticated: run 'tavix login' first")));
  std::vector<workspaceSummary> list;
  if (Error err = (*client)->GetJSON(ctx, "/api/workspaces", &list)) return Fail(Wrap(err, "list workspaces"));
  return list;
}

// Finds a workspace by looking through the fetched list, so a match also shows that the user can
// see it. Blank input is refused before any request. Even a full UUID costs a list request here;
// resolveWorkspaceArg is the one that takes the shortcut.
Result<workspaceSummary> resolveWorkspaceRef(const Context& ctx, const WorkspaceEnv& env,
                                             std::string_view input) {
  std::string t = TrimSpace(input);
  if (t.empty()) return Fail(NewError(kWorkspaceRefRequired));
  auto list = fetchWorkspaces(ctx, env);
  if (!list) return Fail(list.error());
  return resolveWorkspaceByIDOrSlug(*list, t);
}

// Turns the optional argument into an id in one of three ways: no argument gives the default, a
// full UUID is returned as it is, and anything else is looked up in the list. For example,
// {"team"} costs one request and returns the id of the workspace found for that slug.
Result<std::string> resolveWorkspaceArg(const WorkspaceEnv& env, const std::vector<std::string>& args) {
  // The result may be empty when no default is set or no callback was supplied;
  // requiredWorkspaceArg turns that into an error.
  if (args.empty()) return env.defaultWorkspaceID ? env.defaultWorkspaceID() : std::string();
  std::string arg = TrimSpace(args[0]);
  // A full UUID is not compared with the list, which saves a request and leaves it to the
  // following call to reject an unknown id. A blank argument does not pass this test and is
  // refused by resolveWorkspaceRef, so it never falls back to the default.
  if (isFullUUID(arg)) return arg;
  auto [ctx, cancel] = APIContext(env.cmd.ctx, env.cmd.env);
  auto ref = resolveWorkspaceRef(ctx, env, arg);
  // Cancelled before the result is examined, so both the failing and the successful path release
  // the context.
  cancel();
  if (!ref) return Fail(ref.error());
  return ref->ID;
}

// Checks the required fields first and reads the texts afterwards, so a missing name or slug is
// reported without touching standard input. Trimming is used only for the checks: " Support " is
// accepted and sent with its spaces.
Result<OrderedJson> buildWorkspaceCreateBody(const CommandEnv& env, const WorkspaceCreateOptions& o) {
  if (TrimSpace(o.Name).empty()) return Fail(NewError("--name is required"));
  if (TrimSpace(o.Slug).empty()) return Fail(NewError("--slug is required"));
  // Standard input can be consumed once, so the second field would find nothing left. This has to
  // be tested before addTexts starts reading.
  if (o.Texts.Description.fromStdin && o.Texts.Context.fromStdin) {
    return Fail(NewError("--description-stdin and --context-stdin cannot be combined; a single stdin cannot feed "
                         "both fields — pass one of them inline"));
  }
  OrderedJson body = {{"name", o.Name}, {"slug", o.Slug}};
  if (Error err = addTexts(env, o.Texts, body)) return Fail(err);
  // An absent prefix and a blank one differ: absent leaves the key out and the server picks a
  // prefix, while "" or "  " is an error.
  if (o.IssuePrefix) {
    if (TrimSpace(*o.IssuePrefix).empty()) {
      return Fail(NewError("--issue-prefix cannot be empty; omit it to use the server-generated prefix"));
    }
    body["issue_prefix"] = *o.IssuePrefix;
  }
  return body;
}

// Adds a key for each field that was given and leaves the others out, so the patch names just the
// fields to change.
Result<OrderedJson> buildWorkspaceUpdateBody(const CommandEnv& env, const WorkspaceUpdateOptions& o) {
  // Begins as an object, so with no fields given the result is an empty object, which
  // runWorkspaceUpdate detects and refuses.
  OrderedJson body = OrderedJson::object();
  if (o.Name) body["name"] = *o.Name;
  if (Error err = addTexts(env, o.Texts, body)) return Fail(err);
  if (o.IssuePrefix) {
    if (TrimSpace(*o.IssuePrefix).empty()) {
      return Fail(NewError("--issue-prefix cannot be empty; clearing the prefix is not supported"));
    }
    body["issue_prefix"] = *o.IssuePrefix;
  }
  return body;
}

// Shared by create, get and update. Any output other than table prints the whole reply as JSON;
// the table shows five fields and cuts description and context at 60 runes to keep the row short.
Error printWorkspace(const CommandEnv& env, const std::string& output, const Json& workspace) {
  if (!outputIs(output, "table")) return PrintJSON(env.Out(), workspace);
  PrintTable(env.Out(), {"ID", "NAME", "SLUG", "DESCRIPTION", "CONTEXT"},
             {{strVal(workspace, "id"), strVal(workspace, "name"), strVal(workspace, "slug"),
               truncateRunes(strVal(workspace, "description"), 60), truncateRunes(strVal(workspace, "context"), 60)}});
  return {};
}

// The list is complete before anything is printed, so a failed request leaves standard output
// empty.
Error runWorkspaceList(const WorkspaceEnv& env, const WorkspaceListOptions& opts) {
  auto [ctx, cancel] = APIContext(env.cmd.ctx, env.cmd.env);
  auto list = fetchWorkspaces(ctx, env);
  cancel();
  if (!list) return list.error();
  // Handled before the empty check, so a script asking for JSON gets [] and not a message. Only
  // id, name and slug are included.
  if (outputIs(opts.Output, "json")) {
    OrderedJson out = OrderedJson::array();
    for (const auto& w : *list) out.push_back({{"id", w.ID}, {"name", w.Name}, {"slug", w.Slug}});
    return PrintJSON(env.cmd.Out(), out);
  }
  if (list->empty()) {
    // Written to the error stream, which keeps standard output empty when there are no rows.
    env.cmd.Err() << "No workspaces found.\n";
    return {};
  }
  // Looked up only for the table, since the JSON form has no marker for the default.
  std::string current = env.defaultWorkspaceID ? env.defaultWorkspaceID() : std::string();
  std::string text = "\tID\tNAME\tSLUG\n";
  for (const auto& w : *list) {
    // The marker needs an exact match with the full id, so a default stored in another form would
    // mark no row. The comparison uses w.ID and not the shortened text shown. The std::string
    // around the tab is needed because two character pointers cannot be added. A marked row reads
    // as "*", id, name and slug, separated by tabs.
    text += (w.ID == current ? "*" : " ") + std::string("\t") + shortID(w.ID, opts.FullID) + "\t" + w.Name + "\t" +
            w.Slug + "\n";
  }
  env.cmd.Out() << AlignColumns(text);
  // Checks the stream after the write, so a failed write such as a closed pipe or full disk can
  // end in an error instead of a silent success.
  if (!env.cmd.Out()) return NewError("write workspace table: write failed");
  // Depends on whether a default is set, not on whether a row was marked: a default that is not in
  // the list still prints the legend.
  if (!current.empty()) {
    env.cmd.Err() << "\n* = current default workspace (use 'tavix workspace switch <id|slug|prefix>' to change)\n";
  } else {
    env.cmd.Err() << "\nNo default workspace set. Use 'tavix workspace switch <id|slug|prefix>' to pick one.\n";
  }
  env.cmd.Err() << "Tip: pass the ID column, SLUG, or full UUID (--full-id) to 'workspace get/update/switch'.\n";
  return {};
}

// Builds the body before asking for a client, so mistakes in the flags are reported without a
// request.
Error runWorkspaceCreate(const WorkspaceEnv& env, const WorkspaceCreateOptions& opts) {
  auto body = buildWorkspaceCreateBody(env.cmd, opts);
  if (!body) return body.error();
  auto client = env.cmd.Client();
  if (!client) return client.error();
  // A new workspace belongs to no current one.
  APIClient anonymous = **client;
  // Cleared on a copy, so the client held by the shared pointer keeps its workspace.
  anonymous.WorkspaceID.clear();
  auto [ctx, cancel] = APIContext(env.cmd.ctx, env.cmd.env);
  Json workspace;
  Error err = anonymous.PostJSON(ctx, "/api/workspaces", *body, &workspace);
  cancel();
  // The context is already cancelled here; the error and the decoded reply are independent of it.
  if (err) return Wrap(err, "create workspace");
  return printWorkspace(env.cmd, opts.Output, workspace);
}

Error runWorkspaceGet(const WorkspaceEnv& env, const WorkspaceGetOptions& opts) {
  // The id is settled before the scope is opened, because finding it may take a list request with
  // a context of its own.
  auto id = requiredWorkspaceArg(env, opts.Args);
  if (!id) return id.error();
  auto scope = RequestScope::Open(env.cmd);
  if (!scope) return scope.error();
  Json workspace;
  if (Error err = scope->client().GetJSON(scope->ctx(), workspacePath(*id), &workspace)) {
    return Wrap(err, "get workspace");
  }
  return printWorkspace(env.cmd, opts.Output, workspace);
}

// The order matters: the workspace is resolved first, then the body is built, which may read
// standard input, and only a body with at least one field leads to the patch request.
Error runWorkspaceUpdate(const WorkspaceEnv& env, const WorkspaceUpdateOptions& opts) {
  auto id = requiredWorkspaceArg(env, opts.Args);
  if (!id) return id.error();
  auto body = buildWorkspaceUpdateBody(env.cmd, opts);
  if (!body) return body.error();
  // With no flag given, such as a bare "update team", the run stops here and sends no patch.
  if (body->empty()) return NewError("no fields to update; use --name, --description, --context, or --issue-prefix");
  auto scope = RequestScope::Open(env.cmd);
  if (!scope) return scope.error();
  Json workspace;
  if (Error err = scope->client().PatchJSON(scope->ctx(), workspacePath(*id), *body, &workspace)) {
    return Wrap(err, "update workspace");
  }
  return printWorkspace(env.cmd, opts.Output, workspace);
}

// Saves the target as the profile's default only after it was found in the user's list; any lookup
// failure returns before the file is touched.
Error runWorkspaceSwitch(const WorkspaceEnv& env, const WorkspaceSwitchOptions& opts) {
  auto [ctx, cancel] = APIContext(env.cmd.ctx, env.cmd.env);
  // Uses resolveWorkspaceRef directly, without the full-UUID shortcut of resolveWorkspaceArg,
  // because that shortcut would skip the access check.
  auto ref = resolveWorkspaceRef(ctx, env, opts.Target);
  cancel();
  if (!ref) return ref.error();
  // The file of the configuration this command read its settings from, changed under
  // its lock so that nothing else in it is lost.
  auto saved = UpdateCLIConfigForInstance(
      env.cmd.env, env.profile, env.configPath,
      [&](CLIConfig& c) -> Error {
        // Stores the id found, not the text typed: after "switch team" the setting holds that
        // workspace's id. The list command needs this to mark the current row.
        c.WorkspaceID = ref->ID;
        return {};
      },
      env.cmd.ctx);
  if (!saved) return saved.error();
  // The name and id come from the server, so both pass through TerminalSafe before they reach the
  // terminal.
  env.cmd.Out() << "Switched to workspace: " << TerminalSafe(ref->Name) << " (" << TerminalSafe(ref->ID) << ")\n";
  return {};
}

// Prints the reply unchanged for JSON, and otherwise picks four fields per member for the table.
Error runWorkspaceMembers(const WorkspaceEnv& env, const WorkspaceMembersOptions& opts) {
  auto id = requiredWorkspaceArg(env, opts.Args);
  if (!id) return id.error();
  auto scope = RequestScope::Open(env.cmd);
  if (!scope) return scope.error();
  Json reply;
  if (Error err = scope->client().GetJSON(scope->ctx(), workspacePath(*id) + "/members", &reply)) {
    return Wrap(err, "list members");
  }
  // A null reply is accepted and stands for no members: the table then has no rows, and JSON
  // output prints null as received. Any other non-array is an error.
  if (!reply.is_null() && !reply.is_array()) {
    return NewError("list members: decode response: expected a JSON array");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.cmd.Out(), reply);
  std::vector<std::vector<std::string>> rows;
  // The conditional yields a temporary array, a copy of the reply or an empty one, and the range
  // loop keeps it alive until it ends.
  for (const Json& m : reply.is_array() ? reply : Json::array()) {
    // Elements that are not objects are left out of the table, though they still appear in the
    // JSON form.
    if (m.is_object()) rows.push_back({strVal(m, "user_id"), strVal(m, "name"), strVal(m, "email"), strVal(m, "role")});
  }
  PrintTable(env.cmd.Out(), {"USER ID", "NAME", "EMAIL", "ROLE"}, rows);
  return {};
}

// Checks email and role before the workspace is resolved, so a bad value costs no request.
Error runWorkspaceMemberInvite(const WorkspaceEnv& env, const WorkspaceInviteOptions& opts) {
  std::string email = ToLower(TrimSpace(opts.Email));
  if (email.empty()) return NewError("email is required");
  // Case and outer spaces do not matter: " Admin " becomes "admin". A blank role becomes "member",
  // the same as leaving the flag out.
  std::string role = ToLower(TrimSpace(opts.Role));
  if (role.empty()) role = "member";
  // Tested ahead of the general check so that owner gets its own message instead of being called
  // an invalid value.
  if (role == "owner") return NewError("cannot invite as owner; use --role member or --role admin");
  if (role != "member" && role != "admin") return Errorf("invalid --role {}; expected member or admin", Quote(role));
  auto id = requiredWorkspaceArg(env, opts.Args);
  if (!id) return id.error();
  auto scope = RequestScope::Open(env.cmd);
  if (!scope) return scope.error();
  Json invitation;
  OrderedJson body = {{"email", email}, {"role", role}};
  if (Error err = scope->client().PostJSON(scope->ctx(), workspacePath(*id) + "/members", body, &invitation)) {
    return Wrap(err, "invite member");
  }
  // Every form other than json, table included, prints a single sentence.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.cmd.Out(), invitation);
  // The values are taken from the server's reply, not from the options, so the sentence reports
  // what was recorded.
  env.cmd.Out() << "Invitation sent to " << strVal(invitation, "invitee_email") << " (role: "
                << strVal(invitation, "role") << ", status: " << strVal(invitation, "status") << ")\n";
  return {};
}

// The callbacks capture cmd by reference and resolve their settings on each call, so the
// environment must be used while the command is alive. Profile and config path are fixed at once,
// and runWorkspaceSwitch later writes to that same file.
WorkspaceEnv workspaceEnv(cmdkit::Command& cmd) {
  WorkspaceEnv env;
  env.cmd = commandEnv(cmd);
  env.newListClient = [&cmd]() -> Result<std::shared_ptr<cli::APIClient>> {
    auto server = resolveServerURL(cmd);
    if (!server) return Fail(server.error());
    // Only the token's text matters here: with none the list says to log in.
    auto token = resolveTokenStrict(cmd);
    // Failure to resolve the token is not reported here; the empty string leads to the login
    // message in fetchWorkspaces.
    return cli::NewAPIClient(*server, "", token ? *token : std::string(), cmd.Inv().env);
  };
  env.defaultWorkspaceID = [&cmd] { return resolveWorkspaceID(cmd); };
  env.profile = resolveProfile(cmd);
  env.configPath = resolveConfigPath(cmd);
  return env;
}

// The flags keep pointers into the option record after this function returns, so the record is
// shared and the action's captured copy keeps it alive with the command. The other factories that
// bind options follow the same pattern. If runF is set, it receives the completed record and no
// environment is built.
std::unique_ptr<Command> newWorkspaceListCmd(cmdkit::RunFunc<WorkspaceListOptions> runF) {
  auto o = std::make_shared<WorkspaceListOptions>();
  // Extra words are accepted and never read, so "list anything" behaves like "list".
  auto c = workspaceLeaf("list", "List all workspaces you belong to", cmdkit::ArbitraryArgs(),
                         [o, runF](Command& c, const Args&) {
                           return runF ? runF(*o) : runWorkspaceList(workspaceEnv(c), *o);
                         });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  c->Flags().Bool(&o->FullID, "full-id", false, "Show full UUIDs in table output");
  return c;
}

std::unique_ptr<Command> newWorkspaceCreateCmd(cmdkit::RunFunc<WorkspaceCreateOptions> runF) {
  auto o = std::make_shared<WorkspaceCreateOptions>();
  auto c = workspaceLeaf("create", "Create a workspace", cmdkit::NoArgs(), [o, runF](Command& c, const Args&) {
    // Done before the choice of run function, so a replacement run also sees which texts were
    // given.
    markGivenTexts(c, o->Texts);
    return runF ? runF(*o) : runWorkspaceCreate(workspaceEnv(c), *o);
  });
  c->longDesc = kCreateLong;
  c->example = "  tavix workspace create --name \"Support Team\" --slug support-team --issue-prefix SUP";
  auto& f = c->Flags();
  f.String(&o->Name, "name", "", "Workspace name");
  f.String(&o->Slug, "slug", "", "Workspace slug");
  addTextFlags(f, o->Texts, "Workspace description", "Workspace context");
  f.String(&o->IssuePrefix, "issue-prefix", "", "Issue prefix (uppercased server-side)");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newWorkspaceGetCmd(cmdkit::RunFunc<WorkspaceGetOptions> runF) {
  auto o = std::make_shared<WorkspaceGetOptions>();
  auto c = workspaceLeaf("get [workspace-id|slug|prefix]", "Get workspace details", cmdkit::MaximumNArgs(1),
                         [o, runF](Command& c, const Args& args) {
                           // Positional arguments have no flag binding, so they are copied into
                           // the record when the command runs.
                           o->Args = args;
                           return runF ? runF(*o) : runWorkspaceGet(workspaceEnv(c), *o);
                         });
  c->longDesc = kGetLong;
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newWorkspaceUpdateCmd(cmdkit::RunFunc<WorkspaceUpdateOptions> runF) {
  auto o = std::make_shared<WorkspaceUpdateOptions>();
  auto c = workspaceLeaf("update [workspace-id|slug|prefix]", "Update workspace metadata (admin/owner only)",
                         cmdkit::MaximumNArgs(1), [o, runF](Command& c, const Args& args) {
                           o->Args = args;
                           // Without this step both given marks would keep their initial state and
                           // addTexts could not tell which texts to send.
                           markGivenTexts(c, o->Texts);
                           return runF ? runF(*o) : runWorkspaceUpdate(workspaceEnv(c), *o);
                         });
  auto& f = c->Flags();
  f.String(&o->Name, "name", "", "New workspace name");
  addTextFlags(f, o->Texts, "New description", "New workspace context");
  f.String(&o->IssuePrefix, "issue-prefix", "", "New issue prefix (uppercased server-side)");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newWorkspaceSwitchCmd(cmdkit::RunFunc<WorkspaceSwitchOptions> runF) {
  auto o = std::make_shared<WorkspaceSwitchOptions>();
  auto c = leaf("switch <workspace-id|slug|prefix>", "Set the default workspace for this profile", 1,
                [o, runF](Command& c, const Args& args) {
                  // Indexing is valid only because leaf is told to take one argument.
                  o->Target = args[0];
                  return runF ? runF(*o) : runWorkspaceSwitch(workspaceEnv(c), *o);
                });
  c->longDesc = kSwitchLong;
  return c;
}

std::unique_ptr<Command> newWorkspaceMembersCmd(cmdkit::RunFunc<WorkspaceMembersOptions> runF) {
  auto o = std::make_shared<WorkspaceMembersOptions>();
  auto c = workspaceLeaf("list [workspace-id|slug|prefix]", "List workspace members", cmdkit::MaximumNArgs(1),
                         [o, runF](Command& c, const Args& args) {
                           o->Args = args;
                           return runF ? runF(*o) : runWorkspaceMembers(workspaceEnv(c), *o);
                         });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newWorkspaceInviteCmd(cmdkit::RunFunc<WorkspaceInviteOptions> runF) {
  auto o = std::make_shared<WorkspaceInviteOptions>();
  auto c = workspaceLeaf("invite <email> [workspace-id|slug|prefix]", "Invite a member to a workspace by email",
                         cmdkit::RangeArgs(1, 2), [o, runF](Command& c, const Args& args) {
                           o->Email = args[0];
                           // The rest after the email is zero or one workspace reference. "EMAIL
                           // team" gives {team}, and "EMAIL" alone gives an empty list, so the
                           // default workspace is used.
                           o->Args.assign(args.begin() + 1, args.end());
                           return runF ? runF(*o) : runWorkspaceMemberInvite(workspaceEnv(c), *o);
                         });
  c->longDesc = kInviteLong;
  c->Flags().String(&o->Role, "role", "member", "Member role to grant: member or admin (owner is not allowed)");
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return c;
}

// The group holds no action of its own; it only gathers the list and invite verbs under member.
std::unique_ptr<Command> newWorkspaceMemberCmd() {
  auto group = std::make_unique<Command>("member", "Manage workspace members");
  group->AddCommand(newWorkspaceMembersCmd());
  group->AddCommand(newWorkspaceInviteCmd());
  return group;
}

}  // namespace tavix::cmd
