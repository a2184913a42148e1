// Bringing the server's set of runtimes back in line: a runtime the server deleted is
// pruned and its workspace re-registered (bursts coalesce into one registration), and
// the agents found after start get runtimes in every workspace that lacks them.
#include <algorithm>

#include "base/scope_exit.h"
#include "base/strings.h"
#include "daemon/workspaces/workspaces.h"

namespace tavix::daemon {

namespace {

// How long a claimed slot holds off other claims for the workspace while its registration runs. If
// no completion is recorded, the slot opens again by itself after this time.
constexpr Duration kRegisterSlotReservation = std::chrono::seconds(30);
// Counted from the end of the failed attempt, not from its start.
constexpr Duration kRegisterFailureBackoff = std::chrono::seconds(60);

}  // namespace

// The caller must hold mu_, since both the workspace and runtimeIndex_ are read here. Runtimes
// with a ProfileID do not count, so a provider served only through a custom profile is still
// reported as lacking its built-in runtime.
std::set<std::string> Workspaces::builtinProvidersLocked(const workspaceState& ws) const {
  std::set<std::string> have;
  for (const std::string& rid : ws.runtimeIDs) {
    auto rt = runtimeIndex_.find(rid);
    if (rt != runtimeIndex_.end() && rt->second.ProfileID.empty()) have.insert(rt->second.Provider);
  }
  return have;
}

// False for a workspace that is not tracked, so an unknown id never starts a registration.
bool Workspaces::workspaceNeedsRuntimeRecovery(const std::string& workspaceID) const {
  std::lock_guard lk(mu_);
  auto it = workspaces_.find(workspaceID);
  return it != workspaces_.end() && it->second->runtimeIDs.empty();
}

// Decides under runtimeGoneMu_ whether this event may register the workspace. Say an event at 100
// s claims the slot until 130 s: one at 101 s is refused. If the registration succeeds at 105 s
// the reservation goes, but an event that began at 103 s is still refused, as 105 is not before
// 103; one that begins at 110 s may claim.
bool Workspaces::tryClaimRegisterSlot(const std::string& workspaceID, SteadyTime eventTime, SteadyTime now) {
  std::lock_guard lk(runtimeGoneMu_);
  if (auto next = reregisterNextAttempt_.find(workspaceID);
      next != reregisterNextAttempt_.end() && now < next->second) {
    return false;
  }
  // A registration that ended after this event began already covers it.
  if (auto done = reregisterLastCompletedAt_.find(workspaceID);
      done != reregisterLastCompletedAt_.end() && !(done->second < eventTime)) {
    return false;
  }
  reregisterNextAttempt_[workspaceID] = now + kRegisterSlotReservation;
  return true;
}

// A failure leaves the last completion time alone, so events seen before it are not taken as
// covered and can claim once the backoff is over. A success drops the reservation, so a later
// deletion need not wait out the rest of it.
void Workspaces::recordRegisterCompletion(const std::string& workspaceID, SteadyTime completedAt, const Error& err) {
  std::lock_guard lk(runtimeGoneMu_);
  if (err) {
    reregisterNextAttempt_[workspaceID] = completedAt + kRegisterFailureBackoff;
    return;
  }
  reregisterLastCompletedAt_[workspaceID] = completedAt;
  reregisterNextAttempt_.erase(workspaceID);
}

// Takes the runtime out of the first workspace that lists it and out of the index in one locked
// step, so no reader sees one without the other. Returns false when no workspace lists it, for
// example when it was already pruned.
std::pair<std::string, bool> Workspaces::removeStaleRuntime(const std::string& runtimeID) {
  std::string workspaceID;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, ws] : workspaces_) {
      auto it = std::find(ws->runtimeIDs.begin(), ws->runtimeIDs.end(), runtimeID);
      if (it == ws->runtimeIDs.end()) continue;
      ws->runtimeIDs.erase(it);
      runtimeIndex_.erase(runtimeID);
      workspaceID = id;
      break;
    }
  }
  if (workspaceID.empty()) return {"", false};
  // Called after mu_ is released, so the callback may use methods that take it.
  if (deps_.runtimePruned) deps_.runtimePruned(runtimeID);
  return {workspaceID, true};
}

// Prunes the runtime, then registers its workspace again unless a recent attempt covers the event.
// The event time is taken first, so a registration that ends while this call is still pruning
// counts as covering it.
void Workspaces::handleRuntimeGone(const std::string& runtimeID) {
  if (runtimeID.empty()) return;
  const SteadyTime eventTime = clock_->Steady();
  {
    // Insertion fails while another call handles the same runtime, and the duplicate report
    // returns at once. The scope guard below removes the mark on every way out, including the
    // early returns.
    std::lock_guard lk(runtimeGoneMu_);
    if (!runtimeGoneInflight_.insert(runtimeID).second) return;
  }
  ScopeExit release([this, &runtimeID] {
    std::lock_guard lk(runtimeGoneMu_);
    runtimeGoneInflight_.erase(runtimeID);
  });

  auto [workspaceID, found] = removeStaleRuntime(runtimeID);
  if (!found) return;
  logger_.Info("runtime deleted server-side; pruned from local state",
               {{"runtime_id", runtimeID}, {"workspace_id", workspaceID}});
  // Announced before registering, because the runtime is gone even if the registration is skipped
  // or fails.
  runtimeSet_.notify();

  if (!tryClaimRegisterSlot(workspaceID, eventTime, clock_->Steady())) {
    logger_.Debug("skip re-register: coalescing with recent attempt", {{"workspace_id", workspaceID}});
    return;
  }
  const Context root = deps_.services ? deps_.services->rootContext() : Context::Background();
  Error err = reregisterWorkspaceAfterRuntimeGone(root, workspaceID);
  recordRegisterCompletion(workspaceID, clock_->Steady(), err);
  if (err) logger_.Warn("re-register after runtime gone failed", {{"workspace_id", workspaceID}, {"error", err}});
}

