/*
 * Runs a provider's CLI as a discussion and can turn the discussion's plan into an Issue.
 * runLocalDiscussion registers the discussion, starts the provider under a controller and settles
 * the result when it ends. While the provider runs, the controller calls the finalizer, which
 * flushes messages, loads the form, acts on the wizard's answers and posts the finalize request.
 * Both share the client and the reporter. The discussion record sits behind the finalizer's mutex,
 * because a provider session update can replace it with another one.
 */
#include "discuss/session.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/thread_name.h"
#include "cli/assignee.h"
#include "cli/config_file.h"
#include "cli/json_fields.h"
#include "cli/path_segment.h"
#include "cli/unsupported_agent.h"
#include "discuss/controller.h"
#include "discuss/wizard_input.h"
#include "localrun/dispatch.h"
#include "localrun/message.h"
#include "localrun/providers/plugin.h"
#include "localrun/pty_runner.h"
#include "localrun/run.h"
#include "localrun/run_end.h"
#include "localrun/spool.h"
#include "localrun/usage.h"
#include "net/url.h"
#include "plugins/resolve.h"

namespace tavix::discuss {
namespace {

constexpr Duration kRequestTimeout = std::chrono::seconds(35);
constexpr Duration kFlushLimit = std::chrono::seconds(30);

std::string discussionPath(const std::string& id) { return "/api/local-run-discussions/" + cli::pathSegment(id); }

// Blanks count as empty when choosing, but the chosen value is returned untrimmed.
std::string firstNonEmpty(std::initializer_list<std::string> values) {
  for (const auto& v : values)
    if (!TrimSpace(v).empty()) return v;
  return "";
}

// Counts characters and not bytes, so the cut never falls inside a multi-byte character.
std::string shortID(const std::string& id) {
  if (RuneCount(id) <= 8) return id;
  std::string out;
  std::size_t n = 0;
  for (std::size_t i = 0; i < id.size() && n < 8; ++n) {
    auto r = DecodeRuneInString(std::string_view(id).substr(i));
    out.append(id, i, r.width);
    // Moves on by at least one byte, so the loop ends whatever width the decoder reports.
    i += std::max<std::size_t>(1, r.width);
  }
  return out;
}

struct finalizeResponse {
  std::string IssueID, IssueKey, IssueTitle, RunID;
};
// A reply without an issue or a run is accepted and leaves those fields empty. An empty RunID
// matters later: runLocalDiscussion takes it to mean that no run continues here.
Error FromJSON(const Json& j, finalizeResponse& out) {
  if (!j.is_object()) return NewError("finalize reply is not a JSON object");
  if (auto it = j.find("issue"); it != j.end() && it->is_object()) {
    out.IssueID = cli::stringField(*it, "id");
    out.IssueKey = cli::stringField(*it, "identifier");
    out.IssueTitle = cli::stringField(*it, "title");
  }
  if (auto it = j.find("local_run"); it != j.end() && it->is_object()) out.RunID = cli::stringField(*it, "id");
  return {};
}

// Fetches one kind of assignee. The ID's field name is a parameter because members carry theirs in
// "user_id", agents and squads in "id". A reply that is not an array gives an empty list, and
// entries that are archived, have no ID or are no objects are left out.
Result<std::vector<localDiscussionAssigneeChoice>> loadAssigneeMaps(const Context& ctx, const cli::APIClient& client,
                                                                    const std::string& path, const std::string& type,
                                                                    const std::string& idKey) {
  Json list;
  if (Error e = client.GetJSON(ctx, path, &list)) return Fail(e);
  std::vector<localDiscussionAssigneeChoice> out;
  if (!list.is_array()) return out;
  for (const Json& o : list) {
    if (!o.is_object()) continue;
    if (!cli::stringField(o, "archived_at").empty()) continue;
    std::string id = cli::stringField(o, idKey);
    if (id.empty()) continue;
    localDiscussionAssigneeChoice c;
    c.ID = id;
    c.Type = type;
    // The type is part of the key, so an agent and a squad with the same ID stay apart: "agent:7"
    // and "squad:7".
    c.Key = type + ":" + id;
    c.Name = firstNonEmpty({cli::stringField(o, "name"), cli::stringField(o, "email"), shortID(id)});
    c.Detail = type == "agent" ? "Agent" : type == "squad" ? "Squad" : type == "member" ? "Member" : type;
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return ToLower(a.Name) < ToLower(b.Name); });
  return out;
}

// Goes from strict to loose: first a whole ID or name, then a part of a name, ignoring case, and
// each step needs exactly one hit. With "Ann" and "Anna", "ann" picks Ann in the first step, while
// "an" finds both in the second and is refused as ambiguous. With idOnly no name is looked at.
Result<std::string> resolveAssigneeChoice(std::string_view raw, const std::vector<localDiscussionAssigneeChoice>& choices,
                                          bool idOnly) {
  std::string text = cli::normalizeAssigneeLookupInput(raw);
  // Accepted only where the list has a "none" entry, as the create-only list does. In the
  // execution list the word is looked up like any name.
  if (EqualFold(text, "none"))
    for (const auto& c : choices)
      if (c.Key == "none") return std::string("none");
  std::vector<const localDiscussionAssigneeChoice*> hits;
  for (const auto& c : choices)
    if (EqualFold(c.ID, text) || (!idOnly && EqualFold(c.Name, text))) hits.push_back(&c);
  if (hits.size() == 1) return hits.front()->Key;
  if (hits.size() > 1) return Fail(Errorf("ambiguous assignee {}", Quote(text)));
  if (!idOnly) {
    // hits is empty at this point, since one or more exact matches have already returned, so it
    // can be filled again.
    std::string lower = ToLower(text);
    for (const auto& c : choices)
      if (!lower.empty() && Contains(ToLower(c.Name), lower)) hits.push_back(&c);
    if (hits.size() == 1) return hits.front()->Key;
    if (hits.size() > 1) return Fail(Errorf("ambiguous assignee {}", Quote(text)));
  }
  return Fail(Errorf("no assignee found matching {}", Quote(text)));
}

}  // namespace

