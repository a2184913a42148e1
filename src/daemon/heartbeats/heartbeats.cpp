// The per-runtime HTTP heartbeats, the bookkeeping of the WebSocket acknowledgements
// that make them unnecessary, and what an acknowledgement makes the daemon do.
#include "daemon/heartbeats/heartbeats.h"

#include <algorithm>
#include <map>

#include "base/fast_random.h"
#include "base/owned_threads.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "daemon/execenv/feature_flags.h"
#include "daemon/serverlink/request_error.h"
#include "daemon/state/config.h"

namespace tavix::daemon {

namespace {

constexpr Duration kDefaultHeartbeatInterval = std::chrono::seconds(15);

Duration effectiveHeartbeatInterval(Duration configured) {
  return configured > Duration::zero() ? configured : kDefaultHeartbeatInterval;
}

// Spreads the first heartbeats of many runtimes over one interval.
Duration firstHeartbeatDelay(Duration interval) {
  return Duration(FastRandomIn(0, interval.count() - 1));
}

bool isHTTPSURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  return ToLower(std::string(url.substr(0, kScheme.size()))) == kScheme;
}

}  // namespace

Heartbeats::Heartbeats(HeartbeatsDeps deps) : deps_(std::move(deps)), logger_(deps_.logger) {}

void Heartbeats::recordWSHeartbeatAck(const std::string& runtimeID) {
  const SteadyTime now = deps_.clock->Steady();
  std::unique_lock lk(wsHBMu_);
  wsHBLastAck_[runtimeID] = now;
}

void Heartbeats::clearWSHeartbeatAcks() {
  std::unique_lock lk(wsHBMu_);
  wsHBLastAck_.clear();
}

void Heartbeats::forgetWSHeartbeatAck(const std::string& runtimeID) {
  std::unique_lock lk(wsHBMu_);
  wsHBLastAck_.erase(runtimeID);
}

Duration Heartbeats::wsHeartbeatFreshness() const {
  return 2 * effectiveHeartbeatInterval(deps_.heartbeatInterval);
}

bool Heartbeats::wsHeartbeatRecentlyAcked(const std::string& runtimeID) const {
  std::optional<SteadyTime> last;
  {
    std::shared_lock lk(wsHBMu_);
    auto it = wsHBLastAck_.find(runtimeID);
    if (it != wsHBLastAck_.end()) last = it->second;
  }
  return last && deps_.clock->Steady() - *last < wsHeartbeatFreshness();
}

namespace {

// The next tick of a ticker that last ticked at `lastTick`: ticks missed while a tick
// ran long are not made up.
SteadyTime nextTick(SteadyTime lastTick, Duration interval, SteadyTime now) {
  SteadyTime next = lastTick + interval;
  while (next <= now) next += interval;
  return next;
}

}  // namespace

void Heartbeats::noteTickOutcome(bool transientFailure, int& failures) {
  if (!transientFailure) {
    failures = 0;
    return;
  }
  // Once per run of failures, on the second: the next attempt opens a fresh
  // connection instead of reusing one that may be dead.
  if (failures == 1) deps_.client->CloseIdleConnections();
  ++failures;
}

void Heartbeats::heartbeatLoop(const Context& ctx) {
  if (deps_.heartbeatInterval <= Duration::zero()) {
    // The socket's heartbeats and the acknowledgements' freshness follow the same one.
    logger_.Warn("heartbeat: interval not positive; using the default",
                 {{"interval", deps_.heartbeatInterval}, {"default", kDefaultHeartbeatInterval}});
  }
  auto [changed, unsubscribe] = deps_.runtimes->subscribeRuntimeSet();
  auto reconcile = [&] {
    const std::vector<std::string> ids = deps_.runtimes->allRuntimeIDs();
    std::lock_guard lk(schedMu_);
    for (auto it = schedule_.begin(); it != schedule_.end();) {
      it = std::find(ids.begin(), ids.end(), it->first) == ids.end() ? schedule_.erase(it) : std::next(it);
    }
    const Duration interval = effectiveHeartbeatInterval(deps_.heartbeatInterval);
    const SteadyTime now = deps_.clock->Steady();
    for (const std::string& id : ids) {
      if (schedule_.count(id)) continue;
      // Spread over one interval, so that many runtimes do not beat at once.
      schedule_.emplace(id, RuntimeBeat{now + firstHeartbeatDelay(interval), {}, 0, true});
    }
    // The scheduler's wait was for the earliest runtime of the set it saw last.
    if (wakeScheduler_) wakeScheduler_();
  };
  reconcile();
  {
    // The ticks of every runtime run on this one thread; it ends with the loop.
    OwnedThreads scheduler;
    scheduler.Start("heartbeats", [this, ctx] { runSchedule(ctx); });
    while (Select(ctx, {changed->Case()})) reconcile();
  }
  {
    std::lock_guard lk(schedMu_);
    schedule_.clear();
  }
  unsubscribe();
}