Error Workspaces::reregisterWorkspaceAfterRuntimeGone(const Context& ctx, const std::string& workspaceID) {
  registration reg = registerRuntimesForWorkspace(ctx, workspaceID);
  if (reg.err) return Wrap(reg.err, "register runtimes");
  appliedRegistration applied = applyRegisterResponseInPlace(workspaceID, reg.response, reg.profileSetSig);
  // The request runs without mu_, so the workspace may have been dropped in the meantime; nothing
  // was applied then.
  if (!applied.ok) return Errorf("workspace {} no longer tracked", workspaceID);
  for (const std::string& id : applied.newIDs) {
    logger_.Info("re-registered runtime after server-side deletion", {{"workspace_id", workspaceID}, {"runtime_id", id}});
  }
  runtimeSet_.notify();
  recoverOrphansOf(ctx, applied.newIDs, "recover-orphans after re-register failed");
  return {};
}

// When the recoverOrphans dependency is set, it gets the whole list and the direct calls are not
// made. Otherwise each runtime is tried in turn, and a failure is logged under the given text
// without stopping the rest.
void Workspaces::recoverOrphansOf(const Context& ctx, const std::vector<std::string>& runtimeIDs,
                                  const std::string& failure) {
  if (runtimeIDs.empty()) return;
  if (deps_.recoverOrphans) {
    deps_.recoverOrphans(ctx, runtimeIDs, failure);
    return;
  }
  for (const std::string& id : runtimeIDs) {
    if (Error err = client_->RecoverOrphans(ctx, id)) logger_.Warn(failure, {{"runtime_id", id}, {"error", err}});
  }
}

// A provider is listed if at least one tracked workspace lacks a built-in runtime for it; the set
// makes the result sorted and free of duplicates.
std::vector<std::string> Workspaces::providersMissingRuntimes() const {
  std::shared_ptr<const AgentMap> available = deps_.agents->agents();
  if (!available || available->empty()) return {};
  std::set<std::string> missing;
  std::lock_guard lk(mu_);
  for (const auto& [id, ws] : workspaces_) {
    const std::set<std::string> have = builtinProvidersLocked(*ws);
    for (const auto& [provider, entry] : *available)
      if (!have.count(provider)) missing.insert(provider);
  }
  return {missing.begin(), missing.end()};
}

// Detects agents first, notes under mu_ which workspaces lack a provider, then sends the requests
// with the lock released. The merge looks each workspace up again, since it may have gone by then.
void Workspaces::convergeRuntimeRegistrations(const Context& ctx) {
  std::vector<runtimeDescriptor> detected = deps_.agents->detectBuiltinRuntimes(ctx);
  if (detected.empty()) return;
  std::vector<std::pair<std::string, std::vector<std::string>>> targets;
  {
    std::lock_guard lk(mu_);
    for (const auto& [wsID, ws] : workspaces_) {
      const std::set<std::string> have = builtinProvidersLocked(*ws);
      std::set<std::string> missing;
      for (const runtimeDescriptor& d : detected) {
        auto type = d.find("type");
        if (type != d.end() && !have.count(type->second)) missing.insert(type->second);
      }
      if (!missing.empty()) targets.emplace_back(wsID, std::vector<std::string>(missing.begin(), missing.end()));
    }
  }
  bool gainedAny = false;
  for (const auto& [wsID, missing] : targets) {  // map order: sorted by workspace id
    // Sends every detected runtime, not just the missing ones; the merge then tells new ids from
    // known ones.
    auto resp = registerBuiltinRuntimesForWorkspace(ctx, wsID, detected);
    if (!resp) {
      logger_.Warn("register newly available runtimes failed; will retry",
                   {{"workspace_id", wsID}, {"providers", JoinStrings(missing, ",")}, {"error", resp.error()}});
      // Nothing is recorded for a failure: the workspace still lacks the provider, so the next
      // call picks it up again.
      continue;
    }
    appliedRegistration merged = mergeBuiltinRegisterResponse(wsID, *resp);
    if (!merged.newIDs.empty()) {
      gainedAny = true;
      logger_.Info("registered runtime for newly installed agent CLI",
                   {{"workspace_id", wsID}, {"providers", JoinStrings(missing, ",")}, {"runtime_ids", JoinStrings(merged.newIDs, ",")}});
    }
  }
  if (gainedAny) runtimeSet_.notify();
}

}  // namespace tavix::daemon
