/*
 * Builds the daemon out of its components and connects them to each other. The constructor runs
 * the build methods in a fixed order; each fills a dependency struct, creates its component from
 * it, and may install hooks in components built earlier. Links to components that come later are
 * closures over the daemon, which look the member up when they are called. New then adds the
 * notifier and the task runner from outside the constructor. The remaining methods give out the
 * control port and secret and start threads and loops on the daemon's clock and root context.
 */
#include "daemon/daemon.h"

#include <algorithm>

#include "agent/child_env.h"
#include "base/clock_wait.h"
#include "base/fs.h"
#include "base/strings.h"
#include "daemon/capabilities/atlas_activity.h"
#include "daemon/capabilities/atlas_snapshot.h"
#include "daemon/capabilities/capability_runs.h"
#include "daemon/capabilities/code_question.h"
#include "daemon/capabilities/curator.h"
#include "daemon/capabilities/gate.h"
#include "daemon/capabilities/meeting_executor.h"
#include "daemon/codewiki/sync.h"
#include "daemon/control/control_server.h"
#include "daemon/execenv/codex_home.h"
#include "daemon/goals/goals.h"
#include "daemon/localskills/local_skills.h"
#include "daemon/models/protocol_discovery.h"
#include "daemon/repocache/cache.h"
#include "daemon/runner/run_rules.h"
#include "daemon/state/login_shell.h"
#include "platform/notifier.h"

namespace tavix::daemon {

// Joins without spaces: the IDs "a" and "b" give "a,b".
std::string joinIDs(const std::vector<std::string>& ids) { return JoinStrings(ids, ","); }

// ---------------------------------------------------------------------------
// The repository cache behind the daemon's interface

namespace {

// Passes each call straight to the one Cache it owns. The rest of the daemon sees only the
// repoCacheBackend interface, which is what lets setRepoCache put another implementation in its
// place.
class cacheBackend final : public repoCacheBackend {
 public:
  cacheBackend(std::string root, Logger logger, repocache::CacheOptions options)
      : cache_(std::move(root), std::move(logger), std::move(options)) {}
  Error Sync(std::string_view workspaceID, const std::vector<repocache::RepoInfo>& repos) override {
    return cache_.Sync(workspaceID, repos);
  }
  std::string Lookup(std::string_view workspaceID, std::string_view url) const override {
    return cache_.Lookup(workspaceID, url);
  }
  Result<repocache::WorktreeResult> CreateWorktree(const repocache::WorktreeParams& params) override {
    return cache_.CreateWorktree(params);
  }
  Error WithRepoLock(const std::string& barePath, const std::function<Error()>& fn) override {
    return cache_.WithRepoLock(barePath, fn);
  }

 private:
  repocache::Cache cache_;
};

}  // namespace

std::shared_ptr<repoCacheBackend> NewRepoCacheBackend(std::string root, Logger logger,
                                                      repocache::CacheOptions options) {
  return std::make_shared<cacheBackend>(std::move(root), std::move(logger), std::move(options));
}

// The watched workspaces and the repository cache as the checkout route calls them.
// The cache is read at each call: tests set another one after New.
class daemonCheckoutWorkspaces final : public CheckoutWorkspaces {
 public:
  // Keeps a plain reference, so the daemon must outlive this object, which LocalRoutes holds
  // through a shared_ptr.
  explicit daemonCheckoutWorkspaces(Daemon& d) : d_(d) {}
  std::string taskRepoDefaultRef(const std::string& workspaceID, const std::string& taskID,
                                 const std::string& url) const override {
    return d_.workspaces_->taskRepoDefaultRef(workspaceID, taskID, url);
  }
  bool workspaceCoAuthoredByEnabled(const std::string& workspaceID) const override {
    return d_.workspaces_->workspaceCoAuthoredByEnabled(workspaceID);
  }
  Error ensureRepoReady(const Context& ctx, const std::string& workspaceID, const std::string& url) override {
    return d_.workspaces_->ensureRepoReady(ctx, workspaceID, url);
  }
  // The test to make before createWorktree, which uses the cache pointer without checking it. The
  // pointer stays null when the configuration has no workspaces root, unless setRepoCache supplies
  // a cache.
  bool hasRepoCache() const override { return d_.repoCache_ != nullptr; }
  std::string unmaskRepoURL(const std::string& workspaceID, const std::string& url) const override {
    return d_.workspaces_->unmaskRepoURL(workspaceID, url);
  }
  Result<repocache::WorktreeResult> createWorktree(const repocache::WorktreeParams& params) override {
    return d_.repoCache_->CreateWorktree(params);
  }