void Heartbeats::runSchedule(const Context& ctx) {
  const Duration interval = effectiveHeartbeatInterval(deps_.heartbeatInterval);
  while (!ctx.Done()) {
    std::string id;
    SteadyTime due{};
    auto [wait, cancelWait] = WithCancel(ctx);
    {
      std::lock_guard lk(schedMu_);
      for (const auto& [runtimeID, beat] : schedule_) {
        if (id.empty() || beat.due < due) {
          id = runtimeID;
          due = beat.due;
        }
      }
      wakeScheduler_ = cancelWait;
    }
    const SteadyTime now = deps_.clock->Steady();
    if (id.empty()) {
      // No runtime yet: wait for the set to change (or the loop to end).
      wait.Wait();
    } else if (due > now) {
      (void)deps_.clock->Sleep(wait, std::chrono::duration_cast<Duration>(due - now));
    }
    {
      std::lock_guard lk(schedMu_);
      wakeScheduler_ = nullptr;
    }
    cancelWait();
    if (ctx.Done()) break;
    if (id.empty() || deps_.clock->Steady() < due) continue;  // woken early: look again
    {
      // The runtime may have left the set while this thread waited.
      std::lock_guard lk(schedMu_);
      auto it = schedule_.find(id);
      if (it == schedule_.end() || it->second.due != due) continue;
      it->second.lastTick = deps_.clock->Steady();
    }
    const bool transient = runHeartbeatTick(ctx, id);
    std::lock_guard lk(schedMu_);
    auto it = schedule_.find(id);
    if (it == schedule_.end()) continue;
    RuntimeBeat& beat = it->second;
    if (beat.first) {
      beat.first = false;
      beat.failures = transient ? 1 : 0;
    } else {
      noteTickOutcome(transient, beat.failures);
    }
    beat.due = nextTick(beat.lastTick, interval, deps_.clock->Steady());
  }
  std::lock_guard lk(schedMu_);
  wakeScheduler_ = nullptr;
}

void Heartbeats::runRuntimeHeartbeat(const Context& ctx, const std::string& runtimeID) {
  const Duration interval = effectiveHeartbeatInterval(deps_.heartbeatInterval);
  if (Duration first = firstHeartbeatDelay(interval); first > Duration::zero()) {
    if (deps_.clock->Sleep(ctx, first)) return;
  }
  SteadyTime lastTick = deps_.clock->Steady();
  int failures = runHeartbeatTick(ctx, runtimeID) ? 1 : 0;
  while (true) {
    const SteadyTime now = deps_.clock->Steady();
    if (deps_.clock->Sleep(ctx, std::chrono::duration_cast<Duration>(nextTick(lastTick, interval, now) - now))) return;
    lastTick = deps_.clock->Steady();
    noteTickOutcome(runHeartbeatTick(ctx, runtimeID), failures);
  }
}

bool Heartbeats::runHeartbeatTick(const Context& ctx, const std::string& runtimeID) {
  if (wsHeartbeatRecentlyAcked(runtimeID)) {
    logger_.Debug("heartbeat: skipping HTTP tick, WS recently acked", {{"runtime_id", runtimeID}});
    return false;
  }
  logger_.Debug("heartbeat: HTTP tick", {{"runtime_id", runtimeID}});
  auto ack = deps_.client->SendHeartbeat(ctx, runtimeID);
  if (!ack) {
    if (ctx.Done()) return false;
    if (isRuntimeNotFoundError(ack.error())) {
      deps_.services->goAsync("runtime gone " + runtimeID, [runtimes = deps_.runtimes, runtimeID] { runtimes->handleRuntimeGone(runtimeID); });
      return false;
    }
    logger_.Warn("heartbeat failed", {{"runtime_id", runtimeID}, {"error", ack.error()}});
    return isTransientError(ack.error());
  }
  if (ack->RuntimeGone) {
    deps_.services->goAsync("runtime gone " + runtimeID, [runtimes = deps_.runtimes, runtimeID] { runtimes->handleRuntimeGone(runtimeID); });
    return false;
  }
  handleHeartbeatActions(ctx, runtimeID, &*ack);
  return false;
}