Error FromJSON(const Json& j, localDiscussionResponse& out) {
  if (!j.is_object()) return NewError("discussion reply is not a JSON object");
  out.ID = cli::stringField(j, "id");
  out.CLIName = cli::stringField(j, "cli_name");
  out.ProviderSessionID = cli::stringField(j, "provider_session_id");
  out.WorkDir = cli::stringField(j, "work_dir");
  // Only a JSON true counts as resumed. A missing field or another type means a new discussion,
  // and no earlier messages are fetched.
  auto it = j.find("resumed");
  out.Resumed = it != j.end() && it->is_boolean() && it->get<bool>();
  return {};
}

// Starts after the program name and takes the first match. A following word that begins with a
// dash is an option and not an ID: "resume abc" gives "abc", "resume --last" gives nothing.
std::string inferProviderSessionID(const std::vector<std::string>& command) {
  for (std::size_t i = 1; i < command.size(); ++i) {
    std::string el = TrimSpace(command[i]);
    for (const char* prefix : {"--resume=", "--session=", "--session-id="})
      if (HasPrefix(el, prefix)) return TrimSpace(el.substr(std::string_view(prefix).size()));
    if ((el == "resume" || el == "--resume" || el == "--session" || el == "--session-id") && i + 1 < command.size()) {
      const std::string& next = command[i + 1];
      if (next.empty() || next[0] != '-') return TrimSpace(next);
    }
  }
  return "";
}

// Sets which cause is reported when no Issue was created. A finalize error comes first; a
// cancelled hand-off then counts as success even if the provider failed to start or exited with a
// code; only after that do those two count.
Error localDiscussionUncreatedError(const Error& finalizeErr, const Error& startErr, int exitCode, bool nativeCancelled) {
  if (finalizeErr) return finalizeErr;
  if (nativeCancelled) return {};
  if (startErr) return startErr;
  if (exitCode != 0) return Errorf("local command exited with code {}", exitCode);
  return {};
}

// Hands the stored messages to the reporter, which finalize later asks for the latest plan. A
// reply without a message list is not an error, and a message that cannot be read is skipped so
// that the others still arrive.
Error restoreLocalDiscussion(const Context& ctx, const cli::APIClient& client, const localrun::localRunReporter& reporter,
                             const std::string& id) {
  Json reply;
  if (Error e = client.GetJSON(ctx, discussionPath(id), &reply)) return e;
  auto it = reply.find("messages");
  if (it == reply.end() || !it->is_array()) return {};
  for (const Json& m : *it) {
    localrun::localDiscussionMessageResponse r;
    if (FromJSON(m, r)) continue;
    reporter.rememberDiscussionMessage(r);
  }
  return {};
}

// ---- finalizer ----

localDiscussionFinalizer::localDiscussionFinalizer(Deps deps, localDiscussionResponse discussion)
    : deps_(std::move(deps)), discussion_(std::move(discussion)) {}

// Returns a copy, so callers can make slow requests with it without holding the mutex.
localDiscussionResponse localDiscussionFinalizer::discussionSnapshot() {
  std::lock_guard lock(mu_);
  return discussion_;
}
void localDiscussionFinalizer::bindDiscussion(localDiscussionResponse d) {
  std::lock_guard lock(mu_);
  discussion_ = std::move(d);
}

Error localDiscussionFinalizer::restoreLatestPlan() {
  auto [ctx, cancel] = WithTimeout(deps_.env.ctx, kRequestTimeout);
  Error e = restoreLocalDiscussion(ctx, *deps_.client, deps_.reporter, discussionSnapshot().ID);
  cancel();
  return e;
}

