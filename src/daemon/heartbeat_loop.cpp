// The per-runtime HTTP heartbeats, the bookkeeping of the WebSocket acknowledgements
// that make them unnecessary, and what an acknowledgement makes the daemon do.
#include <algorithm>
#include <map>
#include <random>

#include "base/strings.h"
#include "cli/config.h"
#include "daemon/daemon.h"
#include "daemon/execenv/feature_flags.h"
#include "daemon/serverlink/request_error.h"

namespace tavix::daemon {

namespace {

// Keeps each runtime known to the server alive and acts on what the server answers. heartbeatLoop
// follows the runtime set and keeps one thread per runtime, which runs runRuntimeHeartbeat until
// its context is cancelled. Each tick sends an HTTP heartbeat unless a WebSocket acknowledgement
// for that runtime is recent enough. The answer goes to handleHeartbeatActions, which applies
// flags and the update source and then has startServerJobs start the requested work. The
// acknowledgement times are shared between threads and read under wsHBMu_.
constexpr Duration kDefaultHeartbeatInterval = std::chrono::seconds(15);

Duration effectiveHeartbeatInterval(Duration configured) {
  return configured > Duration::zero() ? configured : kDefaultHeartbeatInterval;
}

// Spreads the first heartbeats of many runtimes over one interval.
Duration firstHeartbeatDelay(Duration interval) {
  // One generator per thread, so the runtime loops draw their delays without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The interval must be positive, or the bounds would be reversed; runRuntimeHeartbeat passes the
  // effective one. With 15 seconds the delay lies between zero and just under 15 seconds.
  std::uniform_int_distribution<Duration::rep> pick(0, interval.count() - 1);
  return Duration(pick(rng));
}

bool isHTTPSURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  return ToLower(std::string(url.substr(0, kScheme.size()))) == kScheme;
}

}  // namespace

// Two intervals, so one late or lost acknowledgement does not bring the HTTP heartbeats back: with
// the default of 15 seconds, an acknowledgement counts for 30.
Duration Daemon::wsHeartbeatFreshness() const { return 2 * effectiveHeartbeatInterval(cfg_.HeartbeatInterval); }

bool Daemon::wsHeartbeatRecentlyAcked(const std::string& runtimeID) const {
  std::optional<SysTime> last;
  {
    std::shared_lock lk(wsHBMu_);
    auto it = wsHBLastAck_.find(runtimeID);
    if (it != wsHBLastAck_.end()) last = it->second;
  }
  // The time was copied out, so the clock is read without the lock. A runtime with no entry is not
  // acked, nor is one whose acknowledgement is exactly as old as the freshness limit.
  return last && clock_->Now() - *last < wsHeartbeatFreshness();
}

void Daemon::heartbeatLoop(const Context& ctx) {
  // Subscribed before the first reconcile, so that a runtime added between the two still causes
  // another pass.
  auto [changed, unsubscribe] = runtimeSet().Subscribe();
  // Touched only on this thread; the runtime loops are joined when `threads` goes.
  std::map<std::string, CancelFunc> loops;
  OwnedThreads threads;
  auto reconcile = [&] {
    const std::vector<std::string> ids = allRuntimeIDs();
    for (auto it = loops.begin(); it != loops.end();) {
      if (std::find(ids.begin(), ids.end(), it->first) == ids.end()) {
        // Only asks the loop to end, without waiting for it here. With the entry erased, a runtime
        // that comes back gets a new loop.
        it->second();
        it = loops.erase(it);
      } else {
        ++it;
      }
    }
    for (const std::string& id : ids) {
      if (loops.count(id)) continue;
      auto [child, cancel] = WithCancel(ctx);
      loops.emplace(id, cancel);
      threads.Start("heartbeat " + id, [this, child = child, id] { runRuntimeHeartbeat(child, id); });
    }
  };
  reconcile();
  while (Select(ctx, {changed->Case()})) reconcile();
  // Cancelled before the join, because a runtime loop returns only when its sleep is cut short by
  // its context.
  for (auto& [id, cancel] : loops) cancel();
  threads.JoinWithin(std::chrono::seconds(5));
  unsubscribe();
}

void Daemon::runRuntimeHeartbeat(const Context& ctx, const std::string& runtimeID) {
  const Duration interval = effectiveHeartbeatInterval(cfg_.HeartbeatInterval);
  if (Duration first = firstHeartbeatDelay(interval); first > Duration::zero()) {
    if (clock_->Sleep(ctx, first)) return;
  }
  SysTime lastTick = clock_->Now();
  // The first tick has no earlier failure to follow, so it only sets the count to 0 or 1 and
  // leaves the connections alone.
  int failures = runHeartbeatTick(ctx, runtimeID) ? 1 : 0;
  while (true) {
    // A ticker: ticks missed while a tick ran long are not made up.
    SysTime next = lastTick + interval;
    // With an interval of 15 seconds and a tick that began at 0 and took 40, `next` moves from 15
    // over 30 to 45, and the loop sleeps 5 seconds.
    const SysTime now = clock_->Now();
    while (next <= now) next += interval;
    if (clock_->Sleep(ctx, next - now)) return;
    // Taken before the tick, so that the time a heartbeat takes is not added to the period.
    lastTick = clock_->Now();
    if (runHeartbeatTick(ctx, runtimeID)) {
      // Once per run of failures, on the second: the next attempt opens a fresh
      // connection instead of reusing one that may be dead.
      if (failures == 1) client_->CloseIdleConnections();
      ++failures;
    } else {
      // Also reached after a skipped tick or a failure that is not transient, so only transient
      // failures in direct succession add up.
      failures = 0;
    }
  }
}

