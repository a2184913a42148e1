// Keeping the set of watched workspaces equal to the server's list, and each watched
// workspace's runtimes equal to what this machine can offer it.

#include "base/clock_wait.h"
#include "base/strings.h"
#include "daemon/runtimes/profile_gate.h"
#include "daemon/serverlink/ws_link.h"
#include "daemon/workspaces/workspaces.h"

namespace tavix::daemon {

namespace {

constexpr Duration kListWorkspacesTimeout = std::chrono::seconds(15);
constexpr Duration kProfileRefreshTimeout = std::chrono::seconds(30);
// The three pauses between syncs that workspaceSyncBaseInterval chooses from; the two longer ones
// also serve as caps when failures stretch the pause.
constexpr Duration kNoRuntimeSyncInterval = std::chrono::seconds(30);
constexpr Duration kLegacySyncInterval = std::chrono::seconds(300);
constexpr Duration kSyncInterval = std::chrono::seconds(1800);
constexpr Duration kDeregisterTimeout = std::chrono::seconds(5);

}  // namespace

// Doubles the pause for each failure in a row up to a cap. From 30 s it goes 60, 120, 240 and then
// 300 instead of 480; from 300 s it goes 600, 1200 and then 1800; a base of 1800 s is already at
// its cap. Doubling stops at the cap, so a long run of failures cannot overflow the duration.
Duration workspaceSyncBackoff(Duration base, int failures) {
  const Duration cap = base == kNoRuntimeSyncInterval ? kLegacySyncInterval : kSyncInterval;
  Duration d = base;
  for (int i = 0; i < failures && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

// Having no runtimes comes first, so a daemon with nothing to offer looks again soon whichever
// endpoint it uses.
Duration Workspaces::workspaceSyncBaseInterval() const {
  if (allRuntimeIDs().empty()) return kNoRuntimeSyncInterval;
  return client_->usesLegacyWorkspaceEndpoint() ? kLegacySyncInterval : kSyncInterval;
}

// Waits before its first sync, then syncs after each delay or signal until the wait yields
// nothing. Jitter is applied to every pause.
void Workspaces::workspaceSyncLoop(const Context& ctx) {
  Duration delay = jitterDuration(workspaceSyncBaseInterval());
  std::shared_ptr<SignalChannel> reconnected = reconcile_.notify();
  int failures = 0;
  for (;;) {
    auto woke = selectOnClock(*clock_, ctx, delay, {workspaceChanges_.Case(), reconnected->DiscardCase()});
    if (!woke) return;
    // Index 1 is the second case in the list above, the reconcile signal; other wake-ups sync
    // without checking profiles.
    const bool reconcileProfiles = *woke == 1;
    // The channel that fired is replaced before the sync starts, so that a signal raised during
    // the sync is met by the next wait.
    if (reconcileProfiles) reconnected = reconcile_.notify();
    if (Error err = syncWorkspacesFromAPI(ctx, reconcileProfiles)) {
      logger_.Debug("workspace sync failed", {{"error", err}});
      ++failures;
    } else {
      failures = 0;
    }
    // The base is worked out anew each round, because the sync may have gained or lost the last
    // runtime.
    delay = jitterDuration(workspaceSyncBackoff(workspaceSyncBaseInterval(), failures));
  }
}

// Fetches the server's list, repairs the workspaces already watched, registers the new ones and
// drops those no longer listed. reloading_ is held throughout, so two syncs never overlap, while
// mu_ is taken only for short steps between requests. If the list cannot be fetched it returns
// early and drops nothing.
Error Workspaces::syncWorkspacesFromAPI(const Context& ctx, bool reconcileProfiles) {
  std::lock_guard syncLock(reloading_);
  auto [listCtx, cancelList] = WithTimeout(ctx, kListWorkspacesTimeout);
  auto listed = client_->ListWorkspaces(listCtx);
  cancelList();
  if (!listed) return Wrap(listed.error(), "list workspaces");
  logger_.Debug("workspace sync: fetched workspaces", {{"count", static_cast<std::int64_t>(listed->size())}});

  // A snapshot that tells known workspaces from new ones and limits the removal at the end to
  // those watched when the sync began.
  std::set<std::string> watchedBefore;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, ws] : workspaces_) watchedBefore.insert(id);
  }