Error localDiscussionFinalizer::updateProviderSession(const std::string& sessionID) {
  // The guard resumes routing on every way out of this method, the early errors included.
  auto resume = deps_.reporter.pauseRouting();
  ScopeExit guard([&resume] { resume(); });
  {
    // Flushed before the server is asked, because the answer may name another discussion and the
    // messages held so far belong to the present one.
    auto [ctx, cancel] = WithTimeout(deps_.env.ctx, kFlushLimit);
    Error e = deps_.reporter.Flush(ctx);
    cancel();
    if (e) return Wrap(e, "sync discussion before provider session update");
  }
  localDiscussionResponse current = discussionSnapshot(), reply;
  auto [ctx, cancel] = WithTimeout(deps_.env.ctx, kRequestTimeout);
  Error e = deps_.client->PatchJSON(ctx, discussionPath(current.ID) + "/session",
                                    OrderedJson{{"provider_session_id", sessionID}}, &reply);
  cancel();
  if (e) return e;
  // Refused before anything is bound: later request paths are built from this ID.
  if (TrimSpace(reply.ID).empty()) return NewError("provider session update returned an empty discussion id");
  // The server may answer with a different discussion for this session. The reporter and the
  // finalizer must then both move to it, and its messages are fetched so that its plan can be
  // found.
  bool rebound = reply.ID != current.ID;
  if (rebound) deps_.reporter.BindDiscussion(reply.ID);
  bindDiscussion(reply);
  if (rebound) {
    auto [rctx, rcancel] = WithTimeout(deps_.env.ctx, kRequestTimeout);
    Error re = restoreLocalDiscussion(rctx, *deps_.client, deps_.reporter, reply.ID);
    rcancel();
    // Only reported, not returned: both are already bound to the new discussion, and finalize
    // tries to restore the messages again if it finds no plan.
    if (re)
      deps_.reporter.reportDiagnostic("tavix: could not restore canonical discussion " + reply.ID +
                                      " after provider session update: " + re.Message());
  }
  return {};
}

