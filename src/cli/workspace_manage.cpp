/*
 * Lists, creates, reads, updates and switches workspaces, and lists or invites their members,
 * through /api/workspaces. Commands that act on an existing workspace first turn their argument
 * into an id, matching it against the fetched list where needed, and then open a RequestScope for
 * the request itself. Create and update build their JSON body in separate functions, so a flag
 * error returns before anything is posted or patched. Switching changes nothing on the server: it
 * writes the resolved id into the CLI configuration. Results go to Out, while the list command's
 * notices and hints go to Err.
 */
#include "cli/workspace_manage.h"

#include <ostream>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/config.h"
#include "cli/id_resolver.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/request_scope.h"
#include "net/url.h"

namespace tavix::cli {
namespace {

constexpr const char* kMissingWorkspace =
    "workspace ID is required: pass an id/slug/prefix as argument or set TAVIX_WORKSPACE_ID";

std::string strVal(const Json& object, std::string_view key) {
  return fieldText(object, key, NumberText::FloatDefault);
}

// The id can be the configured default, which is not checked for its form, so it is escaped before
// it joins the path. Callers append suffixes such as "/members" to the result, outside the
// escaping.
std::string workspacePath(std::string_view id) { return "/api/workspaces/" + net::PathEscape(id); }

// `description` and `context` for the flags that were given, also when empty.
Error addTexts(const CommandEnv& env, const WorkspaceTexts& t, OrderedJson& body) {
  const std::pair<const TextSource*, bool> fields[] = {{&t.Description, t.DescriptionGiven},
                                                       {&t.Context, t.ContextGiven}};
  for (const auto& [source, given] : fields) {
    // A flag that was not given leaves its key out of the body, so an update does not mention that
    // field at all.
    if (!given) continue;
    auto text = resolveTextFlag(env, *source, false);
    // The first source that fails ends the loop; both callers then return the error and drop the
    // partly filled body.
    if (!text) return text.error();
    body[source->base] = text->text;
  }
  return {};
}

// The id of the optional argument, required to be known.
Result<std::string> requiredWorkspaceArg(const WorkspaceEnv& env, const std::vector<std::string>& args) {
  auto id = resolveWorkspaceArg(env, args);
  if (!id) return id;
  // With no argument and no default the id comes back empty rather than as an error. Without this
  // test the request would go to "/api/workspaces/" with no id in it.
  if (id->empty()) return Fail(NewError(kMissingWorkspace));
  return id;
}

}  // namespace

Result<std::vector<workspaceSummary>> fetchWorkspaces(const Context& ctx, const WorkspaceEnv& env) {
  auto client = env.newListClient();
  if (!client) return Fail(client.error());
  // Tested before the request, so that a signed-out user is told to log in instead of seeing a
  // wrapped "list workspaces" failure.
  if ((*client)->Token.empty()) return Fail(NewError("not authenticated: run 'tavix login' first"));
  std::vector<workspaceSummary> list;
  if (Error err = (*client)->GetJSON(ctx, "/api/workspaces", &list)) return Fail(Wrap(err, "list workspaces"));
  return list;
}

// Fetches the list anew on each call, since the reference is matched here on the client and not by
// the server. Blank input is refused before that request is made.
Result<workspaceSummary> resolveWorkspaceRef(const Context& ctx, const WorkspaceEnv& env,
                                             std::string_view input) {
  std::string t = TrimSpace(input);
  if (t.empty()) return Fail(NewError(kWorkspaceRefRequired));
  auto list = fetchWorkspaces(ctx, env);
  if (!list) return Fail(list.error());
  return resolveWorkspaceByIDOrSlug(*list, t);
}

// Only args[0] is read. No argument gives the default, or an empty string when there is none,
// which callers have to handle as requiredWorkspaceArg does. A full UUID is returned without a
// lookup, so it is not known to exist until a later request uses it. Other text, such as the slug
// "acme", costs one list request under a context of its own.
Result<std::string> resolveWorkspaceArg(const WorkspaceEnv& env, const std::vector<std::string>& args) {
  if (args.empty()) return env.defaultWorkspaceID ? env.defaultWorkspaceID() : std::string();
  std::string arg = TrimSpace(args[0]);
  if (isFullUUID(arg)) return arg;
  auto [ctx, cancel] = APIContext(env.cmd.ctx, env.cmd.env);
  auto ref = resolveWorkspaceRef(ctx, env, arg);
  // The outcome is already held in ref, so the context can be ended here once for both the failure
  // and the success return.
  cancel();
  if (!ref) return Fail(ref.error());
  return ref->ID;
}

Result<OrderedJson> buildWorkspaceCreateBody(const CommandEnv& env, const WorkspaceCreateOptions& o) {
  // Trimming serves the checks only: a name of two spaces is refused, while " Acme " is sent with
  // its spaces.
  if (TrimSpace(o.Name).empty()) return Fail(NewError("--name is required"));
  if (TrimSpace(o.Slug).empty()) return Fail(NewError("--slug is required"));
  // The clash is caught before addTexts resolves either text, so stdin is not consumed for a
  // command that cannot succeed.
  if (o.Texts.Description.fromStdin && o.Texts.Context.fromStdin) {
    return Fail(NewError("--description-stdin and --context-stdin cannot be combined; a single stdin cannot feed "
                         "both fields — pass one of them inline"));
  }
  OrderedJson body = {{"name", o.Name}, {"slug", o.Slug}};
  if (Error err = addTexts(env, o.Texts, body)) return Fail(err);
  if (o.IssuePrefix) {
    if (TrimSpace(*o.IssuePrefix).empty()) {
      return Fail(NewError("--issue-prefix cannot be empty; omit it to use the server-generated prefix"));
    }
    body["issue_prefix"] = *o.IssuePrefix;
  }
  return body;
}

// Starts from an explicit empty object and adds only the fields that were given. The result may
// therefore still be empty, which is not an error here; runWorkspaceUpdate refuses it.
Result<OrderedJson> buildWorkspaceUpdateBody(const CommandEnv& env, const WorkspaceUpdateOptions& o) {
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

// JSON is the fallback for an output that is not "table", and it carries the texts in full. The
// table cuts description and context to 60 runes each to keep its rows short.
Error printWorkspace(const CommandEnv& env, const std::string& output, const Json& workspace) {
  if (!outputIs(output, "table")) return PrintJSON(env.Out(), workspace);
  PrintTable(env.Out(), {"ID", "NAME", "SLUG", "DESCRIPTION", "CONTEXT"},
             {{strVal(workspace, "id"), strVal(workspace, "name"), strVal(workspace, "slug"),
               truncateRunes(strVal(workspace, "description"), 60), truncateRunes(strVal(workspace, "context"), 60)}});
  return {};
}

Error runWorkspaceList(const WorkspaceEnv& env, const WorkspaceListOptions& opts) {
  auto [ctx, cancel] = APIContext(env.cmd.ctx, env.cmd.env);
  auto list = fetchWorkspaces(ctx, env);
  cancel();
  if (!list) return list.error();
  if (outputIs(opts.Output, "json")) {
    OrderedJson out = OrderedJson::array();
    // JSON output has the whole id whatever opts.FullID says; shortening concerns the table alone.
    for (const auto& w : *list) out.push_back({{"id", w.ID}, {"name", w.Name}, {"slug", w.Slug}});
    return PrintJSON(env.cmd.Out(), out);
  }
  if (list->empty()) {
    env.cmd.Err() << "No workspaces found.\n";
    return {};
  }
  // Stays empty when there is no default; the closing hint below is chosen by the same value.
  std::string current = env.defaultWorkspaceID ? env.defaultWorkspaceID() : std::string();
  std::string text = "\tID\tNAME\tSLUG\n";
  for (const auto& w : *list) {
    // The first column has an empty heading and holds the marker: the default workspace's row
    // starts with "*" and a tab, other rows with a space and a tab.
    text += (w.ID == current ? "*" : " ") + std::string("\t") + shortID(w.ID, opts.FullID) + "\t" + w.Name + "\t" +
            w.Slug + "\n";
  }
  env.cmd.Out() << AlignColumns(text);
  // A failed stream write raises no error by itself, so the stream's state is tested once after
  // the table, and a failure skips the hints.
  if (!env.cmd.Out()) return NewError("write workspace table: write failed");
  if (!current.empty()) {
    env.cmd.Err() << "\n* = current default workspace (use 'tavix workspace switch <id|slug|prefix>' to change)\n";
  } else {
    env.cmd.Err() << "\nNo default workspace set. Use 'tavix workspace switch <id|slug|prefix>' to pick one.\n";
  }
  env.cmd.Err() << "Tip: pass the ID column, SLUG, or full UUID (--full-id) to 'workspace get/update/switch'.\n";
  return {};
}

Error runWorkspaceCreate(const WorkspaceEnv& env, const WorkspaceCreateOptions& opts) {
  auto body = buildWorkspaceCreateBody(env.cmd, opts);
  if (!body) return body.error();
  auto client = env.cmd.Client();
  if (!client) return client.error();
  // A new workspace belongs to no current one.
  APIClient anonymous = **client;
  // Only the copy loses its workspace id; the client it was copied from keeps its own.
  anonymous.WorkspaceID.clear();
  auto [ctx, cancel] = APIContext(env.cmd.ctx, env.cmd.env);
  Json workspace;
  Error err = anonymous.PostJSON(ctx, "/api/workspaces", *body, &workspace);
  cancel();
  if (err) return Wrap(err, "create workspace");
  return printWorkspace(env.cmd, opts.Output, workspace);
}

Error runWorkspaceGet(const WorkspaceEnv& env, const WorkspaceGetOptions& opts) {
  // Any lookup this needs runs under its own context, already cancelled by the time the scope for
  // the actual request is opened.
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

Error runWorkspaceUpdate(const WorkspaceEnv& env, const WorkspaceUpdateOptions& opts) {
  auto id = requiredWorkspaceArg(env, opts.Args);
  if (!id) return id.error();
  auto body = buildWorkspaceUpdateBody(env.cmd, opts);
  if (!body) return body.error();
  // The test counts keys, not text: an explicitly empty --description gives {"description": ""},
  // which passes and is sent.
  if (body->empty()) return NewError("no fields to update; use --name, --description, --context, or --issue-prefix");
  auto scope = RequestScope::Open(env.cmd);
  if (!scope) return scope.error();
  Json workspace;
  if (Error err = scope->client().PatchJSON(scope->ctx(), workspacePath(*id), *body, &workspace)) {
    return Wrap(err, "update workspace");
  }
  return printWorkspace(env.cmd, opts.Output, workspace);
}

// Resolves even a full UUID through the list, unlike the commands that use resolveWorkspaceArg,
// because the message needs the workspace's name as well as its id.
Error runWorkspaceSwitch(const WorkspaceEnv& env, const WorkspaceSwitchOptions& opts) {
  auto [ctx, cancel] = APIContext(env.cmd.ctx, env.cmd.env);
  auto ref = resolveWorkspaceRef(ctx, env, opts.Target);
  cancel();
  if (!ref) return ref.error();
  // The file of the configuration this command read its settings from, changed under
  // its lock so that nothing else in it is lost.
  auto saved = UpdateCLIConfigForInstance(
      env.cmd.env, env.profile, env.configPath,
      [&](CLIConfig& c) -> Error {
        c.WorkspaceID = ref->ID;
        return {};
      },
      env.cmd.ctx);
  // The success line is printed only once the configuration update has reported no error.
  if (!saved) return saved.error();
  env.cmd.Out() << "Switched to workspace: " << ref->Name << " (" << ref->ID << ")\n";
  return {};
}

Error runWorkspaceMembers(const WorkspaceEnv& env, const WorkspaceMembersOptions& opts) {
  auto id = requiredWorkspaceArg(env, opts.Args);
  if (!id) return id.error();
  auto scope = RequestScope::Open(env.cmd);
  if (!scope) return scope.error();
  Json reply;
  if (Error err = scope->client().GetJSON(scope->ctx(), workspacePath(*id) + "/members", &reply)) {
    return Wrap(err, "list members");
  }
  // A null reply is accepted as a workspace without members: JSON output prints it unchanged, and
  // the table gets no rows. An object or a string is refused here, before either format is tried.
  if (!reply.is_null() && !reply.is_array()) {
    return NewError("list members: decode response: expected a JSON array");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.cmd.Out(), reply);
  std::vector<std::vector<std::string>> rows;
  for (const Json& m : reply.is_array() ? reply : Json::array()) {
    // Elements that are not objects are left out of the table, though JSON output still shows
    // them.
    if (m.is_object()) rows.push_back({strVal(m, "user_id"), strVal(m, "name"), strVal(m, "email"), strVal(m, "role")});
  }
  PrintTable(env.cmd.Out(), {"USER ID", "NAME", "EMAIL", "ROLE"}, rows);
  return {};
}

Error runWorkspaceMemberInvite(const WorkspaceEnv& env, const WorkspaceInviteOptions& opts) {
  std::string email = ToLower(TrimSpace(opts.Email));
  if (email.empty()) return NewError("email is required");
  // Case and outer spaces do not matter: " Admin " becomes "admin", and a blank role becomes
  // "member". These checks come before the workspace is resolved, so a bad role costs no lookup.
  std::string role = ToLower(TrimSpace(opts.Role));
  if (role.empty()) role = "member";
  // Has to come before the general check, which would also refuse "owner" but without saying which
  // roles to use instead of it as flags.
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
  if (outputIs(opts.Output, "json")) return PrintJSON(env.cmd.Out(), invitation);
  // The address, role and status are taken from the server's reply, not from the flags, so the
  // line reports the invitation as the server returned it.
  env.cmd.Out() << "Invitation sent to " << strVal(invitation, "invitee_email") << " (role: "
                << strVal(invitation, "role") << ", status: " << strVal(invitation, "status") << ")\n";
  return {};
}

}  // namespace tavix::cli