// Returns true only for a transient failure, the one result that runRuntimeHeartbeat counts.
bool Daemon::runHeartbeatTick(const Context& ctx, const std::string& runtimeID) {
  if (wsHeartbeatRecentlyAcked(runtimeID)) {
    logger_.Debug("heartbeat: skipping HTTP tick, WS recently acked", {{"runtime_id", runtimeID}});
    return false;
  }
  logger_.Debug("heartbeat: HTTP tick", {{"runtime_id", runtimeID}});
  auto ack = client_->SendHeartbeat(ctx, runtimeID);
  if (!ack) {
    // An error after cancellation comes with the shutdown and is neither logged nor counted.
    if (ctx.Done()) return false;
    if (isRuntimeNotFoundError(ack.error())) {
      // Handed off so that this thread does not wait for it; the id is captured by value because
      // the job can outlive the tick.
      goAsync("runtime gone " + runtimeID, [this, runtimeID] { handleRuntimeGone(runtimeID); });
      return false;
    }
    logger_.Warn("heartbeat failed", {{"runtime_id", runtimeID}, {"error", ack.error()}});
    return isTransientError(ack.error());
  }
  // The server can also report a missing runtime in a successful answer; the rest of that answer
  // is then ignored.
  if (ack->RuntimeGone) {
    goAsync("runtime gone " + runtimeID, [this, runtimeID] { handleRuntimeGone(runtimeID); });
    return false;
  }
  handleHeartbeatActions(ctx, runtimeID, &*ack);
  return false;
}

void Daemon::handleHeartbeatActions(const Context& ctx, const std::string& runtimeID,
                                    const DaemonHeartbeatAckPayload* ack) {
  // Before anything else and even without a record: the wiki sync must not depend on
  // what the server sent, and it outlives the heartbeat that started it.
  if (codeWikiSync_) {
    if (std::string workspaceID = workspaceIDForRuntime(runtimeID); !workspaceID.empty()) {
      goAsync("code wiki sync " + workspaceID,
              [sync = codeWikiSync_, workspaceID] { sync(Context::Background(), workspaceID); });
    }
  }
  if (!ack) return;
  const bool applied = execenv::ApplyFeatureFlagSnapshot(ack->FeatureFlags ? &*ack->FeatureFlags : nullptr);
  // Done for every acknowledgement, also one that carries no snapshot or whose snapshot was not
  // applied.
  markInitialFeatureFlagsReady();
  if (applied && ack->FeatureFlags) {
    logger_.Debug("heartbeat: feature flags snapshot applied",
                  {{"runtime_id", runtimeID},
                   {"version", static_cast<std::int64_t>(ack->FeatureFlags->Version)},
                   {"flags", static_cast<std::int64_t>(ack->FeatureFlags->Flags.size())}});
  }
  if (!ack->UpdateManifestURL.empty()) {
    // A failure here is only logged, so the jobs in the same acknowledgement still start.
    if (Error err = updateCLIConfig(ack->UpdateManifestURL)) {
      logger_.Warn("heartbeat: failed to update CLI config", {{"runtime_id", runtimeID}, {"error", err}});
    }
  }
  if (!ack->LatestCLIVersion.empty()) {
    logger_.Debug("heartbeat: server latest CLI version", {{"runtime_id", runtimeID},
                                                             {"latest_cli_version", ack->LatestCLIVersion},
                                                             {"current_cli_version", cfg_.CLIVersion}});
  }
  // This test decides only about the debug line; startServerJobs is called either way and checks
  // each request itself.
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
  startServerJobs(ctx, runtimeID, *ack);
}