  int registered = 0;
  int removed = 0;
  std::optional<std::vector<runtimeDescriptor>> builtins;  // detected once per sync
  std::set<std::string> listedIDs;
  for (const WorkspaceInfo& info : *listed) {
    listedIDs.insert(info.ID);
    if (watchedBefore.count(info.ID)) {
      if (reconcileProfiles) {
        if (Error err = refreshWorkspaceRuntimeProfiles(ctx, info.ID)) {
          logger_.Debug("workspace reconcile: profile refresh failed", {{"workspace_id", info.ID}, {"error", err}});
        }
      }
      // Checked after the profile refresh, which may itself have given the workspace runtimes or
      // taken its last ones.
      if (workspaceNeedsRuntimeRecovery(info.ID)) {
        logger_.Info("workspace has no runtimes; retrying registration",
                     {{"workspace_id", info.ID}, {"name", info.Name}});
        if (Error err = reregisterWorkspaceAfterRuntimeGone(ctx, info.ID)) {
          logger_.Warn("retry register failed", {{"workspace_id", info.ID}, {"error", err}});
        } else {
          ++registered;
        }
      }
      continue;
    }

    // Detected only when the first new workspace turns up, then reused for the others.
    if (!builtins) builtins = deps_.agents->detectBuiltinRuntimes(ctx);
    registration reg = registerRuntimesForWorkspaceBatch(ctx, info.ID, *builtins);
    if (reg.err) {
      logger_.Error("failed to register runtimes", {{"workspace_id", info.ID}, {"name", info.Name}, {"error", reg.err}});
      // The workspace stays untracked, so the next sync meets it as a new one and tries again.
      continue;
    }
    const RegisterResponse& resp = reg.response;
    for (const Runtime& rt : resp.Runtimes) {
      logger_.Info("registered runtime", {{"workspace_id", info.ID}, {"runtime_id", rt.ID}, {"provider", rt.Provider}});
    }
    {
      // The workspace and its index entries appear under one lock, so readers never find a
      // workspace whose runtimes are not indexed yet.
      std::lock_guard lk(mu_);
      auto ws = std::make_unique<workspaceState>();
      ws->workspaceID = info.ID;
      for (const Runtime& rt : resp.Runtimes) {
        ws->runtimeIDs.push_back(rt.ID);
        runtimeIndex_[rt.ID] = rt;
      }
      ws->reposVersion = resp.ReposVersion;
      for (const RepoData& r : resp.Repos)
        if (!r.URL.empty()) ws->allowedRepoURLs.insert(r.URL);
      ws->settings = resp.Settings;
      ws->profileSetSig = reg.profileSetSig;
      workspaces_[info.ID] = std::move(ws);
    }
    // The job gets its own copies of the id and the list, as the registration they come from ends
    // with this pass of the loop.
    if (repoCache() && !resp.Repos.empty()) {
      deps_.services->goAsync("repository sync " + info.ID,
              [this, id = info.ID, repos = resp.Repos] { syncWorkspaceRepos(id, repos); });
    }
    std::vector<std::string> runtimeIDs;
    for (const Runtime& rt : resp.Runtimes) runtimeIDs.push_back(rt.ID);
    recoverOrphansOf(ctx, runtimeIDs, "recover-orphans failed");
    logger_.Info("watching workspace", {{"workspace_id", info.ID},
                                        {"name", info.Name},
                                        {"runtimes", static_cast<std::int64_t>(resp.Runtimes.size())},
                                        {"repos", static_cast<std::int64_t>(resp.Repos.size())}});
    ++registered;
  }

  for (const std::string& id : watchedBefore) {
    if (listedIDs.count(id)) continue;
    {
      std::lock_guard lk(mu_);
      auto it = workspaces_.find(id);
      // Another path may have removed it since the snapshot.
      if (it == workspaces_.end()) continue;
      for (const std::string& rid : it->second->runtimeIDs) runtimeIndex_.erase(rid);
      workspaces_.erase(it);
    }
    logger_.Info("stopped watching workspace", {{"workspace_id", id}});
    ++removed;
  }

  // Called after every list that was fetched, whether or not anything changed.
  if (deps_.workspacesListed) deps_.workspacesListed(ctx);

  if (registered > 0 || removed > 0) {
    runtimeSet_.notify();
    logger_.Debug("workspace sync done", {{"registered", registered},
                                          {"removed", removed},
                                          {"tracked", static_cast<std::int64_t>(listed->size())}});
  }
  // Fails only if the server listed workspaces, none was registered now and no runtime is left
  // from before; workspaceSyncLoop then backs off. With three listed and all three failing, one
  // older runtime is enough for success.
  if (!allRuntimeIDs().empty() || registered > 0 || listed->empty()) return {};
  return Errorf("failed to register runtimes for any of the {} workspace(s)", listed->size());
}