// Fetches all the options first and then fills in the defaults from the flags. The first failure
// ends it with an error, which finalize shows as a "load_error" screen, so a half-filled form is
// never handed out.
Result<localDiscussionIssueForm> localDiscussionFinalizer::loadIssueForm(const localrun::localRunPlanReference& plan,
                                                                         const std::string& nativeMode) {
  const cli::APIClient& client = *deps_.client;
  const localDiscussionFormFlags& fl = deps_.flags;
  localDiscussionIssueForm f;
  // One timeout covers all the requests below together, 35 seconds in total and not for each list.
  // The parent lookup made later has its own.
  auto [ctx, cancel] = WithTimeout(deps_.env.ctx, kRequestTimeout);
  ScopeExit guard([&fn = cancel] { fn(); });

  auto projects = cli::fetchProjectCandidates(ctx, client);
  if (!projects) return Fail(Wrap(projects.error(), "list projects"));
  if (projects->empty()) return Fail(NewError("the workspace has no project; create a project before promoting this discussion"));
  auto labels = cli::fetchLabelCandidates(ctx, client);
  if (!labels) return Fail(Wrap(labels.error(), "list labels"));
  Json me;
  if (Error e = client.GetJSON(ctx, "/api/me", &me)) return Fail(Wrap(e, "get current user"));
  std::string userID = me.is_object() ? cli::stringField(me, "id") : "";
  // The ID is required because it forms the key of the default assignee for create-only Issues.
  if (userID.empty()) return Fail(Wrap(NewError("current user response is missing id"), "get current user"));
  std::string userName = firstNonEmpty({cli::stringField(me, "name"), cli::stringField(me, "email"), "Me"});

  auto members = loadAssigneeMaps(ctx, client, "/api/workspaces/" + cli::pathSegment(client.WorkspaceID) + "/members",
                                  "member", "user_id");
  if (!members) return Fail(Wrap(members.error(), "list workspace members"));
  auto agents = loadAssigneeMaps(ctx, client, "/api/agents?workspace_id=" + net::QueryEscape(client.WorkspaceID), "agent", "id");
  if (!agents) return Fail(Wrap(agents.error(), "list Agents"));
  auto squads = loadAssigneeMaps(ctx, client, "/api/squads", "squad", "id");
  if (!squads) return Fail(Wrap(squads.error(), "list Squads"));
  f.ExecutionAssignees = *agents;
  f.ExecutionAssignees.insert(f.ExecutionAssignees.end(), squads->begin(), squads->end());
  // Type goes before name, so all agents are listed ahead of the squads.
  std::stable_sort(f.ExecutionAssignees.begin(), f.ExecutionAssignees.end(), [](const auto& a, const auto& b) {
    if (a.Type != b.Type) return a.Type < b.Type;
    return ToLower(a.Name) < ToLower(b.Name);
  });
  std::string userKey = "member:" + userID;
  // "Unassigned" and the current user head the list. The user is then left out of the members
  // below, or they would be listed twice.
  f.CreateOnlyAssignees.push_back({"none", "", "", "Unassigned", "No assignee"});
  f.CreateOnlyAssignees.push_back({userKey, "member", userID, userName, "Current user"});
  for (const auto& m : *members)
    if (m.Key != userKey) f.CreateOnlyAssignees.push_back(m);

  // Pre-fill.
  if (nativeMode == "current_context" || nativeMode == "native_clear") {
    // A native hand-off has already settled how the work goes on, so the execution flag is not
    // even parsed.
    f.Execution = nativeMode;
  } else {
    // An empty flag means the current context. The digits follow the order in which the wizard
    // lists the choices: 1 current context, 2 assignee, 3 create only.
    std::string v = ToLower(TrimSpace(fl.Execution));
    if (v.empty() || v == "1" || v == "current" || v == "current-context" || v == "current_context") f.Execution = "current_context";
    else if (v == "2" || v == "agent" || v == "squad" || v == "assignee") f.Execution = "assignee";
    else if (v == "3" || v == "create" || v == "create-only" || v == "create_only") f.Execution = "create_only";
    else return Fail(Errorf("invalid execution choice {}", Quote(fl.Execution)));
  }
  if (!TrimSpace(fl.Project).empty()) {
    auto id = resolveLocalDiscussionCandidate(fl.Project, "project", *projects);
    if (!id) return Fail(id.error());
    f.ProjectID = *id;
  } else {
    // The project used last in this workspace is preselected, but only if it is still in the list;
    // otherwise it is the first one. That one exists, since an empty list was refused above. A
    // configuration that cannot be loaded just means nothing is remembered.
    std::string remembered;
    if (auto cfg = cli::LoadCLIConfigForInstance(deps_.env.env, deps_.profile, deps_.configPath)) {
      if (auto it = cfg->LocalRunLastProjects.find(client.WorkspaceID); it != cfg->LocalRunLastProjects.end())
        remembered = it->second;
    }
    f.ProjectID = projects->front().ID;
    for (const auto& p : *projects)
      if (!remembered.empty() && p.ID == remembered) f.ProjectID = p.ID;
  }
  if (fl.LabelsGiven) {
    std::vector<std::string> ids;
    for (const auto& l : fl.Labels) {
      auto id = resolveLocalDiscussionCandidate(l, "label", *labels);
      if (!id) return Fail(id.error());
      // A label named twice, for instance by name and by ID, is kept once, in the order the flags
      // gave.
      if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
    }
    f.LabelIDs = ids;
  }
  // Without agents or squads the key is empty, which the wizard's validator refuses once the user
  // chooses to assign the Issue.
  f.ExecutionAssigneeKey = f.ExecutionAssignees.empty() ? "" : f.ExecutionAssignees.front().Key;
  f.CreateOnlyAssigneeKey = userKey;
  std::string byName = TrimSpace(fl.Assignee), byID = TrimSpace(fl.AssigneeID);
  if (!byName.empty() && !byID.empty()) return Fail(NewError("--assignee and --assignee-id are mutually exclusive"));
  // The flag is looked up in the list that belongs to the chosen execution. When the work stays
  // with the provider there is no assignee, and the flag has no effect.
  if ((!byName.empty() || !byID.empty()) && (f.Execution == "assignee" || f.Execution == "create_only")) {
    bool createOnly = f.Execution == "create_only";
    auto key = resolveAssigneeChoice(byID.empty() ? byName : byID,
                                     createOnly ? f.CreateOnlyAssignees : f.ExecutionAssignees, !byID.empty());
    if (!key) return Fail(key.error());
    (createOnly ? f.CreateOnlyAssigneeKey : f.ExecutionAssigneeKey) = *key;
  }
  // A title taken from the agent's plan is text from outside: it is edited on screen,
  // so it holds no control characters or sequences the user cannot see.
  f.Title = TrimSpace(fl.Title).empty() ? SanitizeTerminalText(deriveDiscussionIssueTitle(plan.Content))
                                        : TrimSpace(fl.Title);
  f.Status = TrimSpace(fl.Status).empty() ? "todo" : TrimSpace(fl.Status);
  // A status from a flag must be one that the wizard's select offers. The priority is checked the
  // same way below.
  bool statusOK = false;
  for (const auto& [l, v] : localDiscussionStatusOptions()) statusOK = statusOK || v == f.Status;
  if (!statusOK) return Fail(Errorf("invalid status {}", Quote(f.Status)));
  f.Priority = TrimSpace(fl.Priority).empty() ? "none" : TrimSpace(fl.Priority);
  bool priorityOK = false;
  for (const auto& [l, v] : localDiscussionPriorityOptions()) priorityOK = priorityOK || v == f.Priority;
  if (!priorityOK) return Fail(Errorf("invalid priority {}", Quote(f.Priority)));
  f.StartDate = TrimSpace(fl.StartDate);
  f.DueDate = TrimSpace(fl.DueDate);
  f.ParentRef = TrimSpace(fl.Parent);
  // One of these flags is enough to open the form on "configure". With "defaults" the wizard would
  // skip the groups where the user can see and change the values given.
  f.AdvancedMode = fl.StatusGiven || fl.PriorityGiven || fl.StartDateGiven || fl.DueDateGiven || fl.ParentGiven
                       ? "configure"
                       : "defaults";
  f.Screen = "edit";
  f.PlanContent = plan.Content;
  f.PlanMessageID = plan.MessageID;
  f.NativeMode = nativeMode;
  f.Projects = *projects;
  f.Labels = *labels;
  f.CurrentUserID = userID;
  f.CurrentUserDisplayName = userName;
  // The resolver is called long after this method has returned and its own context is cancelled.
  // It therefore keeps the shared client and the base context, and starts a new timeout for each
  // lookup.
  auto clientPtr = deps_.client;
  Context base = deps_.env.ctx;
  f.resolveParent = [clientPtr, base](const std::string& ref) -> Result<cli::resolvedID> {
    auto [pctx, pcancel] = WithTimeout(base, kRequestTimeout);
    auto r = cli::resolveIssueRef(pctx, *clientPtr, ref);
    pcancel();
    if (!r) return Fail(Wrap(r.error(), "resolve parent Issue"));
    return *r;
  };
  return f;
}