void Daemon::startServerJobs(const Context& ctx, const std::string& runtimeID, const DaemonHeartbeatAckPayload& ack) {
  if (ack.PendingShareConfig) {
    logger_.Debug("heartbeat: share configuration refresh requested; this build shares no runtimes",
                  {{"runtime_id", runtimeID}});
  }
  // The update needs no runtime record, so it starts even if the runtime has left the index. Like
  // the other jobs it captures copies, since the acknowledgement is gone once the tick returns.
  if (const auto& update = ack.PendingUpdate) {
    startServerJob(ctx, "update", runtimeID, update->ID,
                   [this, runtimeID, update = *update](const Context& c) { handleUpdate(c, runtimeID, update); });
  }
  // Every other job needs the runtime's record, looked up for each job: a runtime that
  // left the index meanwhile gets none of them.
  auto start = [&](const char* kind, const std::string& requestID,
                   std::function<void(const Context&, const Runtime&)> job) {
    std::optional<Runtime> rt = findRuntime(runtimeID);
    if (!rt) return;
    startServerJob(ctx, kind, runtimeID, requestID,
                   [rt = *rt, job = std::move(job)](const Context& c) { job(c, rt); });
  };
  if (const auto& j = ack.PendingModelList) {
    start("model_list", j->ID, [this, id = j->ID](const Context& c, const Runtime& rt) { handleModelList(c, id, rt); });
  }
  if (const auto& j = ack.PendingExternalAgentDiscovery) {
    start("external_agent_discovery", j->ID,
          [this, id = j->ID](const Context& c, const Runtime& rt) { handleExternalAgentDiscovery(c, id, rt); });
  }
  if (const auto& j = ack.PendingDependencyInstall) {
    start("dependency_install", j->ID, [this, id = j->ID, dep = j->Dependency](const Context& c, const Runtime& rt) {
      handleDependencyInstall(c, id, dep, rt);
    });
  }
  if (const auto& j = ack.PendingLocalSkills) {
    start("local_skill_list", j->ID,
          [this, id = j->ID](const Context& c, const Runtime& rt) { handleLocalSkillList(c, id, rt); });
  }
  if (const auto& j = ack.PendingDingtalkDocs) {
    start("dingtalk_docs", j->ID,
          [this, docs = DaemonHeartbeatPendingDocs(*j)](const Context& c, const Runtime& rt) {
            handleDocsRequest(c, "dingtalk_docs", docs.ID, docs, rt);
          });
  }
  if (const auto& j = ack.PendingFeishuDocs) {
    start("feishu_docs", j->ID,
          [this, docs = DaemonHeartbeatPendingDocs(*j)](const Context& c, const Runtime& rt) {
            handleDocsRequest(c, "feishu_docs", docs.ID, docs, rt);
          });
  }
  std::vector<DaemonHeartbeatPendingLocalSkillImport> imports = ack.PendingLocalSkillImports;
  // The single field counts only when the list is empty: a list of two plus a single import starts
  // two jobs, not three.
  if (imports.empty() && ack.PendingLocalSkillImport) imports.push_back(*ack.PendingLocalSkillImport);
  for (const DaemonHeartbeatPendingLocalSkillImport& j : imports) {
    start("local_skill_import", j.ID, [this, id = j.ID, key = j.SkillKey](const Context& c, const Runtime& rt) {
      handleLocalSkillImport(c, id, key, rt);
    });
  }
}

// Written without a lock while handleHeartbeatActions reads it on the heartbeat threads, so it has
// to be set before they start. An empty function turns the sync off.
void Daemon::setCodeWikiSync(codeWikiSyncFunc fn) { codeWikiSync_ = std::move(fn); }

// A refused or overridden URL is not an error and leaves the configuration as it was; only a
// failed load or save is returned.
Error Daemon::updateCLIConfig(const std::string& manifestURL) {
  if (manifestURL.empty()) return {};
  // A value of nothing but blanks counts as unset.
  if (std::string envURL = TrimSpace(env_.Get("TAVIX_UPDATE_MANIFEST_URL")); !envURL.empty()) {
    logger_.Debug("heartbeat: TAVIX_UPDATE_MANIFEST_URL set, skipping update source sync",
                  {{"env_url", envURL}, {"server_url", manifestURL}});
    return {};
  }
  // Updates are fetched over https only, so a plain-text source is never stored.
  if (!isHTTPSURL(manifestURL)) {
    logger_.Warn("heartbeat: refusing update manifest URL that is not https", {{"url", manifestURL}});
    return {};
  }
  if (!isOfficialCloudServer(cfg_.ServerBaseURL) && isOfficialManifestURL(manifestURL)) {
    logger_.Warn("heartbeat: refusing official update manifest URL from non-official server",
                 {{"server_base_url", cfg_.ServerBaseURL}, {"url", manifestURL}});
    return {};
  }
  auto loaded = cli::LoadCLIConfigForInstance(env_, cfg_.Profile, cfg_.ConfigPath);
  if (!loaded) return Wrap(loaded.error(), "load CLI config");
  // The usual case, as the server may repeat the same URL in each heartbeat: it ends here without
  // an update of the file.
  if (loaded->UpdateManifestURL == manifestURL) return {};
  // The change is made under the configuration's lock on the file as it is then, so a
  // command that wrote the file since the load above (a new login, say) keeps its change.
  auto saved = cli::UpdateCLIConfigForInstance(env_, cfg_.Profile, cfg_.ConfigPath, [&](cli::CLIConfig& conf) {
    // Checked again because another runtime's heartbeat or a command may have stored the same URL
    // since the load.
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