void Heartbeats::handleHeartbeatActions(const Context& ctx, const std::string& runtimeID,
                                    const DaemonHeartbeatAckPayload* ack) {
  // Before anything else and even without a record: the wiki sync must not depend on
  // what the server sent, and it outlives the heartbeat that started it.
  if (codeWikiSync_) {
    if (std::string workspaceID = deps_.runtimes->workspaceIDForRuntime(runtimeID); !workspaceID.empty()) {
      startCodeWikiSync(workspaceID);
    }
  }
  if (!ack) return;
  const bool applied = execenv::ApplyFeatureFlagSnapshot(ack->FeatureFlags ? &*ack->FeatureFlags : nullptr);
  deps_.services->featureFlagsApplied();
  if (applied && ack->FeatureFlags) {
    logger_.Debug("heartbeat: feature flags snapshot applied",
                  {{"runtime_id", runtimeID},
                   {"version", static_cast<std::int64_t>(ack->FeatureFlags->Version)},
                   {"flags", static_cast<std::int64_t>(ack->FeatureFlags->Flags.size())}});
  }
  if (!ack->UpdateManifestURL.empty()) {
    if (Error err = updateCLIConfig(ack->UpdateManifestURL)) {
      logger_.Warn("heartbeat: failed to update CLI config", {{"runtime_id", runtimeID}, {"error", err}});
    }
  }
  if (!ack->LatestCLIVersion.empty()) {
    logger_.Debug("heartbeat: server latest CLI version", {{"runtime_id", runtimeID},
                                                             {"latest_cli_version", ack->LatestCLIVersion},
                                                             {"current_cli_version", deps_.cliVersion}});
  }
  if (ack->PendingUpdate || ack->PendingModelList || ack->PendingLocalSkills || ack->PendingLocalSkillImport ||
      !ack->PendingLocalSkillImports.empty() || ack->PendingExternalAgentDiscovery || ack->PendingDingtalkDocs ||
      ack->PendingFeishuDocs) {
    logger_.Debug("heartbeat: pending actions",
                  {{"runtime_id", runtimeID},
                   {"update", ack->PendingUpdate.has_value()},
                   {"model_list", ack->PendingModelList.has_value()},
                   {"local_skills", ack->PendingLocalSkills.has_value()},
                   {"local_skill_import", ack->PendingLocalSkillImport || !ack->PendingLocalSkillImports.empty()},
                   {"external_agent_discovery", ack->PendingExternalAgentDiscovery.has_value()},
                   {"dingtalk_docs", ack->PendingDingtalkDocs.has_value()},
                   {"feishu_docs", ack->PendingFeishuDocs.has_value()}});
  }
  deps_.startServerJobs(ctx, runtimeID, *ack);
}

void Heartbeats::setCodeWikiSync(codeWikiSyncFunc fn) { codeWikiSync_ = std::move(fn); }

void Heartbeats::startCodeWikiSync(const std::string& workspaceID) {
  {
    std::lock_guard lock(wikiSyncs_->mu);
    // One sync per workspace at a time: a large snapshot still downloading or being
    // written is not fetched again by every heartbeat meanwhile.
    if (!wikiSyncs_->running.insert(workspaceID).second) {
      logger_.Debug("heartbeat: code wiki sync still running; skipped", {{"workspace", workspaceID}});
      return;
    }
  }
  const Context ctx = deps_.services ? deps_.services->rootContext() : Context::Background();
  deps_.services->goAsync("code wiki sync " + workspaceID, [sync = codeWikiSync_, ctx, workspaceID, syncs = wikiSyncs_] {
    sync(ctx, workspaceID);
    std::lock_guard lock(syncs->mu);
    syncs->running.erase(workspaceID);
  });
}

Error Heartbeats::updateCLIConfig(const std::string& manifestURL) {
  if (manifestURL.empty()) return {};
  if (std::string envURL = TrimSpace(deps_.env.Get("TAVIX_UPDATE_MANIFEST_URL")); !envURL.empty()) {
    logger_.Debug("heartbeat: TAVIX_UPDATE_MANIFEST_URL set, skipping update source sync",
                  {{"env_url", envURL}, {"server_url", manifestURL}});
    return {};
  }
  // Updates are fetched over https only, so a plain-text source is never stored.
  if (!isHTTPSURL(manifestURL)) {
    logger_.Warn("heartbeat: refusing update manifest URL that is not https", {{"url", manifestURL}});
    return {};
  }
  if (!isOfficialCloudServer(deps_.serverBaseURL) && isOfficialManifestURL(manifestURL)) {
    logger_.Warn("heartbeat: refusing official update manifest URL from non-official server",
                 {{"server_base_url", deps_.serverBaseURL}, {"url", manifestURL}});
    return {};
  }
  auto loaded = cli::LoadCLIConfigForInstance(deps_.env, deps_.profile, deps_.configPath);
  if (!loaded) return Wrap(loaded.error(), "load CLI config");
  if (loaded->UpdateManifestURL == manifestURL) return {};
  // The change is made under the configuration's lock on the file as it is then, so a
  // command that wrote the file since the load above (a new login, say) keeps its change.
  auto saved = cli::UpdateCLIConfigForInstance(deps_.env, deps_.profile, deps_.configPath, [&](cli::CLIConfig& conf) {
    if (conf.UpdateManifestURL == manifestURL) return cli::ErrCLIConfigUnchanged;
    logger_.Info("CLI config update_manifest_url updated from heartbeat",
                 {{"old", conf.UpdateManifestURL}, {"new", manifestURL}});
    conf.UpdateManifestURL = manifestURL;
    return Error();
  });
  if (!saved) return Wrap(saved.error(), "save CLI config");
  return {};
}

}  // namespace tavix::daemon