// Returns no error because the Issue already exists when this runs: a failure to store the default
// is only reported.
void localDiscussionFinalizer::rememberProject(const std::string& projectID) {
  const Env& env = deps_.env.env;
  // The change runs under the configuration's lock on the file as it is now, so a
  // token refreshed meanwhile by another process is kept.
  if (!cli::LoadCLIConfigForInstance(env, deps_.profile, deps_.configPath)) return;
  std::string workspace = deps_.client->WorkspaceID;
  auto updated = cli::UpdateCLIConfigForInstance(env, deps_.profile, deps_.configPath, [&](cli::CLIConfig& cfg) -> Error {
    auto it = cfg.LocalRunLastProjects.find(workspace);
    // Tells the update that the stored project is already this one, so there is nothing to change.
    if (it != cfg.LocalRunLastProjects.end() && it->second == projectID) return cli::ErrCLIConfigUnchanged;
    cfg.LocalRunLastProjects[workspace] = projectID;
    return {};
  });
  if (!updated)
    deps_.reporter.reportDiagnostic("tavix: could not remember the project default: " + updated.error().Message());
}

// result is written only at the very end, so after a failed attempt the caller's value is
// untouched and the form can be shown again with its answers.
Error localDiscussionFinalizer::submitIssueForm(localDiscussionIssueForm& f, localDiscussionFinalizeResult& result) {
  applyLocalDiscussionDefaults(f);
  if (Error e = validateLocalDiscussionIssueForm(f)) return e;
  // Usually the parent field has resolved the reference while the user typed. The ID is still
  // empty when the reference came from a flag and that field was never visited, so it is resolved
  // here.
  if (!TrimSpace(f.ParentRef).empty() && f.ParentID.empty()) {
    if (!f.resolveParent) return NewError("parent Issue resolver is unavailable");
    auto r = f.resolveParent(f.ParentRef);
    if (!r) return r.error();
    f.ParentID = r->ID;
  }
  OrderedJson body = localDiscussionFinalizeBody(f, deps_.flags.Comments, deps_.flags.NoStatusUpdate);
  // Read now and not when the form opened, since a session update may have bound another
  // discussion in the meantime.
  localDiscussionResponse d = discussionSnapshot();
  deps_.env.Err() << "\r\nCreating Issue…\r\n";
  deps_.env.Err().flush();
  finalizeResponse reply;
  auto [ctx, cancel] = WithTimeout(deps_.env.ctx, kRequestTimeout);
  Error e = deps_.client->PostJSON(ctx, discussionPath(d.ID) + "/finalize", body, &reply);
  cancel();
  if (e) return Wrap(e, "create Issue from discussion");
  // Reached only after the server has created the Issue, so a failed attempt does not change the
  // remembered project. A hook in deps_ replaces the write to the configuration.
  if (deps_.rememberProjectDefault) deps_.rememberProjectDefault(f.ProjectID);
  else rememberProject(f.ProjectID);
  localDiscussionFinalizeResult r;
  r.Created = true;
  r.ExecutionMode = f.Execution;
  r.IssueID = reply.IssueID;
  r.IssueKey = reply.IssueKey;
  r.IssueTitle = reply.IssueTitle;
  r.IssueURL = discussionIssueURL(deps_.appURL, deps_.slug, reply.IssueKey);
  // For these two modes the work does not go on in this provider. With "current_context" or
  // "native_clear" StopChild stays false and it keeps running.
  r.StopChild = f.Execution == "assignee" || f.Execution == "create_only";
  r.RunID = reply.RunID;
  result = r;
  return {};
}

// Brings the server up to date, finds the plan, and then shows wizard screens until one answer
// ends the loop. Going back to the discussion and cancelling a hand-off are results with a flag
// set, not errors.
Result<localDiscussionFinalizeResult> localDiscussionFinalizer::finalize(const std::string& nativeMode,
                                                                         const WizardRunner& wizard) {
  {
    // The Issue is made on the server from the discussion stored there, so messages still held
    // here must arrive first.
    auto [ctx, cancel] = WithTimeout(deps_.env.ctx, kFlushLimit);
    Error e = deps_.reporter.Flush(ctx);
    cancel();
    if (e) return Fail(Wrap(e, "sync discussion before Issue creation"));
  }
  auto plan = deps_.reporter.LatestPlan();
  // The reporter may not have seen the plan itself, so the server's messages are fetched once and
  // the plan is looked up again before giving up.
  if (!plan) {
    if (Error e = restoreLatestPlan()) return Fail(Wrap(e, "restore discussion plan"));
    plan = deps_.reporter.LatestPlan();
    if (!plan) return Fail(NewError("no visible assistant plan is available yet"));
  }
  if (!wizard) return Fail(NewError("Issue creation UI is unavailable"));
  // A failed load still gives a form, set to the "load_error" screen, so that the wizard can offer
  // a retry. NativeMode is filled in as well, because it decides what an abort on that screen
  // means.
  auto load = [&]() {
    // The options come from several requests; on a slow server the user sees why
    // nothing is drawn yet.
    deps_.env.Err() << "\r\nLoading Issue options…\r\n";
    deps_.env.Err().flush();
    auto loaded = loadIssueForm(*plan, nativeMode);
    if (loaded) return *loaded;
    localDiscussionIssueForm f;
    f.Screen = "load_error";
    f.ErrorMessage = loaded.error().Message();
    f.PlanContent = plan->Content;
    f.PlanMessageID = plan->MessageID;
    f.NativeMode = nativeMode;
    return f;
  };
  localDiscussionIssueForm form = load();
  // Each pass shows one screen and acts on its answer. The same form is used throughout, so edits
  // survive "edit" and a failed submit; only "retry_load" replaces it.
  for (;;) {
    auto action = wizard(form);
    if (!action) return Fail(action.error());
    if (*action == "edit") {
      form.Screen = "edit";
      form.ErrorMessage.clear();
      // The plan was part of the first pass, so it is not shown again when the user returns to the
      // fields.
      form.SkipPlan = true;
    } else if (*action == "create") {
      localDiscussionFinalizeResult r;
      // The error is kept in the form and not returned: the next pass shows it with the choice to
      // retry or edit.
      if (Error e = submitIssueForm(form, r)) {
        form.Screen = "submit_error";
        form.ErrorMessage = e.Message();
        form.SkipPlan = true;
        continue;
      }
      return r;
    } else if (*action == "continue") {
      localDiscussionFinalizeResult r;
      r.Continue = true;
      return r;
    } else if (*action == "retry_load") {
      form = load();
    } else if (*action == "cancel_native") {
      if (nativeMode.empty()) return Fail(NewError("native cancellation requires a provider-native handoff"));
      localDiscussionFinalizeResult r;
      r.NativeCancelled = true;
      return r;
    } else {
      return Fail(Errorf("unsupported Issue form action {}", Quote(*action)));
    }
  }
}