 private:
  Daemon& d_;
};

// ---------------------------------------------------------------------------
// Construction

Daemon::Daemon(std::optional<Logger> logger, Config cfg, DaemonDeps deps)
    : cfg_(std::move(cfg)),
      env_(std::move(deps.env)),
      clock_(deps.clock ? std::move(deps.clock) : SystemClock()),
      logger_(logger ? std::move(*logger) : DefaultLogger()),
      stateDir_(std::move(deps.stateDir)),
      changeToHome_(deps.changeToHome),
      timezone_(std::move(deps.timezone)),
      programs_(std::move(deps.programs)) {
  // Each step builds one component on those before it and connects it to them; none
  // starts a thread.
  buildStores();
  // The initializer list has already moved several members out of deps. The two builders that take
  // deps read only versionLimits, which is still whole, and the first must copy it rather than
  // move it because buildModelCatalog reads it again. The catalog comes before the workspaces
  // since they take its raw pointer.
  buildAgentCatalog(deps);
  buildWorkspaces();
  buildClaims();
  initialFeatureFlagsReady_ = std::make_shared<SignalChannel>(1);
  buildLocalRoutes();
  buildSelfUpdater();
  // Has to come before the model catalog, the document connectors and the local skills, which all
  // install their services in serverJobs_.
  buildServerJobs();
  buildHeartbeats();
  buildModelCatalog(deps);
  // Needs the claims, the local routes and the model catalog in place, because it copies their
  // pointers. The goals, capabilities, document connectors and local skills come after it because
  // they set hooks on the finished runner.
  buildTaskRunner();
  buildGoals();
  buildCapabilities();
  buildDocumentConnectors();
  buildShareRuntime();
  buildLocalSkills();
  buildGarbageCollector();
}

void Daemon::buildStores() {
  // Later builders copy this pointer into components and closures, so the fallback has to be
  // settled before any of them runs.
  if (!programs_) programs_ = machineAgentPrograms();
  const std::string& root = cfg_.WorkspacesRoot;
  if (!root.empty()) {
    auto store = trace::NewJSONLStore(JoinPath(root, ".traces"));
    if (store) {
      traceStore_ = *store;
    } else {
      // A trace store that cannot be opened is not fatal: traceStore_ stays empty, and the local
      // routes, the task runner and the garbage collector are handed that empty pointer.
      logger_.Warn("trace store disabled", {{"error", store.error()}});
    }
  }

  // The client comes before the outbox, which takes a copy of the pointer, and gets its version
  // and clock before any other component sees it.
  client_ = NewClient(cfg_.ServerBaseURL);
  client_->SetVersion(cfg_.CLIVersion);
  client_->SetClock(clock_);
  // The tasks' reports that the server has not taken yet, kept in the instance's state
  // directory across restarts (in memory only when there is none).
  const std::string stateDir = controlStateDir();
  OutboxSettings outbox{stateDir.empty() ? std::string() : JoinPath(stateDir, kTaskOutboxDir), client_, clock_, logger_};
  outbox.delivered = [this](const Context& ctx) { recoverDeferredOrphans(ctx); };
  outbox_ = std::make_shared<ReportOutbox>(std::move(outbox));

  // Without a workspaces root there is nowhere to keep bare clones.
  if (!root.empty()) {
    // repocache: checkouts of one repository within a short window share one fetch,
    // timed on the daemon's clock.
    repocache::CacheOptions cacheOpts;
    // Captures the clock itself and not the daemon, so the cache needs nothing else of the daemon
    // to tell the time, and an injected clock also governs how long a fetch is reused.
    cacheOpts.now = [clock = clock_] { return clock->Now(); };
    cacheOpts.fetchReuse = repocache::kFetchReuse;
    repoCache_ = NewRepoCacheBackend(JoinPath(root, ".repos"), logger_, std::move(cacheOpts));
  }
}

// A template because the dependency structs share these five field names; a struct that lacks one
// of them fails to compile. The services field points back at the daemon, so a component that gets
// it must not be used after the daemon is gone.
template <class Deps>
void Daemon::lendBasics(Deps& deps) {
  deps.env = env_;
  deps.clock = clock_;
  deps.client = client_;
  deps.logger = logger_;
  deps.services = this;
}

void Daemon::buildWorkspaces() {
  WorkspacesDeps workspaces;
  workspaces.cfg = cfg_;
  workspaces.client = client_;
  workspaces.clock = clock_;
  workspaces.logger = logger_;
  workspaces.timezone = timezone_;
  // Handed over as a function and not as a pointer, so a cache set later through setRepoCache is
  // the one the workspaces use.
  workspaces.repoCache = [this] { return repoCache_; };
  workspaces.services = this;
  workspaces.agents = agentCatalog_.get();
  // heartbeats_ and goals_ are still null at this point. The closures read them only when they
  // fire, so the workspaces must not call either hook before the constructor has finished.
  workspaces.runtimePruned = [this](const std::string& runtimeID) { heartbeats_->forgetWSHeartbeatAck(runtimeID); };
  workspaces.workspacesListed = [this](const Context& ctx) { goals_->reconcileGoalExecutors(ctx); };  // goals
  workspaces.recoverOrphans = [this](const Context& ctx, const std::vector<std::string>& runtimeIDs,
                                     const std::string& failure) {  // outbox
    recoverOrphansAfterKeptReports(ctx, runtimeIDs, failure);
  };
  workspaces_ = std::make_unique<Workspaces>(std::move(workspaces));
  // The catalog and the workspaces refer to each other. The catalog's pointer went into the
  // workspaces above, and this closes the circle once the workspaces exist.
  agentCatalog_->connectRuntimes(workspaces_.get());
}

void Daemon::buildClaims() {
  // One set of pins serves the claims, the task runner and the garbage collector. Giving one of
  // them a set of its own would hide the environment roots in use from the collector.
  envRootPins_ = std::make_shared<EnvRootPins>();
  leases_ = std::make_shared<PrepareLeaseRenewer>(client_, clock_, this);
  ClaimsDeps claims;
  lendBasics(claims);
  claims.cfg = cfg_;
  // Points at a member of the daemon, so the claims must not be used once the daemon is destroyed.
  claims.wsRPC = &wsRPC_;
  claims.runtimes = workspaces_.get();
  // taskRunner_ is built several steps later; the closure finds it through the daemon when a claim
  // waits.
  claims.waitStartupReports = [this](Duration bound) { return taskRunner_->waitStartupObservationReports(bound); };
  claims.pins = envRootPins_;
  claims.leases = leases_;
  claims.outbox = outbox_;
  claims_ = std::make_unique<Claims>(std::move(claims));
}

void Daemon::buildLocalRoutes() {
  LocalRoutesDeps routes;
  routes.env = env_;
  routes.profile = cfg_.Profile;
  routes.configPath = cfg_.ConfigPath;
  routes.clock = clock_;
  routes.logger = logger_;
  routes.traceStore = traceStore_;
  routes.workspaces = std::make_shared<daemonCheckoutWorkspaces>(*this);
  localRoutes_ = std::make_shared<LocalRoutes>(std::move(routes));

  // Previews: their state files and logs live in ".previews" below the workspaces root.
  if (!cfg_.WorkspacesRoot.empty()) {
    // Without a workspaces root previews_ stays null, so its users have to check it.
    PreviewManagerDeps previews;
    previews.dir = JoinPath(cfg_.WorkspacesRoot, ".previews");
    previews.daemonID = cfg_.DaemonID;
    previews.logger = logger_;
    previews.clock = clock_;
    previews_ = std::make_shared<PreviewManager>(std::move(previews));
  }
}

void Daemon::buildAgentCatalog(DaemonDeps& deps) {
  AgentCatalogDeps catalog;
  catalog.env = env_;
  catalog.clock = clock_;
  catalog.logger = logger_;
  catalog.agents = cfg_.Agents;
  catalog.deviceName = cfg_.DeviceName;
  catalog.profileCommandOverrides = cfg_.ProfileCommandOverrides;
  catalog.versionLimits = deps.versionLimits;
  catalog.programs = programs_;
  catalog.fetchRuntimeProfiles = [this](const Context& ctx, const std::string& workspaceID) {
    return client_->GetRuntimeProfiles(ctx, workspaceID);
  };
  agentCatalog_ = std::make_unique<AgentCatalog>(std::move(catalog));
}

void Daemon::buildSelfUpdater() {
  SelfUpdaterDeps updates;
  updates.cfg = cfg_;
  updates.clock = clock_;
  updates.client = client_;
  updates.logger = logger_;
  updates.env = env_;
  updates.claims = claims_.get();
  // cancelFunc_ is set by Run before any thread that could restart exists.
  updates.stopDaemon = [this] {
    if (cancelFunc_) cancelFunc_();
  };
  selfUpdater_ = std::make_unique<SelfUpdater>(std::move(updates));
}

void Daemon::buildServerJobs() {
  ServerJobsDeps jobs;
  lendBasics(jobs);
  jobs.runtimes = workspaces_.get();
  jobs.agents = agentCatalog_.get();
  jobs.handleUpdate = [this](const Context& ctx, const std::string& runtimeID,
                             const DaemonHeartbeatPendingUpdate& update) {
    selfUpdater_->handleUpdate(ctx, runtimeID, update);
  };
  serverJobs_ = std::make_unique<ServerJobs>(std::move(jobs));
}

void Daemon::buildHeartbeats() {
  HeartbeatsDeps beats;
  beats.heartbeatInterval = cfg_.HeartbeatInterval;
  beats.cliVersion = cfg_.CLIVersion;
  beats.serverBaseURL = cfg_.ServerBaseURL;
  beats.profile = cfg_.Profile;
  beats.configPath = cfg_.ConfigPath;
  lendBasics(beats);
  beats.runtimes = workspaces_.get();
  // Control passes from a heartbeat acknowledgement to ServerJobs here, and from there through the
  // handleUpdate hook to the self-updater, whose stopDaemon hook cancels the run.
  beats.startServerJobs = [this](const Context& ctx, const std::string& runtimeID,
                                 const DaemonHeartbeatAckPayload& ack) {
    serverJobs_->startServerJobs(ctx, runtimeID, ack);
  };
  heartbeats_ = std::make_unique<Heartbeats>(std::move(beats));
}

// Server job services: models
void Daemon::buildModelCatalog(const DaemonDeps& deps) {
  models::ModelCatalogDeps modelDeps;
  // Agent programs asked only for their models get no credentials of ours.
  modelDeps.childEnv = agent::mergeEnv(probeChildEnv(env_), {}, {});
  modelDeps.home = env_.Get("HOME");
  modelDeps.logger = logger_;
  modelDeps.versionLimits = deps.versionLimits;
  // Copies childEnv, so it must follow the assignment above and come before modelDeps is moved
  // into the catalog. Both discovery closures below carry their own copy of these options.
  models::ProtocolDiscoveryOptions discovery{modelDeps.childEnv, logger_, Duration::zero()};
  modelDeps.discoverACPModels = [discovery](const Context& ctx, const std::string& key, const std::string& path) {
    return models::discoverACPModels(ctx, key, path, discovery);
  };
  modelDeps.discoverCodexModels = [discovery](const Context& ctx, const std::string& path) {
    return models::discoverCodexModels(ctx, path, discovery);
  };
  modelCatalog_ = std::make_shared<models::ModelCatalog>(std::move(modelDeps));
  serverJobServices modelServices;
  // Turns the catalog's models into their wire form. An error is passed on whole, never as a
  // partial list.
  modelServices.listModels = [catalog = modelCatalog_](const Context& ctx, const std::string& provider,
                                                       const std::string& path) -> Result<std::vector<modelWire>> {
    Result<models::ModelList> found = catalog->ListModels(ctx, provider, path);
    if (!found) return Fail(found.error());
    std::vector<modelWire> out;
    for (const models::Model& m : *found) {
      modelWire w{m.ID, m.Label, m.Provider, m.Default, std::nullopt};
      // A model without thinking data leaves w.Thinking unset, which differs from thinking data
      // with no levels. With the levels "low" and "high" and the default "high", the wire value
      // lists both in that order and names "high" as the default.
      if (m.Thinking) {
        modelThinkingWire t{{}, m.Thinking->DefaultLevel};
        for (const models::ThinkingLevel& l : m.Thinking->SupportedLevels) {
          t.SupportedLevels.push_back({l.Value, l.Label, l.Description});
        }
        w.Thinking = std::move(t);
      }
      out.push_back(std::move(w));
    }
    return out;
  };
  modelServices.discoverExternalAgents =
      [catalog = modelCatalog_](const Context& ctx, const std::string& provider,
                                const std::string& path) -> Result<serverJobServices::listing<externalAgentWire>> {
    auto found = catalog->DiscoverExternalAgents(ctx, provider, path);
    if (!found) return Fail(found.error());
    serverJobServices::listing<externalAgentWire> out;
    // Copied beside the items, so an empty listing can still tell that nothing was found from a
    // provider that is not supported.
    out.supported = found->supported;
    for (const models::ExternalAgent& a : found->agents) out.items.push_back({a.ID, a.Name, a.AvatarURL, a.SourceSystem});
    return out;
  };
  // Sets just the two services filled above and leaves the others alone. The callback refers to
  // the local modelServices and moves out of it, so it must run once and before this method
  // returns.
  serverJobs_->updateServerJobServices([&](serverJobServices& s) {
    s.listModels = std::move(modelServices.listModels);
    s.discoverExternalAgents = std::move(modelServices.discoverExternalAgents);
  });
}

void Daemon::buildTaskRunner() {
  TaskRunnerDeps runner;
  lendBasics(runner);
  runner.cfg = cfg_;
  runner.traceStore = traceStore_;
  runner.localRoutes = localRoutes_;
  runner.agentTable = agentCatalog_.get();
  runner.repos = workspaces_.get();
  runner.pins = envRootPins_.get();
  runner.lease = leases_.get();
  runner.outbox = outbox_.get();
  // Captures the raw pointer as it is now: claims_ must already be built and must not be replaced
  // while the runner lives. The logger is tagged with the task's short ID at each call.
  runner.environmentPrepared = [claims = claims_.get(), logger = logger_](const Task& task, const std::string& root,
                                                                         bool localDirectory) {
    claims->recordEnvironment(task, root, localDirectory, logger.With("task", shortID(task.ID)));
  };
  runner.zcodeBridgeAvailable = [programs = programs_](const Env& env) {
    return programs->zcodeBridgeAvailable(env);
  };
  runner.validateThinkingLevel = [catalog = modelCatalog_](const Context& ctx, const std::string& provider,
                                                            const std::string& path, const std::string& model,
                                                            const std::string& level) {
    return catalog->ValidateThinkingLevel(ctx, provider, path, model, level);
  };  // models
  // Live input: the per-turn pollers of Codex issue runs and the receipt journal under
  // the workspaces root.
  liveInput_ = std::make_shared<LiveInput>(LiveInputDeps{cfg_.WorkspacesRoot, clock_, client_, logger_});
  // Holds the shared pointer, so the live input lasts as long as the runner's hook does.
  runner.startTaskInput = [live = liveInput_](const Context& ctx, const std::string& taskID,
                                              const std::string& threadID, const std::string& turnID,
                                              agent::LiveInputHandler handler) {
    return live->startTaskInput(ctx, taskID, threadID, turnID, std::move(handler));
  };  // live input
  taskRunner_ = std::make_unique<TaskRunner>(std::move(runner));
}

// Goals: the goal executor records and their recovery, and the bridges of the
// runner's goal runs; the claim loop settles a finished goal task through them.
void Daemon::buildGoals() {
  GoalsDeps goals;
  goals.client = client_;
  goals.clock = clock_;
  goals.workspacesRoot = cfg_.WorkspacesRoot;
  goals.profile = cfg_.Profile;
  goals.logger = logger_;
  goals_ = std::make_shared<const GoalExecutors>(std::move(goals));
  // Each builder that follows sets its own field of the hooks in the same way, so none may assign
  // the whole struct, or it would wipe out the hooks set before it.
  taskRunner_->updateTaskRunnerHooks([g = goals_](taskRunnerHooks& h) { h.goals = g; });
  claims_->setGoalSettlement(goals_);
}

// Capability tasks: the gate every claimed task passes before anything is prepared,
// the curator drafts an idle claim loop runs, and the code wiki's local copies (on
// every heartbeat answer and before a task's environment) and page uploads.
void Daemon::buildCapabilities() {
  atlasSnapshotDeps snapDeps;
  snapDeps.homeDir = env_.Get("HOME");
  snapDeps.recordsDir = JoinPath(cfg_.WorkspacesRoot, ".code-atlas-snapshots");
  snapDeps.env = env_.List();
  auto snapshots = std::make_shared<const AtlasSnapshots>(std::move(snapDeps));
  // Local snapshots a crash left behind: their worktrees leave the user's repository.
  if (int stale = snapshots->pruneStaleAtlasSnapshots(); stale > 0) {
    logger_.Info("code atlas: removed stale source snapshots", {{"count", static_cast<std::int64_t>(stale)}});
  }
  // Code-atlas runs report their live status through a throttled reporter.
  taskRunner_->setAtlasActivityReporterFactory(
      [clock = clock_](const Context& runCtx, activitySendFunc send) -> std::shared_ptr<atlasActivityReporter> {
        // Adapts the concrete reporter to the interface the runner knows, which has no start. The
        // reporter is therefore started with the run's context before it is handed over, and the
        // runner has only to call observe and stop.
        struct bound : atlasActivityReporter {
          explicit bound(std::unique_ptr<AtlasActivityReporter> r) : r_(std::move(r)) {}
          void observe(std::string_view kind) override { r_->observe(kind); }
          void stop() override { r_->stop(); }
          std::unique_ptr<AtlasActivityReporter> r_;
        };
        auto r = std::make_unique<AtlasActivityReporter>(clock, std::move(send));
        r->start(runCtx);
        return std::make_shared<bound>(std::move(r));
      });
  // Local paths never leave in the thinking text of a code-atlas run.
  taskRunner_->setThinkingScrubber([](const Context& ctx, const std::string& workDir, const std::string& text) {
    // Text of other runs goes through the same sanitizer, but with no atlas record. For a
    // code-atlas run the record carries nothing except the local source path, taken from the run's
    // context.
    if (!isCodeAtlasExecution(ctx)) return sanitizeCodeAtlasActivityText(nullptr, workDir, text);
    codeAtlasContextRecord atlas;
    atlas.capability.source.localPath = codeAtlasSourcePath(ctx);
    return sanitizeCodeAtlasActivityText(&atlas, workDir, text);
  });
  MeetingExecutorDeps meetingDeps;
  meetingDeps.serverBaseURL = cfg_.ServerBaseURL;
  // Captures copies of the configuration, logger and environment, so a later change to the
  // daemon's members does not reach the meeting tasks.
  meetingDeps.agentEnv = [cfg = cfg_, logger = logger_, env = env_](const Task& task, const std::string& provider,
                                                                    int slot) {
    return buildAgentEnv(task, provider, cfg, "", "", slot, nullptr, logger, agentEnvHost::From(env));
  };
  meetingDeps.startTask = [client = client_](const Context& ctx, const std::string& taskID) {
    return client->StartTask(ctx, taskID);
  };
  meetingDeps.clock = clock_;
  auto meetings = std::make_shared<const MeetingExecutor>(std::move(meetingDeps));
  auto capabilities = std::make_shared<const CapabilityRuns>(snapshots, meetings);
  taskRunner_->updateTaskRunnerHooks([capabilities](taskRunnerHooks& h) { h.capabilities = capabilities; });
  auto curator = std::make_shared<CuratorDrafts>(
      CuratorDraftDeps{client_, cfg_.CuratorChatAPIKey, cfg_.CuratorDraftTimeout, logger_, ""});
  // After this method returns the closure is what keeps the curator alive.
  claims_->setCuratorDraftHandler(
      [curator](const Context& ctx, const std::string& runtimeID, const CuratorDraftTask& job) {
        curator->handleCuratorDraft(ctx, runtimeID, job);
      });
  codewiki::CodeWikiSyncDeps wikiDeps;
  wikiDeps.source = codewiki::clientSnapshotSource(client_);
  wikiDeps.workspacesRoot = cfg_.WorkspacesRoot;
  wikiDeps.serverBaseURL = cfg_.ServerBaseURL;
  wikiDeps.logger = logger_;
  wikiDeps.predictRootDir = execenv::PredictRootDir;
  // One object serves all three callers: the runner's hook before a task's environment, the
  // uploader of the claims and the sync on heartbeat answers.
  auto wiki = std::make_shared<codewiki::CodeWikiSync>(std::move(wikiDeps));
  taskRunner_->updateTaskRunnerHooks([wiki](taskRunnerHooks& h) { h.codeWiki = wiki; });
  claims_->setCodeWikiUploader([wiki](const Context& ctx, const Task& task) { wiki->syncCodeWikiSnapshot(ctx, task); });
  heartbeats_->setCodeWikiSync(
      [wiki](const Context& ctx, const std::string& workspaceID) { wiki->syncWorkspaceCodeWiki(ctx, workspaceID); });
}

// Document connectors: the DingTalk and Feishu/Lark requests of heartbeat
// acknowledgements and their setup jobs, bound to the root context; the DingTalk
// program's place also goes on every agent's PATH. The pinned release table, with a
// packager's digests and download location, is read once here.
void Daemon::buildDocumentConnectors() {
  connectors::DocumentConnectorsDeps docs;
  lendBasics(docs);
  docs.report = [this](const Context& ctx, std::string_view kind, const std::string& runtimeID,
                       const std::string& requestID, const OrderedJson& result) {
    const bool dingtalk = kind == "dingtalk_docs";
    // The inner function makes a single attempt, with the context the retry helper passes for it.
    // It refers to the arguments of this call, so the retries have to end before the call returns.
    serverJobs_->reportRuntimeResultWithRetry(ctx, kind, runtimeID, requestID, [&](const Context& c) {
      return dingtalk ? client_->ReportDingtalkDocsResult(c, runtimeID, requestID, result)
                      : client_->ReportFeishuDocsResult(c, runtimeID, requestID, result);
    });
  };
  docs.releases = connectors::loadReleaseTable(env_, logger_);
  documents_ = std::make_shared<connectors::DocumentConnectors>(std::move(docs));
  serverJobs_->updateServerJobServices([docs = documents_](serverJobServices& s) {
    s.documents = [docs](const Context& ctx, std::string_view kind, const DaemonHeartbeatPendingDocs& req,
                         const Runtime& rt) {
      // A kind other than "dingtalk_docs" is handled as Feishu, here and in the report above. A
      // third kind would need a branch in both places.
      if (kind == "dingtalk_docs") {
        docs->handleDingtalkDocs(ctx, req, rt);
      } else {
        docs->handleFeishuDocs(ctx, req, rt);
      }
    };
  });
  // The hook is a function and not a stored string, so each use asks the connectors again and can
  // see a path that was not known at construction.
  taskRunner_->updateTaskRunnerHooks(
      [docs = documents_](taskRunnerHooks& h) { h.dwsPath = [docs] { return docs->cachedDwsPath(); }; });
}

// Server job services: local skills. The same inventory gives the task runner the
// runtime's MCP servers to merge under an agent's own.
void Daemon::buildLocalSkills() {
  auto localSkills = std::make_shared<const LocalSkills>(LocalSkillsDeps{env_});
  // The callback refers to a local variable and so must run at once; the hook below holds its own
  // shared pointer and can be called at any later time.
  serverJobs_->updateServerJobServices([&](serverJobServices& s) { localSkills->fillServerJobServices(s); });
  taskRunner_->updateTaskRunnerHooks([&](taskRunnerHooks& h) {
    h.mergeRuntimeAndAgentMcpConfig = [localSkills](const std::string& provider, const std::string& agentMcp) {
      return localSkills->mergeRuntimeAndAgentMcpConfig(provider, agentMcp);
    };
  });
}

// Garbage collection: the workspaces root under the pins of the running tasks and
// the repository cache's per-clone locks.
void Daemon::buildGarbageCollector() {
  gc::GarbageCollectorDeps collector;
  collector.settings = {.GCEnabled = cfg_.GCEnabled,
                        .GCInterval = cfg_.GCInterval,
                        .GCTTL = cfg_.GCTTL,
                        .GCOrphanTTL = cfg_.GCOrphanTTL,
                        .GCArtifactTTL = cfg_.GCArtifactTTL,
                        .GCArtifactPatterns = cfg_.GCArtifactPatterns,
                        .GCCodexSessionTTL = cfg_.GCCodexSessionTTL,
                        .GCTraceTTL = cfg_.GCTraceTTL,
                        .WorkspacesRoot = cfg_.WorkspacesRoot,
                        .Profile = cfg_.Profile};
  collector.clock = clock_;
  collector.logger = logger_;
  collector.client = client_;
  collector.traceStore = traceStore_;
  collector.pins = envRootPins_.get();
  // Reads the cache at each call. When there is none there are no clone locks either, and the work
  // runs directly.
  collector.withRepoLock = [this](const std::string& bare, const std::function<Error()>& fn) {
    return repoCache_ ? repoCache_->WithRepoLock(bare, fn) : fn();
  };
  // Bridges two signatures, so that neither the collector nor the Codex pruning has to know the
  // other's types.
  collector.pruneCodexSessionStores = [logger = logger_](const std::string& profile, Duration retention, SysTime now,
                                                         const std::function<gc::Reservation(const std::string&)>& reserve) {
    const execenv::CodexPruneResult pruned = execenv::PruneCodexSessionStores(
        profile, retention, now,
        [&reserve](const std::string& store) {
          // The two sides order the pair differently: a reservation of {release, true} becomes
          // {true, release}. The release function has to travel along even so, because the pruning
          // is what ends the reservation.
          auto [release, granted] = reserve(store);
          return std::pair<bool, std::function<void()>>{granted, std::move(release)};
        },
        logger);
    return std::pair<int, std::int64_t>{pruned.removed, pruned.bytesFreed};
  };
  gc_ = std::make_unique<gc::GarbageCollector>(std::move(collector));
}

Daemon::~Daemon() = default;

namespace {

// The system's desktop notifier behind the daemon's notifier interface.
class systemNotifier final : public Notifier {
 public:
  explicit systemNotifier(Env env) : notifier_(std::move(env)) {}
  Error Notify(const Context& ctx, const std::string& title, const std::string& body) override {
    return notifier_.Notify(ctx, title, body);
  }