// Registers the workspace again only if the signature of its profile set differs from the one
// stored at its last registration. When that registration fails the old signature stays, so the
// next check sees the difference again.
Error Workspaces::refreshWorkspaceRuntimeProfiles(const Context& ctx, const std::string& workspaceID) {
  auto [fetchCtx, cancel] = WithTimeout(ctx, kProfileRefreshTimeout);
  auto profiles = client_->GetRuntimeProfiles(fetchCtx, workspaceID);
  cancel();
  if (!profiles) return profiles.error();
  const std::string current = profileSetSignature(profiles->RuntimeProfiles);
  std::string previous;
  {
    std::lock_guard lk(mu_);
    auto it = workspaces_.find(workspaceID);
    // No longer watched means there is nothing to refresh, so this is not an error.
    if (it == workspaces_.end()) return {};
    previous = it->second->profileSetSig;
  }
  if (previous == current) return {};
  logger_.Info("custom runtime profile set changed; refreshing workspace runtimes",
               {{"workspace_id", workspaceID},
                {"previous_sig", previous},
                {"current_sig", current},
                {"profile_count", static_cast<std::int64_t>(profiles->RuntimeProfiles.size())}});

  registration reg = registerRuntimesForWorkspace(ctx, workspaceID);
  // Tested ahead of other errors: having nothing left to register is a valid outcome of the
  // profile change, and the old runtimes must go.
  if (Is(reg.err, ErrNoRuntimesToRegister)) return convergeWorkspaceRuntimesToZero(ctx, workspaceID, reg.profileSetSig);
  if (reg.err) return reg.err;
  appliedRegistration applied = applyRegisterResponseInPlace(workspaceID, reg.response, reg.profileSetSig);
  if (!applied.ok) return Errorf("workspace {} no longer tracked", workspaceID);
  for (const std::string& id : applied.newIDs) {
    logger_.Info("re-registered runtime after profile drift", {{"workspace_id", workspaceID}, {"runtime_id", id}});
  }
  runtimeSet_.notify();
  // The server is told after the local state has changed; a failure here is only logged and does
  // not undo the new set.
  if (!applied.droppedIDs.empty()) {
    if (Error err = client_->Deregister(ctx, applied.droppedIDs)) {
      logger_.Warn("deregister of dropped runtimes after profile drift failed",
                   {{"workspace_id", workspaceID}, {"runtime_ids", JoinStrings(applied.droppedIDs, ",")}, {"error", err}});
    }
  }
  return {};
}

// Empties the workspace's runtime set but keeps it watched, so later syncs see that it has none
// and retry the registration.
Error Workspaces::convergeWorkspaceRuntimesToZero(const Context& ctx, const std::string& workspaceID,
                                              const std::string& profileSetSig) {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    auto it = workspaces_.find(workspaceID);
    if (it == workspaces_.end()) return {};
    ids = std::move(it->second->runtimeIDs);
    // A moved-from vector has no guaranteed content, so it is cleared explicitly.
    it->second->runtimeIDs.clear();
    for (const std::string& id : ids) runtimeIndex_.erase(id);
    // Storing the signature makes the next profile check find no change, instead of coming back
    // here each time.
    if (!profileSetSig.empty()) it->second->profileSetSig = profileSetSig;
  }
  logger_.Info("custom runtime profile drift converged to zero; clearing local tracking",
               {{"workspace_id", workspaceID}, {"deregistered_runtime_ids", JoinStrings(ids, ",")}});
  if (!ids.empty()) {
    if (Error err = client_->Deregister(ctx, ids)) {
      logger_.Warn("deregister after zero-runtime convergence failed",
                   {{"workspace_id", workspaceID}, {"runtime_ids", JoinStrings(ids, ",")}, {"error", err}});
    }
  }
  runtimeSet_.notify();
  return {};
}

// Sends all tracked runtime ids in one request and leaves the local state as it is. A failure is
// logged and not retried, so shutdown goes on.
void Workspaces::deregisterRuntimes() {
  std::vector<std::string> ids = allRuntimeIDs();
  if (ids.empty()) {
    logger_.Debug("deregister: no runtimes to deregister");
    return;
  }
  logger_.Debug("deregistering runtimes on shutdown",
                {{"count", static_cast<std::int64_t>(ids.size())}, {"runtime_ids", JoinStrings(ids, ",")}});
  // A fresh limit: the root context has ended by now.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeregisterTimeout);
  Error err = client_->Deregister(ctx, ids);
  cancel();
  if (err) {
    logger_.Warn("failed to deregister runtimes on shutdown", {{"error", err}});
    return;
  }
  logger_.Info("deregistered runtimes", {{"count", static_cast<std::int64_t>(ids.size())}});
}

}  // namespace tavix::daemon