// ---- the command ----

localDiscussionTimings localDiscussionCommandTimings() { return localDiscussionTimings{}; }

namespace {

// Sets the workspace on this client object only; nothing is stored. A single workspace is taken
// without a question, and several are listed for the user to choose by number, ID or slug.
Error ensureDiscussionWorkspace(const cli::CommandEnv& env, cli::APIClient& client, const DiscussResolvers& r) {
  if (!TrimSpace(client.WorkspaceID).empty()) return {};
  if (!r.listWorkspaces) return NewError("no accessible workspace found");
  auto [ctx, cancel] = WithTimeout(env.ctx, kRequestTimeout);
  auto list = r.listWorkspaces(ctx);
  cancel();
  if (!list) return list.error();
  if (list->empty()) return NewError("no accessible workspace found");
  if (list->size() == 1) {
    client.WorkspaceID = list->front().ID;
    env.Err() << "Using workspace " << SanitizeTerminalText(list->front().Name) << " ("
              << SanitizeTerminalText(list->front().Slug) << ") for this discussion.\n";
    return {};
  }
  env.Err() << "Choose a workspace for this discussion (the default config will not be changed):\n";
  for (std::size_t i = 0; i < list->size(); ++i)
    env.Err() << "  " << i + 1 << ". " << SanitizeTerminalText((*list)[i].Name) << " ("
              << SanitizeTerminalText((*list)[i].Slug) << ")\n";
  env.Err() << "Workspace: ";
  env.Err().flush();
  std::string line;
  std::getline(env.In(), line);
  if (env.In().bad()) return NewError("read workspace choice");
  std::string answer = TrimSpace(line);
  // At most five digits are taken as a number, so stoul cannot overflow. With three workspaces "2"
  // takes the second, while "7" is out of range and is tried below as an ID or slug.
  bool number = !answer.empty() && answer.size() < 6 && answer.find_first_not_of("0123456789") == std::string::npos;
  if (number) {
    std::size_t n = std::stoul(answer);
    if (n >= 1 && n <= list->size()) {
      client.WorkspaceID = (*list)[n - 1].ID;
      return {};
    }
  }
  auto chosen = cli::resolveWorkspaceByIDOrSlug(*list, answer);
  if (!chosen) return chosen.error();
  client.WorkspaceID = chosen->ID;
  return {};
}

// Providers that are not plugins pass. A plugin must speak protocol version 2.
bool supportsDiscussion(const std::shared_ptr<localrun::localRunProvider>& p) {
  auto plugin = std::dynamic_pointer_cast<localrun::pluginLocalRunProvider>(p);
  if (!plugin) return true;
  return plugins::localRunProviderProtocolVersion(TrimSpace(plugin->plugin().manifest.Protocol)) == 2;
}

// The plain prompts when the keys do not come from a terminal or the terminal cannot
// draw.
bool wizardPlain(int inFd, std::string_view term) { return !localrun::isTerminal(inFd) || EqualFold(term, "dumb"); }

}  // namespace