 private:
  platform::platformNotifier notifier_;
};

}  // namespace

std::unique_ptr<Daemon> New(std::optional<Logger> logger, Config cfg, DaemonDeps deps) {
  // Copied first because deps is moved into the constructor on the next line, while the notifier
  // still needs the environment.
  Env env = deps.env;
  auto d = std::make_unique<Daemon>(std::move(logger), std::move(cfg), std::move(deps));
  d->claims().setNotifier(std::make_shared<systemNotifier>(std::move(env)));
  // Claimed tasks run through the task runner; a test may set a runner of its own.
  Daemon* self = d.get();
  // The runner holds a plain pointer to the daemon, which stays valid when the unique_ptr is moved
  // to the caller. The component is looked up at each task.
  d->claims().setTaskRunner(std::make_shared<taskRunnerFunc>(
      [self](const Context& ctx, const TaskPtr& task, const std::string& provider, int slot, const Logger& log) {
        return self->taskRunnerComponent().runTask(ctx, task, provider, slot, log);
      }));
  return d;
}

// The checkout route, the workspaces and the garbage collector all read repoCache_ when they need
// it, so nothing has to be connected again. The assignment takes no lock and therefore belongs
// before the threads start.
void Daemon::setRepoCache(std::shared_ptr<repoCacheBackend> cache) { repoCache_ = std::move(cache); }

int Daemon::ControlPort() const {
  std::lock_guard lk(controlMu_);
  return controlPort_;
}

std::string Daemon::ControlSecret() const {
  std::lock_guard lk(controlMu_);
  return controlSecret_;
}

// Reads port and secret under one lock, so an agent gets a matching pair, which separate calls of
// ControlPort and ControlSecret could not promise. With port 0 and an empty secret the map is
// empty.
std::map<std::string, std::string> Daemon::controlEnvForAgents() const {
  std::lock_guard lk(controlMu_);
  std::map<std::string, std::string> env;
  if (controlPort_ > 0) env["TAVIX_DAEMON_PORT"] = std::to_string(controlPort_);
  if (!controlSecret_.empty()) env[std::string(kDaemonControlSecretEnv)] = controlSecret_;
  return env;
}

// Unlike startLoop this passes no context: fn has to carry whatever it needs to notice a shutdown.
void Daemon::goAsync(std::string name, std::function<void()> fn) { async_.Start(std::move(name), std::move(fn)); }

void Daemon::startLoop(std::string name, std::function<void(const Context&)> loop) {
  // The loop keeps the context as it is at this moment, so rootCtx_ must be set before the first
  // loop starts.
  Context root = rootCtx_;
  loops_.Start(std::move(name), [root, loop = std::move(loop)] { loop(root); });
}

// Waits on the daemon's clock, so an injected clock decides when a loop wakes up.
Result<std::size_t> Daemon::loopWait(const Context& ctx, Duration d, std::initializer_list<SelectCase> cases) {
  return selectOnClock(*clock_, ctx, d, cases);
}

std::string Daemon::RestartBinary() const { return selfUpdater_->RestartBinary(); }

}  // namespace tavix::daemon
