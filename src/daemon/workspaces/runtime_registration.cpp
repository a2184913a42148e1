// Registering a workspace's runtimes with the server and applying what it answers to
// the daemon's workspace and runtime index.
#include <map>

#include "daemon/state/timezone.h"
#include "daemon/workspaces/workspaces.h"

namespace tavix::daemon {

namespace {

// Empty URLs are dropped, since an empty entry would make an empty URL count as allowed.
std::set<std::string> repoURLSet(const std::vector<RepoData>& repos) {
  std::set<std::string> urls;
  for (const RepoData& r : repos)
    if (!r.URL.empty()) urls.insert(r.URL);
  return urls;
}

// The repository list and settings of an answer, as both kinds of registration apply
// them: the list only together with a version, the settings only when sent.
void applyReposAndSettings(workspaceState& ws, const RegisterResponse& resp) {
  // An answer without a version leaves the old list in force, while a version with no repositories
  // empties it.
  if (!resp.ReposVersion.empty()) {
    ws.reposVersion = resp.ReposVersion;
    ws.allowedRepoURLs = repoURLSet(resp.Repos);
  }
  if (!resp.Settings.empty()) ws.settings = resp.Settings;
}

}  // namespace

// Builds the body shared by both kinds of registration. The vectors are taken by value and moved
// into the request, so callers can hand over their own.
OrderedJson Workspaces::registerRequestBody(const std::string& workspaceID, std::vector<runtimeDescriptor> runtimes,
                                        std::vector<runtimeDescriptor> failedProfiles,
                                        bool failedProfilesNullWhenEmpty) const {
  RegisterRequest req;
  req.WorkspaceID = workspaceID;
  req.DaemonID = deps_.cfg.DaemonID;
  req.LegacyDaemonIDs = deps_.cfg.LegacyDaemonIDs;
  req.DeviceName = deps_.cfg.DeviceName;
  req.CLIVersion = deps_.cfg.CLIVersion;
  req.LaunchedBy = deps_.cfg.LaunchedBy;
  req.Timezone = deps_.timezone ? deps_.timezone() : detectLocalTimezone();
  req.HealthPort = static_cast<int>(deps_.cfg.HealthPort);
  req.Runtimes = std::move(runtimes);
  req.FailedProfiles = std::move(failedProfiles);
  OrderedJson body;
  to_json(body, req);
  // Tests the request's copy because the parameter has been moved from. The full registration asks
  // for an explicit null here; the built-in one keeps whatever to_json wrote.
  if (failedProfilesNullWhenEmpty && req.FailedProfiles.empty()) body["failed_profiles"] = nullptr;
  return body;
}

// Detects the built-in runtimes anew for this one workspace; a caller with several workspaces can
// detect once and use the batch form.
Workspaces::registration Workspaces::registerRuntimesForWorkspace(const Context& ctx, const std::string& workspaceID) {
  return registerRuntimesForWorkspaceBatch(ctx, workspaceID, deps_.agents->detectBuiltinRuntimes(ctx));
}

// Adds the workspace's profile runtimes to the built-ins and registers both in one request. It
// changes no tracked state: the caller applies the response, once it has checked err.
Workspaces::registration Workspaces::registerRuntimesForWorkspaceBatch(const Context& ctx, const std::string& workspaceID,
                                                               const std::vector<runtimeDescriptor>& builtins) {
  std::shared_ptr<const AgentMap> available = deps_.agents->agents();
  logger_.Debug("registering runtimes for workspace",
                {{"workspace_id", workspaceID},
                 {"agent_count", static_cast<std::int64_t>(available ? available->size() : 0)}});
  // A copy, so the profile runtimes added for this workspace do not reach the next one that shares
  // the same built-ins.
  std::vector<runtimeDescriptor> runtimes = builtins;
  std::vector<runtimeDescriptor> failed;
  registration out;
  // Set before any return, so the signature is there even with ErrNoRuntimesToRegister;
  // convergeWorkspaceRuntimesToZero stores it in that case.
  out.profileSetSig = deps_.agents->appendProfileRuntimes(ctx, workspaceID, runtimes, failed);
  if (runtimes.empty() && failed.empty()) {
    out.err = ErrNoRuntimesToRegister;
    return out;
  }
  // Must be read before failed is moved into the request below.
  const bool sentFailures = !failed.empty();
  auto resp = client_->Register(ctx, registerRequestBody(workspaceID, std::move(runtimes), std::move(failed), true));
  if (!resp) {
    out.err = Wrap(resp.error(), "register runtimes");
    return out;
  }
  // No runtimes in the answer is an error only if no failed profiles were sent: a request may
  // consist of failures alone, and then there is nothing to get back.
  if (resp->Runtimes.empty() && !sentFailures) {
    out.err = NewError("register runtimes: empty response");
    return out;
  }
  logger_.Debug("register response", {{"workspace_id", workspaceID},
                                      {"runtimes", static_cast<std::int64_t>(resp->Runtimes.size())},
                                      {"repos", static_cast<std::int64_t>(resp->Repos.size())},
                                      {"repos_version", resp->ReposVersion}});
  out.response = std::move(*resp);
  return out;
}

// Leaves profiles out altogether, so the answer must be merged and not applied in place, which
// would drop the workspace's profile runtimes.
Result<RegisterResponse> Workspaces::registerBuiltinRuntimesForWorkspace(const Context& ctx,
                                                                     const std::string& workspaceID,
                                                                     const std::vector<runtimeDescriptor>& builtins) {
  if (builtins.empty()) return Fail(ErrNoRuntimesToRegister);
  auto resp = client_->Register(ctx, registerRequestBody(workspaceID, builtins, {}, false));
  if (!resp) return Fail(Wrap(resp.error(), "register builtin runtimes"));
  if (resp->Runtimes.empty()) return Fail(NewError("register builtin runtimes: empty response"));
  logger_.Debug("builtin register response",
                {{"workspace_id", workspaceID}, {"runtimes", static_cast<std::int64_t>(resp->Runtimes.size())}});
  return std::move(*resp);
}

// Makes the answer the workspace's whole runtime set. With a and b tracked and b and c answered, a
// leaves the index and goes into droppedIDs, b is refreshed and c is added; newIDs holds b and c,
// so it means all answered ids, not just unseen ones. For an untracked workspace newIDs is still
// filled, but ok stays false and nothing is changed.
Workspaces::appliedRegistration Workspaces::applyRegisterResponseInPlace(const std::string& workspaceID,
                                                                 const RegisterResponse& resp,
                                                                 const std::string& profileSetSig) {
  appliedRegistration out;
  for (const Runtime& rt : resp.Runtimes) out.newIDs.push_back(rt.ID);
  std::set<std::string> fresh(out.newIDs.begin(), out.newIDs.end());

  std::lock_guard lk(mu_);
  auto it = workspaces_.find(workspaceID);
  if (it == workspaces_.end()) return out;
  workspaceState& ws = *it->second;
  for (const std::string& id : ws.runtimeIDs) {
    if (fresh.count(id)) continue;
    runtimeIndex_.erase(id);
    out.droppedIDs.push_back(id);
  }
  for (const Runtime& rt : resp.Runtimes) runtimeIndex_[rt.ID] = rt;
  ws.runtimeIDs = out.newIDs;
  applyReposAndSettings(ws, resp);
  // An empty signature does not overwrite the stored one, which later profile checks compare
  // against.
  if (!profileSetSig.empty()) ws.profileSetSig = profileSetSig;
  out.ok = true;
  return out;
}

// Adds or replaces built-in runtimes and keeps everything the answer does not mention. With p (a
// profile runtime) and r1 tracked, an answer with r2 for r1's provider gives p, r2: r1 leaves the
// index and newIDs holds only r2.
Workspaces::appliedRegistration Workspaces::mergeBuiltinRegisterResponse(const std::string& workspaceID,
                                                                 const RegisterResponse& resp) {
  appliedRegistration out;
  std::lock_guard lk(mu_);
  auto it = workspaces_.find(workspaceID);
  if (it == workspaces_.end()) return out;
  workspaceState& ws = *it->second;

  std::map<std::string, std::string> byProvider;  // built-in runtimes only
  for (const std::string& id : ws.runtimeIDs) {
    auto rt = runtimeIndex_.find(id);
    if (rt != runtimeIndex_.end() && rt->second.ProfileID.empty()) byProvider[rt->second.Provider] = id;
  }
  std::vector<std::string> kept = ws.runtimeIDs;
  std::set<std::string> present(kept.begin(), kept.end());

  for (const Runtime& rt : resp.Runtimes) {
    if (!rt.ProfileID.empty()) continue;
    runtimeIndex_[rt.ID] = rt;
    // An id already tracked has its index entry refreshed above but is not reported as new.
    if (present.count(rt.ID)) continue;
    auto old = byProvider.find(rt.Provider);
    if (old != byProvider.end() && old->second != rt.ID) {
      // The server replaced this provider's runtime: the new id takes the old one's place.
      for (std::string& id : kept) {
        if (id == old->second) {
          id = rt.ID;
          break;
        }
      }
      runtimeIndex_.erase(old->second);
      present.erase(old->second);
    } else {
      kept.push_back(rt.ID);
    }
    // Keeps the lookup tables in step with kept, so an id repeated later in the same answer is not
    // added twice.
    present.insert(rt.ID);
    byProvider[rt.Provider] = rt.ID;
    out.newIDs.push_back(rt.ID);
  }
  ws.runtimeIDs = std::move(kept);
  applyReposAndSettings(ws, resp);
  out.ok = true;
  return out;
}

}  // namespace tavix::daemon