// The command, workspace, provider, directory and comment mode are checked before the discussion
// is created on the server, so a command refused for one of these leaves no empty discussion
// behind.
Error runLocalDiscussion(const cli::CommandEnv& env, const DiscussOptions& opts, const DiscussResolvers& resolvers) {
  if (opts.Command.empty()) return NewError("discuss needs a provider command after --");
  auto clientR = env.Client();
  if (!clientR) return clientR.error();
  std::shared_ptr<cli::APIClient> client = *clientR;
  if (Error e = ensureDiscussionWorkspace(env, *client, resolvers)) return e;
  std::string cliName = localrun::inferCLIName(opts.Command[0]);
  if (cliName.empty()) return NewError("unable to infer CLI name");
  auto provider = localrun::localRunProviderForCLIWithInstance(env.env, cliName, opts.Profile, opts.ConfigPath);
  if (!provider) return provider.error();
  if (!provider->provider) return cli::unsupportedAgentProgram(env.env, cliName, localrun::builtInLocalRunProviderNames());
  if (!supportsDiscussion(provider->provider))
    return Errorf("localrun provider {} keeps the v1 Issue-first contract; upgrade it to tavix-localrun-provider.v2 to use "
                  "discussions",
                  Quote(cliName));
  auto workDirR = localrun::resolveLocalRunWorkDir(env.workDir, opts.Cwd);
  if (!workDirR) return workDirR.error();
  std::string workDir = *workDirR;
  if (opts.Form.Comments != "thread" && opts.Form.Comments != "off") return NewError("--comments must be thread or off");

  // Sent with the create request and later given to the controller. Whether the server found an
  // earlier discussion is told by Resumed in its reply, which decides if messages are restored
  // below.
  std::string sessionID = inferProviderSessionID(opts.Command);
  localDiscussionResponse discussion;
  {
    auto [ctx, cancel] = WithTimeout(env.ctx, kRequestTimeout);
    Error e = client->PostJSON(ctx, "/api/local-run-discussions",
                               OrderedJson{{"cli_name", cliName}, {"provider_session_id", sessionID}, {"work_dir", workDir}},
                               &discussion);
    cancel();
    if (e) return Wrap(e, "create local discussion");
  }
  if (TrimSpace(discussion.ID).empty()) return NewError("create local discussion: the server returned no discussion id");
  auto spool = localrun::newLocalRunMessageSpoolForCommand(env.env, opts.Profile, opts.ConfigPath);
  if (!spool) return spool.error();
  auto verbs = std::make_shared<localrun::apiClientVerbs>(client);
  auto [syncCtx, stopSync] = WithCancel(env.ctx);
  // Messages left over from earlier runs are sent in the background, so a slow server does not
  // delay the start of the provider.
  std::jthread syncer([ctx = syncCtx, verbs, spool = *spool] {
    SetThreadName("spool sync");
    (void)localrun::syncPendingLocalRunSpool(ctx, verbs.get(), spool.get(), "");
  });
  // The sync is cancelled before the join, or leaving would wait until everything was sent.
  // joinable() is tested because the report at the end of a run may have joined the thread
  // already.
  ScopeExit syncGuard([&stop = stopSync, &syncer] {
    stop();
    if (syncer.joinable()) syncer.join();
  });

  localrun::localRunReporter reporter = localrun::newLocalDiscussionReporter(verbs, discussion.ID, discussion.ID, *spool);
  if (discussion.Resumed) {
    auto [ctx, cancel] = WithTimeout(env.ctx, kRequestTimeout);
    Error e = restoreLocalDiscussion(ctx, *client, reporter, discussion.ID);
    cancel();
    if (e) {
      reporter.Close();
      return Wrap(e, "restore local discussion");
    }
  }
  localrun::localRunUsageReporter usage = localrun::newLocalRunUsageReporter(verbs, "", std::chrono::seconds(2));
  std::string slug;
  // The slug is needed only for the Issue's URL, so a failed request leaves it empty and the
  // discussion starts all the same.
  if (resolvers.listWorkspaces) {
    auto [ctx, cancel] = WithTimeout(env.ctx, kRequestTimeout);
    if (auto list = resolvers.listWorkspaces(ctx))
      for (const auto& w : *list)
        if (w.ID == client->WorkspaceID) slug = w.Slug;
    cancel();
  }

  localDiscussionFinalizer::Deps deps{env, client, reporter, slug, resolvers.appURL ? resolvers.appURL() : "",
                                      opts.Profile, opts.ConfigPath, opts.Form, nullptr};
  auto finalizer = std::make_shared<localDiscussionFinalizer>(std::move(deps), discussion);

  // The controller needs the finalize callback to be built, and the callback needs the controller
  // to show a screen. It therefore captures this variable by reference and reads it when called,
  // after it has been set below. Variable and controller must both outlive any call.
  localDiscussionController* self = nullptr;
  bool plain = wizardPlain(resolvers.terminalIn, env.env.Get("TERM"));
  localDiscussionControllerOptions copts;
  copts.inputFd = resolvers.terminalIn;
  copts.reporter = reporter;
  copts.usageReporter = usage;
  copts.finalize = [finalizer, &self, plain](const std::string& mode) {
    return finalizer->finalize(mode, [&self, plain](localDiscussionIssueForm& form) -> Result<std::string> {
      tui::FdWriter err(2);
      return runLocalDiscussionWizardScreen(self, form, &err, plain);
    });
  };
  copts.sessionUpdate = [finalizer](const std::string& id) { return finalizer->updateProviderSession(id); };
  copts.heartbeatPatcher = [client](const Context& ctx, const std::string& path, const OrderedJson& body) {
    return client->PatchJSON(ctx, path, body);
  };
  copts.timings = localDiscussionCommandTimings();
  copts.providerSession = sessionID;
  localDiscussionController controller(std::move(copts));
  self = &controller;
  // The final CR acts as the Enter key in the provider's terminal; without it the text would only
  // stand in its input line.
  std::string continuation = cliName == "codex" ? "Implement the plan.\r" : "Implement the agreed plan.\r";
  controller.setCurrentContextContinuation([&controller, continuation] { return controller.writePTYResult(continuation); });
  // Diagnostics go through the controller from here on, because the provider is about to use the
  // terminal and text written past it would land in its drawing.
  reporter.setDiagnosticHandler([&controller](std::string_view text) { controller.writeProviderNotice(text); });
  // Covers every way out of this function. The normal path also detaches explicitly below, so
  // detachPTY has to bear a second call.
  ScopeExit detachGuard([&controller] { controller.detachPTY(); });

  env.Err() << (discussion.Resumed ? "Resumed Tavix discussion " : "Tavix discussion ")
            << SanitizeTerminalText(discussion.ID)
            << (discussion.Resumed ? "." : " started.")
            << " Use /tavixcreateissue when the plan is ready (/tavix opens commands; Tab completes).\n";
  env.Err().flush();

  localrun::localCLIEnv cenv;
  cenv.SessionID = discussion.ID;
  cenv.WorkspaceID = client->WorkspaceID;
  cenv.ServerURL = client->BaseURL;
  // The resolvers take precedence over the client's values. If one is missing or fails, the server
  // URL stays the client's and the token stays empty.
  if (resolvers.serverURL)
    if (auto url = resolvers.serverURL()) cenv.ServerURL = *url;
  if (resolvers.token)
    if (auto token = resolvers.token()) cenv.Token = *token;
  cenv.Profile = opts.Profile;
  cenv.ConfigPath = opts.ConfigPath;
  cenv.DiscussionController = &controller;
  cenv.BaseEnv = env.env.List();
  cenv.TerminalIn = resolvers.terminalIn;
  cenv.TerminalOut = resolvers.terminalOut;

  // Blocks until the provider has ended. The wizard screens and session updates happen during this
  // call, through the callbacks given to the controller.
  localrun::ProviderResult result =
      localrun::executeLocalCLIForRun()(opts.Command, workDir, cliName, reporter, usage, cenv);

  localDiscussionFinalizeResult outcome = controller.finalResult();
  // An Issue that continued as a run here ends as `tavix run` does: from now on a
  // termination signal (Ctrl-C while the last messages wait for a server that is away)
  // sends what is left to the spool with the result, and the command ends as the agent
  // did.
  std::optional<localrun::localRunEnd> runEnd;
  // This decides the ending: with a run, runEnd drains the messages and reports a result; without
  // one, the usage and message reporters are simply closed here.
  if (outcome.Created && !outcome.RunID.empty())
    runEnd.emplace(env.ctx, reporter, usage, resolvers.terminalIn, resolvers.terminalOut);
  controller.detachPTY();
  if (outcome.Created) controller.finishIssueCreatedNotice();
  Error finalizeErr = controller.finalizationError();
  // Told to stop before the final status is sent further down, so that the heartbeat does not go
  // on for a run already reported as ended.
  controller.stopRunHeartbeat();
  if (runEnd) {
    runEnd->drain();
  } else {
    usage.Close();
    reporter.Close();
  }
  // Read after the provider has ended, because a session update may have bound another discussion
  // than the one created at the start, and the closing message must name that one.
  localDiscussionResponse snapshot = finalizer->discussionSnapshot();

  if (runEnd) {
    // An error from the provider call marks the run as failed even when the exit code is 0.
    std::string status = result.err || result.exitCode != 0 ? "failed" : "completed";
    OrderedJson body{{"status", status},
                     {"exit_code", result.exitCode},
                     {"error", result.err ? result.err.Message() : std::string()}};
    if (reporter.ActiveMs() > 0) body["active_ms"] = reporter.ActiveMs();
    // What the server could not take now is spooled for the next run or sync-pending.
    Error e = runEnd->report(*verbs, **spool, outcome.RunID, body, env.Err(), [&stop = stopSync, &syncer] {
      // The background sync is ended and joined here when the report asks for it. syncGuard then
      // finds no thread left to join.
      stop();
      if (syncer.joinable()) syncer.join();
    });
    if (e) return Wrap(e, "report local run result");
    // A start time that was never set equals the clock's epoch; it counts as zero seconds, or the
    // message would claim a run of decades. Otherwise the time is rounded to whole seconds, 89.6
    // to 90.
    auto elapsed = outcome.RunStartedAt == std::chrono::system_clock::time_point{}
                       ? std::chrono::seconds(0)
                       : std::chrono::round<std::chrono::seconds>(std::chrono::system_clock::now() - outcome.RunStartedAt);
    env.Err() << "Local run for " << SanitizeTerminalText(outcome.IssueKey) << " finished in "
              << FormatDuration(elapsed) << " (exit "
              << result.exitCode << ").\n";
    localrun::localRunEnd::tellSpooled(**spool, outcome.RunID, env.Err());
    // The report went through, but the command still ends as the provider did, so scripts see its
    // failure.
    if (result.err) return result.err;
    if (result.exitCode != 0) return Errorf("local command exited with code {}", result.exitCode);
    return {};
  }
  // With an Issue created and no run to follow, the command succeeds whatever the provider's exit
  // code, since StopChild may have ended the provider on purpose.
  if (outcome.Created) return {};
  if (outcome.NativeCancelled)
    env.Err() << "Native handoff cancelled. Discussion " << SanitizeTerminalText(snapshot.ID)
              << " was saved; resume the same provider session to continue.\n";
  else
    env.Err() << "Discussion " << SanitizeTerminalText(snapshot.ID)
              << " saved without creating an Issue; resume the same provider session to continue.\n";
  env.Err().flush();
  return localDiscussionUncreatedError(finalizeErr, result.err, result.exitCode, outcome.NativeCancelled);
}

}  // namespace tavix::discuss
