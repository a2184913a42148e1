// The task runner's first half: from a claimed task to everything its agent launch
// needs. Each resource the run takes is released by a cleanup registered the moment
// it was taken; the cleanups run last first on every way out.
#include <filesystem>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "agent/kinds.h"
#include "agent/source_identity.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "daemon/control/control_routes.h"
#include "daemon/runner/task_runner.h"
#include "daemon/execenv/instruction_file.h"
#include "daemon/execenv/local_directory.h"
#include "daemon/execenv/sidecar.h"
#include "daemon/goals/goals.h"
#include "daemon/prompts/prompt.h"
#include "daemon/prompts/prompt_context.h"
#include "daemon/runner/agent_env.h"
#include "daemon/runner/reuse_gates.h"
#include "daemon/runner/run_rules.h"
#include "protocol/channel_context_marker.h"
#include "protocol/task_settings.h"

namespace tavix::daemon {
namespace {

constexpr std::string_view kRefinementContract = "code-atlas-refinement-v1";
constexpr std::string_view kMeetingMinutesKey = "meeting-minutes";

// The context decoded as an object of raw values; anything else is an empty object.
Json contextObject(const Task& task) {
  std::optional<Json> ctx = taskContextObject(task);
  return ctx && ctx->is_object() ? *ctx : Json::object();
}

std::string capabilityKey(const Json& ctx) {
  auto it = ctx.find("capability");
  if (it == ctx.end() || !it->is_object()) return "";
  auto key = it->find("key");
  return key != it->end() && key->is_string() ? key->get<std::string>() : "";
}

TaskResult blockedResult(std::string_view comment, std::string reason) {
  TaskResult r;
  r.Status = "blocked";
  r.Comment = std::string(comment);
  r.FailureReason = std::move(reason);
  r.SessionContinuityState = "blocked";
  return r;
}

std::vector<execenv::ProjectResourceForEnv> resourcesOf(const Task& task) {
  std::vector<execenv::ProjectResourceForEnv> out;
  for (const ProjectResourceData& r : task.ProjectResources) out.push_back({r.ID, r.ResourceType, r.ResourceRef, r.Label});
  return out;
}

// What a runtime-owned agent keeps: who it is, what it may not inherit, and billing.
void stripRuntimeOwnedAgent(Task& task) {
  AgentData& a = *task.Agent;
  a.Instructions.clear();
  a.Skills.clear();
  a.SkillRefs.clear();
  a.CustomEnv.clear();
  a.CustomArgs.clear();
  a.MCPConfig.clear();
  a.Model.clear();
  a.ThinkingLevel.clear();
  a.ServiceTier.clear();
  a.RuntimeConfig.clear();
  task.ConnectedApps.clear();
}

// Runs `make` into `promise`: its value, or what it threw for the waiting side to rethrow.
template <class T, class Make>
void fulfil(std::promise<T>& promise, const Make& make) {
  try {
    promise.set_value(make());
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

}  // namespace

TaskRunner::TaskRunner(TaskRunnerDeps deps)
    : deps_(std::move(deps)),
      cfg_(deps_.cfg),
      clock_(deps_.clock),
      logger_(deps_.logger),
      client_(deps_.client),
      backendFactory_([](const std::string& kind, agent::Config c) { return agent::New(kind, std::move(c)); }),
      skillBundles_(deps_.cfg.WorkspacesRoot, [client = deps_.client](const Context& ctx, const std::string& runtimeID,
                                                                      const std::string& taskID,
                                                                      const SkillRefData& ref) {
        return client->ResolveSkillBundle(ctx, runtimeID, taskID, ref);
      }) {}

void TaskRunner::setTaskRunnerHooks(taskRunnerHooks hooks) { runnerHooks_ = defaultTaskRunnerHooks(std::move(hooks)); }
void TaskRunner::updateTaskRunnerHooks(const std::function<void(taskRunnerHooks&)>& edit) {
  taskRunnerHooks hooks = runnerHooks_;
  edit(hooks);
  runnerHooks_ = defaultTaskRunnerHooks(std::move(hooks));
}
void TaskRunner::setBackendFactory(BackendFactory factory) { backendFactory_ = std::move(factory); }

// One run of the first half: the task, what the steps resolved and what they took.
// Each step either goes on (it returns nothing) or ends the run with what it returns.
// `prepared` is declared first and `cleanups` second, so the cleanups run before the
// prepared record goes and after everything declared below them (the start report's
// promise among them, which lets the launch reports' thread end before its cleanup
// waits for it).
class taskRun {
 public:
  using stepEnd = std::optional<Result<TaskResult>>;

  taskRun(TaskRunner& runner, const Context& ctx, const TaskPtr& taskPtr, const std::string& provider, int slot,
          const Logger& taskLog)
      : r_(runner), hooks_(runner.runnerHooks_), ctx_(ctx), taskPtr_(taskPtr), task_(*taskPtr), provider_(provider),
        slot_(slot), taskLog_(taskLog) {}

  stepEnd checkGoalAndHistory();
  stepEnd runCapabilityShortcuts();
  void recordRunningTask();
  stepEnd resolveAgentProgram();
  void startPrepareLease();
  stepEnd checkSourceIdentity();
  stepEnd buildTaskContext();
  void pinEnvironmentRoots();
  stepEnd prepareAtlasSnapshot();
  stepEnd resolveAgentSettings();
  stepEnd prepareBillingAndStores();
  stepEnd prepareEnvironment();
  stepEnd checkGoalEnvironment();
  stepEnd prepareTaskTempDir();
  void resolveRunModeAndGates();
  stepEnd reportStart();
  void writeBriefFile();
  Result<TaskResult> launch();

 private:
  template <class Params>
  void fillEnvironmentParams(Params& p) const;

  preparedTask prepared_;
  cleanupStack cleanups_;

  TaskRunner& r_;
  const taskRunnerHooks& hooks_;
  Context ctx_;
  const TaskPtr& taskPtr_;
  Task& task_;
  const std::string& provider_;
  int slot_;
  const Logger& taskLog_;

  Json rawCtx_;
  std::optional<codeAtlasTaskContext> atlas_;
  std::optional<AgentEntry> tableEntry_;
  CancelFunc stopLease_;
  std::string predictedRoot_;
  std::optional<codeAtlasSnapshot> snapshot_;
  std::optional<execenv::localDirectoryAssignment> assignment_;
  std::string openclawBin_;
  std::string cursorAuthSource_;
  execenv::OpenclawGatewayPin gatewayPin_;
  hermesProfile hermes_;
  std::optional<execenv::GoalEnvironment> goalEnv_;
  bool blocked_ = false;
  std::future<std::pair<std::string, std::string>> textsMade_;
  std::shared_future<std::map<std::string, std::string>> agentVarsMade_;
  std::promise<Error> startOutcome_;
};

// The goal contract, and an issue task whose history cannot be rebuilt does not
// start.
taskRun::stepEnd taskRun::checkGoalAndHistory() {
  rawCtx_ = contextObject(task_);
  if (rawCtx_.contains("goal") && !task_.Goal) return Fail(NewError("goal claim payload missing"));
  if (task_.Goal) {
    const IssueGoalExecution& goal = *task_.Goal;
    if (!agent::kindSpeaks(provider_, agent::agentDialect::codexAppServer) || goal.ID.empty() || goal.Generation <= 0 ||
        protocol::ResolveTaskRunMode(task_.Context) == "plan") {
      return Fail(NewError("invalid goal execution contract"));
    }
    task_.PriorSessionID = goal.ThreadID;
    task_.PriorWorkDir = goal.WorkDir;
  }
  if (!issueSnapshotUsable(task_)) {
    return blockedResult(kIssueContextUnavailableComment, "issue_context_unavailable");
  }
  return std::nullopt;
}

// Capability runs: the gate, meetings and the atlas source verification, which
// end here.
taskRun::stepEnd taskRun::runCapabilityShortcuts() {
  if (Error err = hooks_.capabilities->validateCapabilityTask(task_)) return Fail(err);
  if (capabilityKey(rawCtx_) == kMeetingMinutesKey) return hooks_.capabilities->executeMeeting(ctx_, task_, provider_, slot_);
  atlas_ = hooks_.capabilities->codeAtlasContext(task_);
  if (atlas_ && atlas_->capability.phase == "source_verification") {
    if (Error err = r_.client_->StartTask(ctx_, task_.ID)) return Fail(err);
    return hooks_.capabilities->verifyAtlasRepository(ctx_, task_);
  }
  return std::nullopt;
}

// From here on everything is released through the stack: what the local routes
// read while the task runs, the brief mode's pin and the start-up observer, whose
// final report reads the observer in force at the very end.
void taskRun::recordRunningTask() {
  prepared_.provider = provider_;
  prepared_.slot = slot_;
  prepared_.codeAtlas = atlas_.has_value();
  if (hooks_.cleanupProbe) cleanups_.SetProbe(hooks_.cleanupProbe);

  const std::shared_ptr<LocalRoutes>& routes = r_.deps_.localRoutes;
  routes->recordTaskProvider(task_.ID, provider_);
  cleanups_.Push([routes, id = task_.ID] { routes->forgetRunningTask(id); });
  if (!task_.ChannelID.empty()) {
    protocol::ChannelContextReadMarker expected;
    expected.TaskID = task_.ID;
    expected.WorkspaceID = task_.WorkspaceID;
    expected.ChannelID = task_.ChannelID;
    expected.TriggerMessageID = task_.ChannelMessageID;
    expected.ReadMessageID =
        task_.ChannelThreadRootMsgID.empty() ? task_.ChannelMessageID : task_.ChannelThreadRootMsgID;
    expected.ThreadRootMessageID = task_.ChannelThreadRootMsgID;
    routes->recordTaskChannelContext(task_.ID, expected);
    if (std::optional<channelRepoDecisionRecord> decision =
            channelRepoDecisionFromSnapshot(task_.ChannelContextSnapshot)) {
      routes->recordTaskChannelRepoDecision(task_.ID,
                                            channelRepoDecisionAuthorization{*decision, task_.ChannelRepoDecisionToken});
    }
  }

  pinRuntimeBriefMode(&task_);
  prepared_.observer = newStartupObserver(provider_, "local", [clock = r_.clock_] { return clock->Now(); });
  prepared_.observer->SetClaimAt(task_.ClaimedAt ? *task_.ClaimedAt : r_.clock_->Now());
  cleanups_.Push([&runner = r_, &prepared = prepared_, taskID = task_.ID, taskLog = taskLog_] {
    if (prepared.observer) runner.reportStartupObservationsAsync(taskID, prepared.observer->Build(), taskLog, "");
  });
}

// The task's repositories for the checkout route, and the agent program: a
// runtime profile's command, else the table's entry.
taskRun::stepEnd taskRun::resolveAgentProgram() {
  if (task_.WorkspaceID.empty()) {
    return Fail(Errorf("refusing to spawn agent: task has no workspace_id (task_id={})", task_.ID));
  }
  taskRepoRefs* repos = r_.deps_.repos;
  repos->registerTaskRepos(task_.WorkspaceID, task_.ID, task_.Repos);
  cleanups_.Push([repos, ws = task_.WorkspaceID, id = task_.ID] { repos->clearTaskRepoRefs(ws, id); });

  runnerAgentTable& agents = *r_.deps_.agentTable;
  if (std::shared_ptr<const AgentMap> table = agents.agents()) {
    auto it = table->find(provider_);
    if (it != table->end()) tableEntry_ = it->second;
  }
  if (std::optional<runtimeProfileLaunch> profile = agents.customProfileLaunchForRuntime(task_.RuntimeID)) {
    prepared_.executablePath = profile->path;
    prepared_.agentVersion = profile->version;
    prepared_.fixedArgs = profile->fixedArgs;
    if (tableEntry_) {
      prepared_.entry.Command = tableEntry_->Command;
      prepared_.entry.Model = tableEntry_->Model;
    }
    prepared_.entry.Path = profile->path;
    r_.logger_.Info("task uses custom runtime profile command", {{"task_id", task_.ID},
                                                                 {"runtime_id", task_.RuntimeID},
                                                                 {"provider", provider_},
                                                                 {"command_path", profile->path},
                                                                 {"fixed_args", profile->fixedArgs.size()}});
  } else if (tableEntry_) {
    auto [entry, version] = agents.resolveAgentEntry(ctx_, provider_, *tableEntry_);
    prepared_.entry = entry;
    prepared_.executablePath = entry.Path;
    prepared_.agentVersion = version;
  } else {
    return Fail(Errorf("no agent configured for provider {}", Quote(provider_)));
  }
  return std::nullopt;
}

// The prepare lease lives until the start report, and no longer than the run.
void taskRun::startPrepareLease() {
  stopLease_ = r_.deps_.lease->startTaskPrepareLeaseExtender(ctx_, taskLog_, task_);
  cleanups_.Push([stop = stopLease_] { stop(); });
}

// Source identity: a runtime-owned agent keeps only who it is.
taskRun::stepEnd taskRun::checkSourceIdentity() {
  if (!task_.Agent) return std::nullopt;
  AgentData& a = *task_.Agent;
  if (a.SourceType.empty() && a.SourceSystem.empty() && a.ExternalAgentID.empty() && a.PromptOwnership.empty()) {
    a.SourceType = "native";
    a.PromptOwnership = "platform";
  }
  switch (agent::ClassifySourceIdentity(a.SourceType, a.SourceSystem, a.ExternalAgentID, a.PromptOwnership)) {
    case 0:
      break;
    case 1:
      stripRuntimeOwnedAgent(task_);
      prepared_.runtimeOwned = true;
      break;
    default:
      taskLog_.Error("daemon: agent has invalid source identity; refusing to exec",
                     {{"source_type", a.SourceType},
                      {"source_system", a.SourceSystem},
                      {"prompt_ownership", a.PromptOwnership},
                      {"external_agent_id", a.ExternalAgentID}});
      return Fail(Errorf(
          "agent has invalid source identity (source_type={} source_system={} prompt_ownership={}): refusing to exec",
          Quote(a.SourceType), Quote(a.SourceSystem), Quote(a.PromptOwnership)));
  }
  return std::nullopt;
}

// Skills, the task context, the code wiki, the capability.
taskRun::stepEnd taskRun::buildTaskContext() {
  if (Error err = r_.skillBundles_.ensureTaskSkillBundles(ctx_, task_)) return Fail(err);
  execenv::TaskContextForEnv& taskCtx = prepared_.taskCtx;
  taskCtx = buildTaskContextForEnv(task_, prepared_.runtimeOwned);
  if (task_.CodeWikiContext && taskCtx.CodeWiki) {
    taskCtx.CodeWiki->CacheDir =
        hooks_.codeWiki ? hooks_.codeWiki->ensureCodeWikiCache(ctx_, task_.WorkspaceID, *task_.CodeWikiContext)
                        : std::string();
  }
  if (atlas_) {
    taskCtx.Capability = execenv::CapabilityContext{atlas_->capability.key, atlas_->capability.runID,
                                                    atlas_->capability.phase, atlas_->prompt};
  }
  return std::nullopt;
}

// Pins against garbage collection; the worker holds the same ones, the counts nest.
void taskRun::pinEnvironmentRoots() {
  predictedRoot_ = execenv::PredictRootDir(r_.cfg_.WorkspacesRoot, task_.WorkspaceID, task_.ID);
  std::string priorRoot;
  if (!task_.PriorWorkDir.empty()) {
    priorRoot = PathDir(CleanPath(task_.PriorWorkDir));
    if (priorRoot == predictedRoot_) priorRoot.clear();
  }
  envRootPinning* pins = r_.deps_.pins;
  pins->markActiveEnvRoot(predictedRoot_);
  cleanups_.Push([pins, root = predictedRoot_] { pins->unmarkActiveEnvRoot(root); });
  pins->markActiveEnvRoot(priorRoot);
  cleanups_.Push([pins, priorRoot] { pins->unmarkActiveEnvRoot(priorRoot); });
}

// Runtime configuration and the code-atlas source snapshot.
taskRun::stepEnd taskRun::prepareAtlasSnapshot() {
  prepared_.taskCtx.RuntimeConfig = task_.Agent ? task_.Agent->RuntimeConfig : std::string();
  if (atlas_) {
    TaskActivity activity;
    activity.Kind = "preparing";
    activity.StageStartedAt = r_.clock_->Now();
    activity.LastActivityAt = activity.StageStartedAt;
    (void)r_.client_->ReportActivity(ctx_, task_.ID, activity);
  }
  Result<codeAtlasSnapshot> snapshot = hooks_.capabilities->prepareCodeAtlasSnapshot(ctx_, task_);
  if (!snapshot) return Fail(snapshot.error());
  snapshot_ = std::move(*snapshot);
  if (snapshot_->cleanup) cleanups_.Push(snapshot_->cleanup);
  if (atlas_ && atlas_->capability.outputContract == kRefinementContract) {
    Json baseline = Json::parse(atlas_->capability.baseline, nullptr, false);
    if (baseline.is_discarded()) return Fail(NewError("invalid_capability_context"));
    if (WriteFileAtomic(JoinPath(snapshot_->dir, ".code-atlas-baseline.json"), atlas_->capability.baseline, 0600)) {
      return Fail(NewError("failed to prepare atlas baseline"));
    }
  }
  if (atlas_) (void)r_.client_->ReportProgress(ctx_, task_.ID, "Repository snapshot ready", 0, 0);
  return std::nullopt;
}

// Versions, the local directory, the agent's settings.
taskRun::stepEnd taskRun::resolveAgentSettings() {
  prepared_.codexVersion = r_.deps_.agentTable->agentVersion("codex");
  if (agent::kindIs(provider_, &agent::agentKind::codexHome) && !prepared_.agentVersion.empty()) {
    prepared_.codexVersion = prepared_.agentVersion;
  }
  if (agent::kindSpeaks(provider_, agent::agentDialect::openclawJSON)) {
    openclawBin_ = prepared_.executablePath;
  }

  execenv::LocalDirectoryTaskFacts facts;
  facts.IsLeaderTask = task_.IsLeaderTask;
  facts.ProjectResources = resourcesOf(task_);
  Result<std::optional<execenv::localDirectoryAssignment>> assignmentResult =
      execenv::localDirectoryAssignmentForTask(facts, r_.cfg_.DaemonID);
  // The worker refused the task already when its assignment was broken; here a
  // broken one only means no local directory.
  if (assignmentResult) assignment_ = *assignmentResult;
  if (!snapshot_->dir.empty()) {
    execenv::localDirectoryAssignment snap;
    snap.AbsPath = snapshot_->dir;
    snap.RealPath = snapshot_->dir;
    assignment_ = snap;
  }

  prepared_.model = tableEntry_ ? tableEntry_->Model : std::string();
  if (task_.Agent) {
    const AgentData& a = *task_.Agent;
    Result<std::string> merged = hooks_.mergeRuntimeAndAgentMcpConfig(provider_, a.MCPConfig);
    if (merged) {
      prepared_.mcpConfig = *merged;
    } else {
      taskLog_.Warn("mcp_config: runtime merge failed; using agent configuration only",
                    {{"provider", provider_}, {"error", merged.error()}});
      prepared_.mcpConfig = a.MCPConfig;
    }
    if (provider_ == "cursor") {
      auto it = a.CustomEnv.find("CURSOR_MCP_AUTH_SOURCE");
      if (it != a.CustomEnv.end()) cursorAuthSource_ = TrimSpace(it->second);
    }
    if (!a.Model.empty()) prepared_.model = a.Model;
  }
  // Every backend hands the model to its program as an option's value; one that
  // begins with "-" would be read as an option of its own.
  if (HasPrefix(prepared_.model, "-")) {
    return Fail(Errorf("invalid model {}: a model name cannot begin with \"-\"", Quote(prepared_.model)));
  }
  if (provider_ == "openclaw" && task_.Agent) {
    const std::string& raw = task_.Agent->RuntimeConfig;
    std::tie(prepared_.openclawMode, gatewayPin_) = hooks_.envRules->decodeOpenclawRuntimeConfig(raw, taskLog_);
  }
  return std::nullopt;
}

// The work directory stage begins: shared billing, Hermes, the Codex session
// store.
taskRun::stepEnd taskRun::prepareBillingAndStores() {
  prepared_.observer->MarkWorkdirStart();
  const std::map<std::string, std::string> customEnv =
      task_.Agent ? task_.Agent->CustomEnv : std::map<std::string, std::string>();
  Result<TaskRunner::sharedClaudeEnv> shared =
      r_.prepareSharedClaudeEnv(ctx_, task_, provider_, prepared_.codexVersion, customEnv);
  if (!shared) return Fail(Wrap(shared.error(), "shared billing unavailable"));
  if (shared->cleanup) cleanups_.Push(shared->cleanup);
  prepared_.managedEnv = shared->env;
  const bool sharedBilling = task_.Agent && task_.Agent->BillingAccount == "shared";
  prepared_.codexGatewayProvider =
      hooks_.envRules->codexGatewayProviderFromCustomEnv(sharedBilling ? prepared_.managedEnv : customEnv);

  if (provider_ == "hermes") {
    Result<hermesProfile> resolved = hooks_.envRules->resolveHermesProfile(task_.Agent ? *task_.Agent : AgentData{});
    if (!resolved) return Fail(Wrap(resolved.error(), "resolve hermes profile"));
    hermes_ = *resolved;
  }
  if (agent::kindIs(provider_, &agent::agentKind::codexHome)) {
    const std::string store = hooks_.envRules->codexSessionStorePath(r_.cfg_.Profile, task_.AgentID, task_.IssueID);
    if (!store.empty()) {
      envRootPinning* pins = r_.deps_.pins;
      pins->markActiveCodexStore(store);
      cleanups_.Push([pins, store] { pins->unmarkActiveCodexStore(store); });
    }
  }
  return std::nullopt;
}

// The settings Prepare and Reuse share.
template <class Params>
void taskRun::fillEnvironmentParams(Params& p) const {
  p.Goal = goalEnv_;
  p.WorkspacesRoot = r_.cfg_.WorkspacesRoot;
  p.Profile = r_.cfg_.Profile;
  p.Provider = provider_;
  p.CodexVersion = prepared_.codexVersion;
  p.OpenclawBin = openclawBin_;
  p.OpenclawModel = prepared_.model;
  p.McpConfig = prepared_.mcpConfig;
  p.CursorMcpAuthSource = cursorAuthSource_;
  p.OpenclawGateway = gatewayPin_;
  p.HermesSourceHome = hermes_.sourceHome;
  p.HermesSourceMustExist = hermes_.sourceMustExist;
  p.HermesEnv = hermes_.env;
  p.ClaudeManagedEnv = prepared_.managedEnv;
  p.CodexGatewayProvider = prepared_.codexGatewayProvider;
  p.Task = prepared_.taskCtx;
}

// The environment: reuse when allowed, else prepare.
taskRun::stepEnd taskRun::prepareEnvironment() {
  if (task_.Goal) {
    goalEnv_ = execenv::GoalEnvironment{task_.Goal->ID, task_.RuntimeID, task_.Goal->OriginatorID,
                                        !task_.Goal->ThreadID.empty()};
  }
  const bool tryReuse =
      goalEnv_ ? goalEnv_->Resume : shouldReusePriorWorkdir(task_, assignment_, r_.cfg_.WorkspacesRoot);
  std::optional<execenv::Environment>& env = prepared_.env;
  if (tryReuse) {
    execenv::ReuseParams rp;
    fillEnvironmentParams(rp);
    rp.WorkDir = task_.PriorWorkDir;
    rp.ResumeSessionID = task_.PriorSessionID;
    rp.LocalDirectory = goalEnv_ && assignment_;
    env = execenv::Reuse(rp, r_.logger_);
    prepared_.reuseSucceeded = env.has_value();
    if (!env && goalEnv_) return Fail(NewError("goal environment continuity unavailable"));
  }
  if (!env) {
    execenv::PrepareParams pp;
    fillEnvironmentParams(pp);
    pp.WorkspaceID = task_.WorkspaceID;
    pp.TaskID = task_.ID;
    pp.AgentName = prepared_.taskCtx.AgentName;
    if (assignment_) pp.LocalWorkDir = assignment_->AbsPath;
    if (r_.deps_.environmentPrepared && !atlas_) {
      pp.RootCreated = [this, localDirectory = !pp.LocalWorkDir.empty()](const std::string& root) {
        r_.deps_.environmentPrepared(task_, root, localDirectory);
      };
    }
    Result<execenv::Environment> fresh = execenv::Prepare(pp, r_.logger_);
    if (!fresh) {
      prepared_.observer->MarkWorkdirFailed("invalid_state");
      return Fail(Wrap(fresh.error(), "prepare execution environment"));
    }
    env = std::move(*fresh);
  }
  r_.deps_.localRoutes->recordTaskWorkDir(task_.ID, task_.WorkspaceID, env->WorkDir);
  if (r_.deps_.environmentPrepared && !atlas_) {
    r_.deps_.environmentPrepared(task_, env->RootDir, env->LocalDirectory);
  }
  // A local directory is the user's: whatever preparation added goes again on every
  // way out from here, whether or not the agent ever starts.
  if (env->LocalDirectory) {
    cleanups_.Push([logger = r_.logger_, root = env->RootDir] {
      if (Error err = execenv::CleanupSidecars(root)) {
        logger.Warn("execenv: cleanup sidecars failed (non-fatal)", {{"error", err}});
      }
    });
  }
  return std::nullopt;
}

// Goal checks.
taskRun::stepEnd taskRun::checkGoalEnvironment() {
  if (!task_.Goal) return std::nullopt;
  std::optional<execenv::Environment>& env = prepared_.env;
  cleanups_.Push([&env] { (void)env->ReleaseGoalLease(); });
  if (!task_.Goal->CodexHome.empty() && task_.Goal->CodexHome != env->CodexHome) {
    (void)env->ReleaseGoalLease();
    return Fail(NewError("goal CODEX_HOME changed"));
  }
  const Error recorded = hooks_.goals ? hooks_.goals->writeGoalExecutorRecord(env->RootDir, task_)
                                     : NewError("goal executor records are not available in this build");
  if (Error err = recorded) {
    (void)env->ReleaseGoalLease();
    return Fail(Wrap(err, "record goal executor"));
  }
  prepared_.goalProcessStopped = std::make_shared<std::atomic<bool>>(false);
  return std::nullopt;
}

// The atlas environment's cleanup, the pin of a root other than the predicted
// one, and the task's private temporary directory.
taskRun::stepEnd taskRun::prepareTaskTempDir() {
  const execenv::Environment& env = *prepared_.env;
  if (atlas_) {
    cleanups_.Push([&runner = r_, root = env.RootDir, ws = task_.WorkspaceID, id = task_.ID] {
      if (Error err =
              runner.runnerHooks_.capabilities->cleanupCodeAtlasEnvironment(root, runner.cfg_.WorkspacesRoot, ws, id)) {
        runner.logger_.Warn("code atlas environment cleanup failed", {{"error", err}});
      }
    });
  }
  if (!env.RootDir.empty() && env.RootDir != predictedRoot_) {
    envRootPinning* pins = r_.deps_.pins;
    pins->markActiveEnvRoot(env.RootDir);
    cleanups_.Push([pins, root = env.RootDir] { pins->unmarkActiveEnvRoot(root); });
  }
  Result<std::string> tempDir =
      hooks_.envRules->ensureTaskTempDir(env.RootDir, task_.WorkspaceID, task_.ID, r_.deps_.env);
  if (!tempDir) return Fail(Wrap(tempDir.error(), "prepare task temp dir"));
  prepared_.taskTempDir = *tempDir;
  cleanups_.Push([taskLog = taskLog_, path = *tempDir, codeAtlas = prepared_.codeAtlas] {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) return;
    if (codeAtlas) {
      taskLog.Warn("code atlas task temp cleanup failed");
    } else {
      taskLog.Warn("task temp dir cleanup failed", {{"path", path}, {"error", NewError(ec.message())}});
    }
  });
  return std::nullopt;
}

// 40-43, 47. The work directory stage ends; the run mode and language; then the
// session gates, which are local checks: they come first, so that the pin knows their
// outcome. They touch only the run's own records, and the server learns of them
// through the pin alone.
void taskRun::resolveRunModeAndGates() {
  prepared_.observer->MarkWorkdirDone();
  prepared_.capability = agent::CapabilityOrDefault(provider_);
  prepared_.requestedRunMode = protocol::ResolveTaskRunMode(task_.Context);
  prepared_.effectiveRunMode =
      prepared_.requestedRunMode == "plan" && !prepared_.capability.PlanMode ? "normal" : prepared_.requestedRunMode;
  prepared_.visibleLanguage = detectVisibleLanguage(task_);

  execenv::TaskContextForEnv& taskCtx = prepared_.taskCtx;
  const execenv::Environment& env = *prepared_.env;
  prepared_.workdirReused = gateResumeToReusedWorkdir(task_, taskCtx, env.WorkDir, prepared_.reuseSucceeded, taskLog_);
  if (prepared_.workdirReused && !task_.Goal) {
    gateCodexResumeToRolloutPresence(task_, taskCtx, provider_, env.CodexHome, taskLog_);
  }
  blocked_ = taskCtx.SessionContinuityState == "blocked";
}

// 44-45, 48-50, 52. The start report is a round trip on this thread; the launch
// reports' thread makes the brief's text, the prompt and the agent's variables in
// memory meanwhile, and once the start is answered starts the code wiki's upload and
// sends the launch progress and the session pin, in that order. Nothing is written
// before the answer. The task's later reports wait for the launch reports, and so
// does every way out of the run. Until the texts are handed back the run leaves the
// task and its context alone. The promise of the start's outcome is destroyed before
// the cleanups run, so a run that unwinds before the answer still lets the thread end.
taskRun::stepEnd taskRun::reportStart() {
  const execenv::Environment& env = *prepared_.env;
  const execenv::TaskContextForEnv& taskCtx = prepared_.taskCtx;
  auto texts = std::make_shared<std::promise<std::pair<std::string, std::string>>>();
  textsMade_ = texts->get_future();
  std::function<std::pair<std::string, std::string>()> makeTexts;
  if (!blocked_) {
    execenv::TaskContextForEnv briefCtx = taskCtx;
    briefCtx.AgentSkills = env.EffectiveAgentSkills();
    makeTexts = [taskPtr = taskPtr_, provider = provider_, runMode = prepared_.effectiveRunMode,
                 briefCtx = std::move(briefCtx)] {
      return std::make_pair(execenv::BuildRuntimeBrief(provider, briefCtx),
                            BuildPromptWithRunModeAndProvider(runMode, provider, *taskPtr));
    };
  }
  // The agent's variables follow the texts on the same thread. They read fields of
  // `prepared` and the task that the run leaves alone from here until the launch
  // takes them. A token the launch would refuse makes none, so the refusal stays there.
  auto agentVars = std::make_shared<std::promise<std::map<std::string, std::string>>>();
  std::function<std::map<std::string, std::string>()> makeAgentVars;
  if (!blocked_) {
    if (Result<std::string> credential = agentTaskCredential(task_)) {
      makeAgentVars = [&runner = r_, taskPtr = taskPtr_, &prepared = prepared_, credential = *credential,
                       taskLog = taskLog_] {
        return runner.agentEnvWithoutRunID(*taskPtr, prepared, credential, taskLog);
      };
      agentVarsMade_ = agentVars->get_future().share();
    }
  }
  // The code wiki's upload runs on a thread of its own; the launch reports' thread
  // starts that thread, since starting it here held the agent's start up by a tenth of
  // a millisecond or more.
  std::function<void()> startWikiSync;
  if (hooks_.codeWiki) {
    startWikiSync = [services = r_.deps_.services, wiki = hooks_.codeWiki, copy = task_] {
      services->goAsync("code wiki sync " + shortID(copy.ID),
                        [wiki, copy] { wiki->syncCodeWikiSnapshot(Context::Background(), copy); });
    };
  }
  r_.launchReports_.Put(
      task_.ID,
      std::make_shared<LaunchReports>(
          [client = r_.client_, ctx = ctx_, id = task_.ID, provider = provider_, pin = !prepared_.codeAtlas,
           workDir = env.WorkDir, state = taskCtx.SessionContinuityState, taskLog = taskLog_,
           makeTexts = std::move(makeTexts), texts, makeAgentVars = std::move(makeAgentVars), agentVars,
           started = startOutcome_.get_future().share(), startWikiSync = std::move(startWikiSync)] {
            if (makeTexts) fulfil(*texts, makeTexts);
            if (makeAgentVars) fulfil(*agentVars, makeAgentVars);
            Error err;
            try {
              err = started.get();
            } catch (const std::future_error&) {
              return;  // the run ended before its start report was answered
            }
            if (err) return;
            if (startWikiSync) startWikiSync();
            (void)client->ReportProgress(ctx, id, fmt::format("Launching {}", provider), 1, 2);
            if (!pin) return;
            if (Error pinErr = client->PinTaskSessionWithContinuity(ctx, id, "", workDir, state)) {
              taskLog.Debug("pin session continuity state failed", {{"error", pinErr}});
            }
          },
          r_.deps_.services ? LaunchReports::Starter([services = r_.deps_.services](std::string name,
                                                                                  std::function<void()> fn) {
            services->goAsync(std::move(name), std::move(fn));
          })
                            : LaunchReports::Starter()));
  cleanups_.Push([&reports = r_.launchReports_, id = task_.ID] { reports.Drop(id); });

  // The start report ends the prepare lease either way.
  Error started = r_.client_->StartTask(ctx_, task_.ID);
  prepared_.observer->MarkTaskStart(started ? "error" : "success", started ? "network" : "");
  stopLease_();
  startOutcome_.set_value(started);
  if (started) return Fail(Wrap(started, "start task failed"));

  // A blocked session ends here, with its work directory.
  if (blocked_) {
    TaskResult r = blockedResult(kChannelContextUnavailableComment, "channel_context_unavailable");
    r.WorkDir = env.WorkDir;
    r.EnvRoot = env.RootDir;
    return r;
  }
  std::tie(prepared_.brief, prepared_.prompt) = textsMade_.get();
  prepared_.agentEnvAhead = std::move(agentVarsMade_);
  return std::nullopt;
}

// The brief's file: its cleanup comes first, so a local directory gets its
// file back even when the write half failed. A new instruction file in a work
// directory of the daemon's own holds only the block, which every run writes again
// before its agent starts: a crash loses nothing there. In a local directory the
// file is the user's.
void taskRun::writeBriefFile() {
  const execenv::Environment& env = *prepared_.env;
  if (env.LocalDirectory) {
    cleanups_.Push([logger = r_.logger_, workDir = env.WorkDir, provider = provider_] {
      if (Error err = execenv::CleanupRuntimeConfig(workDir, provider)) {
        logger.Warn("execenv: cleanup runtime config failed (non-fatal)", {{"error", err}});
      }
    });
  }
  const WriteSync briefSync = env.LocalDirectory ? WriteSync::kSynced : WriteSync::kUnsynced;
  if (Error err = execenv::WriteRuntimeConfig(env.WorkDir, provider_, prepared_.brief, briefSync)) {
    r_.logger_.Warn("execenv: inject runtime config failed (non-fatal)", {{"error", err}});
  }
}

// The run's clock and trace id; then the launch half.
Result<TaskResult> taskRun::launch() {
  prepared_.startedAt = r_.clock_->Now();
  prepared_.traceRunID = newTraceRunID(prepared_.startedAt);
  // Pushed before the launch half's own releases, so it runs after them: the run's
  // trace file is closed once nothing of the run writes to it any more.
  if (const std::shared_ptr<trace::TraceStore>& store = r_.deps_.traceStore) {
    cleanups_.Push([store, taskID = task_.ID, runID = prepared_.traceRunID] { store->EndRun(taskID, runID); });
  }
  return hooks_.launch ? hooks_.launch(ctx_, task_, prepared_, cleanups_)
                       : r_.launchPreparedTask(ctx_, task_, prepared_, cleanups_, taskLog_);
}

// The first half of the run, step by step; every step that takes something registers
// its release on the run's cleanups, which run on every way out.
Result<TaskResult> TaskRunner::runTask(const Context& ctx, const TaskPtr& taskPtr, const std::string& provider,
                                       int slot, const Logger& taskLog) {
  if (!taskPtr) return Fail(NewError("run task: no task"));
  taskRun run(*this, ctx, taskPtr, provider, slot, taskLog);
  if (auto end = run.checkGoalAndHistory()) return std::move(*end);
  if (auto end = run.runCapabilityShortcuts()) return std::move(*end);
  run.recordRunningTask();
  if (auto end = run.resolveAgentProgram()) return std::move(*end);
  run.startPrepareLease();
  if (auto end = run.checkSourceIdentity()) return std::move(*end);
  if (auto end = run.buildTaskContext()) return std::move(*end);
  run.pinEnvironmentRoots();
  if (auto end = run.prepareAtlasSnapshot()) return std::move(*end);
  if (auto end = run.resolveAgentSettings()) return std::move(*end);
  if (auto end = run.prepareBillingAndStores()) return std::move(*end);
  if (auto end = run.prepareEnvironment()) return std::move(*end);
  if (auto end = run.checkGoalEnvironment()) return std::move(*end);
  if (auto end = run.prepareTaskTempDir()) return std::move(*end);
  run.resolveRunModeAndGates();
  if (auto end = run.reportStart()) return std::move(*end);
  run.writeBriefFile();
  return run.launch();
}

}  // namespace tavix::daemon
