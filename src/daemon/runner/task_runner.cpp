// The task runner's first half: from a claimed task to everything its agent launch
// needs. Each resource the run takes is released by a cleanup registered the moment
// it was taken; the cleanups run last first on every way out.
#include <filesystem>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "agent/source_identity.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "daemon/runner/task_runner.h"
#include "daemon/execenv/instruction_file.h"
#include "daemon/execenv/local_directory.h"
#include "daemon/execenv/sidecar.h"
#include "daemon/prompts/prompt.h"
#include "daemon/prompts/prompt_context.h"
#include "daemon/runner/agent_env.h"
#include "daemon/runner/reuse_gates.h"
#include "daemon/runner/task_outcome.h"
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

Result<TaskResult> TaskRunner::runTask(const Context& runCtx, const TaskPtr& taskPtr, const std::string& provider,
                                   int slot, const Logger& taskLog) {
  if (!taskPtr) return Fail(NewError("run task: no task"));
  Task& task = *taskPtr;
  const taskRunnerHooks& hooks = runnerHooks_;
  Context ctx = runCtx;

  // 1-2. The goal contract.
  const Json rawCtx = contextObject(task);
  if (rawCtx.contains("goal") && !task.Goal) return Fail(NewError("goal claim payload missing"));
  if (task.Goal) {
    const IssueGoalExecution& goal = *task.Goal;
    if (provider != "codex" || goal.ID.empty() || goal.Generation <= 0 ||
        protocol::ResolveTaskRunMode(task.Context) == "plan") {
      return Fail(NewError("invalid goal execution contract"));
    }
    task.PriorSessionID = goal.ThreadID;
    task.PriorWorkDir = goal.WorkDir;
  }

  // 3. An issue task whose history cannot be rebuilt does not start.
  if (!issueSnapshotUsable(task)) {
    return blockedResult(kIssueContextUnavailableComment, "issue_context_unavailable");
  }

  // 4-6. Capability runs.
  if (Error err = hooks.validateCapabilityTask(task)) return Fail(err);
  if (capabilityKey(rawCtx) == kMeetingMinutesKey) return hooks.executeMeeting(ctx, task, provider, slot);
  const std::optional<codeAtlasTaskContext> atlas = hooks.codeAtlasContext(task);
  if (atlas && atlas->capability.phase == "source_verification") {
    if (Error err = client_->StartTask(ctx, task.ID)) return Fail(err);
    return hooks.verifyAtlasRepository(ctx, task);
  }

  // Everything from here on is released through the stack. `prepared` outlives it,
  // so the final start-up report reads the observer in force at the very end.
  preparedTask prepared;
  prepared.provider = provider;
  prepared.slot = slot;
  prepared.codeAtlas = atlas.has_value();
  cleanupStack cleanups;
  if (hooks.cleanupProbe) cleanups.SetProbe(hooks.cleanupProbe);

  // 7-8. What the local routes read while the task runs.
  deps_.localRoutes->recordTaskProvider(task.ID, provider);
  cleanups.Push([routes = deps_.localRoutes, id = task.ID] { routes->forgetRunningTask(id); });
  if (!task.ChannelID.empty()) {
    protocol::ChannelContextReadMarker expected;
    expected.TaskID = task.ID;
    expected.WorkspaceID = task.WorkspaceID;
    expected.ChannelID = task.ChannelID;
    expected.TriggerMessageID = task.ChannelMessageID;
    expected.ReadMessageID = task.ChannelThreadRootMsgID.empty() ? task.ChannelMessageID : task.ChannelThreadRootMsgID;
    expected.ThreadRootMessageID = task.ChannelThreadRootMsgID;
    deps_.localRoutes->recordTaskChannelContext(task.ID, expected);
    if (std::optional<channelRepoDecisionRecord> decision =
            channelRepoDecisionFromSnapshot(task.ChannelContextSnapshot)) {
      deps_.localRoutes->recordTaskChannelRepoDecision(task.ID,
                                                  channelRepoDecisionAuthorization{*decision, task.ChannelRepoDecisionToken});
    }
  }

  // 9-10.
  pinRuntimeBriefMode(&task);
  prepared.observer = newStartupObserver(provider, "local", [clock = clock_] { return clock->Now(); });
  prepared.observer->SetClaimAt(task.ClaimedAt ? *task.ClaimedAt : clock_->Now());
  cleanups.Push([this, &prepared, taskID = task.ID, taskLog] {
    if (prepared.observer) reportStartupObservationsAsync(taskID, prepared.observer->Build(), taskLog, "");
  });

  // 11-12.
  if (task.WorkspaceID.empty()) {
    return Fail(Errorf("refusing to spawn agent: task has no workspace_id (task_id={})", task.ID));
  }
  deps_.registerTaskRepos(task.WorkspaceID, task.ID, task.Repos);
  cleanups.Push([this, ws = task.WorkspaceID, id = task.ID] { deps_.clearTaskRepoRefs(ws, id); });

  // 13. The agent program.
  std::shared_ptr<const AgentMap> table = deps_.agents();
  std::optional<AgentEntry> tableEntry;
  if (table) {
    auto it = table->find(provider);
    if (it != table->end()) tableEntry = it->second;
  }
  if (std::optional<runtimeProfileLaunch> profile = deps_.profileLaunch(task.RuntimeID)) {
    prepared.executablePath = profile->path;
    prepared.agentVersion = profile->version;
    prepared.fixedArgs = profile->fixedArgs;
    if (tableEntry) {
      prepared.entry.Command = tableEntry->Command;
      prepared.entry.Model = tableEntry->Model;
    }
    prepared.entry.Path = profile->path;
    logger_.Info("task uses custom runtime profile command", {{"task_id", task.ID},
                                                             {"runtime_id", task.RuntimeID},
                                                             {"provider", provider},
                                                             {"command_path", profile->path},
                                                             {"fixed_args", profile->fixedArgs.size()}});
  } else if (tableEntry) {
    auto [entry, version] = deps_.resolveAgentEntry(ctx, provider, *tableEntry);
    prepared.entry = entry;
    prepared.executablePath = entry.Path;
    prepared.agentVersion = version;
  } else {
    return Fail(Errorf("no agent configured for provider {}", Quote(provider)));
  }

  // 14. The prepare lease lives until the start report, and no longer than the run.
  CancelFunc stopLease = deps_.startPrepareLeaseExtender(ctx, taskLog, task);
  cleanups.Push([stopLease] { stopLease(); });

  // 15. Source identity.
  if (task.Agent) {
    AgentData& a = *task.Agent;
    if (a.SourceType.empty() && a.SourceSystem.empty() && a.ExternalAgentID.empty() && a.PromptOwnership.empty()) {
      a.SourceType = "native";
      a.PromptOwnership = "platform";
    }
    switch (agent::ClassifySourceIdentity(a.SourceType, a.SourceSystem, a.ExternalAgentID, a.PromptOwnership)) {
      case 0:
        break;
      case 1:
        stripRuntimeOwnedAgent(task);
        prepared.runtimeOwned = true;
        break;
      default:
        taskLog.Error("daemon: agent has invalid source identity; refusing to exec",
                      {{"source_type", a.SourceType},
                       {"source_system", a.SourceSystem},
                       {"prompt_ownership", a.PromptOwnership},
                       {"external_agent_id", a.ExternalAgentID}});
        return Fail(Errorf(
            "agent has invalid source identity (source_type={} source_system={} prompt_ownership={}): refusing to exec",
            Quote(a.SourceType), Quote(a.SourceSystem), Quote(a.PromptOwnership)));
    }
  }

  // 16-19. Skills, the task context, the code wiki, the capability.
  if (Error err = skillBundles_.ensureTaskSkillBundles(ctx, task)) return Fail(err);
  execenv::TaskContextForEnv& taskCtx = prepared.taskCtx;
  taskCtx = buildTaskContextForEnv(task, prepared.runtimeOwned);
  if (task.CodeWikiContext && taskCtx.CodeWiki) {
    taskCtx.CodeWiki->CacheDir = hooks.ensureCodeWikiCache(ctx, task.WorkspaceID, *task.CodeWikiContext);
  }
  if (atlas) {
    taskCtx.Capability =
        execenv::CapabilityContext{atlas->capability.key, atlas->capability.runID, atlas->capability.phase, atlas->prompt};
  }

  // 20. Pins against garbage collection; the worker holds the same ones, the counts nest.
  const std::string predictedRoot = execenv::PredictRootDir(cfg_.WorkspacesRoot, task.WorkspaceID, task.ID);
  std::string priorRoot;
  if (!task.PriorWorkDir.empty()) {
    priorRoot = PathDir(CleanPath(task.PriorWorkDir));
    if (priorRoot == predictedRoot) priorRoot.clear();
  }
  deps_.markActiveEnvRoot(predictedRoot);
  cleanups.Push([this, predictedRoot] { deps_.unmarkActiveEnvRoot(predictedRoot); });
  deps_.markActiveEnvRoot(priorRoot);
  cleanups.Push([this, priorRoot] { deps_.unmarkActiveEnvRoot(priorRoot); });

  // 21-23. Runtime configuration and the code-atlas source snapshot.
  taskCtx.RuntimeConfig = task.Agent ? task.Agent->RuntimeConfig : std::string();
  if (atlas) {
    TaskActivity activity;
    activity.Kind = "preparing";
    activity.StageStartedAt = clock_->Now();
    activity.LastActivityAt = activity.StageStartedAt;
    (void)client_->ReportActivity(ctx, task.ID, activity);
  }
  Result<codeAtlasSnapshot> snapshot = hooks.prepareCodeAtlasSnapshot(ctx, task);
  if (!snapshot) return Fail(snapshot.error());
  if (snapshot->cleanup) cleanups.Push(snapshot->cleanup);
  if (atlas && atlas->capability.outputContract == kRefinementContract) {
    Json baseline = Json::parse(atlas->capability.baseline, nullptr, false);
    if (baseline.is_discarded()) return Fail(NewError("invalid_capability_context"));
    if (WriteFileAtomic(JoinPath(snapshot->dir, ".code-atlas-baseline.json"), atlas->capability.baseline, 0600)) {
      return Fail(NewError("failed to prepare atlas baseline"));
    }
  }
  if (atlas) (void)client_->ReportProgress(ctx, task.ID, "Repository snapshot ready", 0, 0);

  // 24-27. Versions, the local directory, the agent's settings.
  prepared.codexVersion = deps_.agentVersion("codex");
  if (provider == "codex" && !prepared.agentVersion.empty()) prepared.codexVersion = prepared.agentVersion;
  std::string openclawBin;
  if (provider == "openclaw" || provider == "vazazodiv" || provider == "ziverer") openclawBin = prepared.executablePath;

  execenv::LocalDirectoryTaskFacts facts;
  facts.IsLeaderTask = task.IsLeaderTask;
  facts.ProjectResources = resourcesOf(task);
  Result<std::optional<execenv::localDirectoryAssignment>> assignmentResult =
      execenv::localDirectoryAssignmentForTask(facts, cfg_.DaemonID);
  // The worker refused the task already when its assignment was broken; here a
  // broken one only means no local directory.
  std::optional<execenv::localDirectoryAssignment> assignment =
      assignmentResult ? *assignmentResult : std::optional<execenv::localDirectoryAssignment>();
  if (!snapshot->dir.empty()) {
    execenv::localDirectoryAssignment snap;
    snap.AbsPath = snapshot->dir;
    snap.RealPath = snapshot->dir;
    assignment = snap;
  }

  std::string cursorAuthSource;
  prepared.model = tableEntry ? tableEntry->Model : std::string();
  if (task.Agent) {
    const AgentData& a = *task.Agent;
    Result<std::string> merged = hooks.mergeRuntimeAndAgentMcpConfig(provider, a.MCPConfig);
    if (merged) {
      prepared.mcpConfig = *merged;
    } else {
      taskLog.Warn("mcp_config: runtime merge failed; using agent configuration only",
                   {{"provider", provider}, {"error", merged.error()}});
      prepared.mcpConfig = a.MCPConfig;
    }
    if (provider == "cursor") {
      auto it = a.CustomEnv.find("CURSOR_MCP_AUTH_SOURCE");
      if (it != a.CustomEnv.end()) cursorAuthSource = TrimSpace(it->second);
    }
    if (!a.Model.empty()) prepared.model = a.Model;
  }
  // Every backend hands the model to its program as an option's value; one that
  // begins with "-" would be read as an option of its own.
  if (HasPrefix(prepared.model, "-")) {
    return Fail(Errorf("invalid model {}: a model name cannot begin with \"-\"", Quote(prepared.model)));
  }
  execenv::OpenclawGatewayPin gatewayPin;
  if (provider == "openclaw" && task.Agent) {
    const std::string& raw = task.Agent->RuntimeConfig;
    std::tie(prepared.openclawMode, gatewayPin) = hooks.decodeOpenclawRuntimeConfig
                                                      ? hooks.decodeOpenclawRuntimeConfig(raw)
                                                      : decodeOpenclawRuntimeConfig(raw, taskLog);
  }

  // 28-31. Work directory stage, shared billing, Hermes, the Codex session store.
  prepared.observer->MarkWorkdirStart();
  const std::map<std::string, std::string> customEnv = task.Agent ? task.Agent->CustomEnv : std::map<std::string, std::string>();
  Result<sharedClaudeEnv> shared = prepareSharedClaudeEnv(ctx, task, provider, prepared.codexVersion, customEnv);
  if (!shared) return Fail(Wrap(shared.error(), "shared billing unavailable"));
  if (shared->cleanup) cleanups.Push(shared->cleanup);
  prepared.managedEnv = shared->env;
  const bool sharedBilling = task.Agent && task.Agent->BillingAccount == "shared";
  prepared.codexGatewayProvider =
      hooks.codexGatewayProviderFromCustomEnv(sharedBilling ? prepared.managedEnv : customEnv);

  hermesProfile hermes;
  if (provider == "hermes") {
    Result<hermesProfile> resolved = hooks.resolveHermesProfile(task.Agent ? *task.Agent : AgentData{});
    if (!resolved) return Fail(Wrap(resolved.error(), "resolve hermes profile"));
    hermes = *resolved;
  }
  if (provider == "codex") {
    const std::string store = hooks.codexSessionStorePath(cfg_.Profile, task.AgentID, task.IssueID);
    if (!store.empty()) {
      deps_.markActiveCodexStore(store);
      cleanups.Push([this, store] { deps_.unmarkActiveCodexStore(store); });
    }
  }

  // 32-35. The environment: reuse when allowed, else prepare.
  std::optional<execenv::GoalEnvironment> goalEnv;
  if (task.Goal) {
    goalEnv = execenv::GoalEnvironment{task.Goal->ID, task.RuntimeID, task.Goal->OriginatorID,
                                       !task.Goal->ThreadID.empty()};
  }
  const bool tryReuse = goalEnv ? goalEnv->Resume : shouldReusePriorWorkdir(task, assignment, cfg_.WorkspacesRoot);
  std::optional<execenv::Environment>& env = prepared.env;
  // The settings Prepare and Reuse share.
  auto fillShared = [&](auto& p) {
    p.Goal = goalEnv;
    p.WorkspacesRoot = cfg_.WorkspacesRoot;
    p.Profile = cfg_.Profile;
    p.Provider = provider;
    p.CodexVersion = prepared.codexVersion;
    p.OpenclawBin = openclawBin;
    p.OpenclawModel = prepared.model;
    p.McpConfig = prepared.mcpConfig;
    p.CursorMcpAuthSource = cursorAuthSource;
    p.OpenclawGateway = gatewayPin;
    p.HermesSourceHome = hermes.sourceHome;
    p.HermesSourceMustExist = hermes.sourceMustExist;
    p.HermesEnv = hermes.env;
    p.ClaudeManagedEnv = prepared.managedEnv;
    p.CodexGatewayProvider = prepared.codexGatewayProvider;
    p.Task = taskCtx;
  };
  if (tryReuse) {
    execenv::ReuseParams rp;
    fillShared(rp);
    rp.WorkDir = task.PriorWorkDir;
    rp.ResumeSessionID = task.PriorSessionID;
    rp.LocalDirectory = goalEnv && assignment;
    env = execenv::Reuse(rp, logger_);
    prepared.reuseSucceeded = env.has_value();
    if (!env && goalEnv) return Fail(NewError("goal environment continuity unavailable"));
  }
  if (!env) {
    execenv::PrepareParams pp;
    fillShared(pp);
    pp.WorkspaceID = task.WorkspaceID;
    pp.TaskID = task.ID;
    pp.AgentName = taskCtx.AgentName;
    if (assignment) pp.LocalWorkDir = assignment->AbsPath;
    Result<execenv::Environment> fresh = execenv::Prepare(pp, logger_);
    if (!fresh) {
      prepared.observer->MarkWorkdirFailed("invalid_state");
      return Fail(Wrap(fresh.error(), "prepare execution environment"));
    }
    env = std::move(*fresh);
  }
  deps_.localRoutes->recordTaskWorkDir(task.ID, task.WorkspaceID, env->WorkDir);
  // A local directory is the user's: whatever preparation added goes again on every
  // way out from here, whether or not the agent ever starts.
  if (env->LocalDirectory) {
    cleanups.Push([this, root = env->RootDir] {
      if (Error err = execenv::CleanupSidecars(root)) {
        logger_.Warn("execenv: cleanup sidecars failed (non-fatal)", {{"error", err}});
      }
    });
  }

  // 36. Goal checks.
  if (task.Goal) {
    cleanups.Push([&env] { (void)env->ReleaseGoalLease(); });
    if (!task.Goal->CodexHome.empty() && task.Goal->CodexHome != env->CodexHome) {
      (void)env->ReleaseGoalLease();
      return Fail(NewError("goal CODEX_HOME changed"));
    }
    if (Error err = hooks.writeGoalExecutorRecord(env->RootDir, task)) {
      (void)env->ReleaseGoalLease();
      return Fail(Wrap(err, "record goal executor"));
    }
    prepared.goalProcessStopped = std::make_shared<std::atomic<bool>>(false);
  }

  // 37-39.
  if (atlas) {
    cleanups.Push([this, root = env->RootDir, ws = task.WorkspaceID, id = task.ID] {
      if (Error err = runnerHooks_.cleanupCodeAtlasEnvironment(root, cfg_.WorkspacesRoot, ws, id)) {
        logger_.Warn("code atlas environment cleanup failed", {{"error", err}});
      }
    });
  }
  if (!env->RootDir.empty() && env->RootDir != predictedRoot) {
    deps_.markActiveEnvRoot(env->RootDir);
    cleanups.Push([this, root = env->RootDir] { deps_.unmarkActiveEnvRoot(root); });
  }
  Result<std::string> tempDir = hooks.ensureTaskTempDir
                                    ? hooks.ensureTaskTempDir(env->RootDir, task.WorkspaceID, task.ID)
                                    : ensureTaskTempDir(env->RootDir, task.WorkspaceID, task.ID, deps_.env);
  if (!tempDir) return Fail(Wrap(tempDir.error(), "prepare task temp dir"));
  prepared.taskTempDir = *tempDir;
  cleanups.Push([taskLog, path = *tempDir, codeAtlas = prepared.codeAtlas] {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) return;
    if (codeAtlas) {
      taskLog.Warn("code atlas task temp cleanup failed");
    } else {
      taskLog.Warn("task temp dir cleanup failed", {{"path", path}, {"error", NewError(ec.message())}});
    }
  });

  // 40-43.
  prepared.observer->MarkWorkdirDone();
  prepared.capability = agent::CapabilityOrDefault(provider);
  prepared.requestedRunMode = protocol::ResolveTaskRunMode(task.Context);
  prepared.effectiveRunMode =
      prepared.requestedRunMode == "plan" && !prepared.capability.PlanMode ? "normal" : prepared.requestedRunMode;
  prepared.visibleLanguage = detectVisibleLanguage(task);

  // 47. The session gates are local checks; they come first, so that the pin knows
  // their outcome. They touch only the run's own records, and the server learns of
  // them through the pin alone.
  prepared.workdirReused = gateResumeToReusedWorkdir(task, taskCtx, env->WorkDir, prepared.reuseSucceeded, taskLog);
  if (prepared.workdirReused && !task.Goal) {
    gateCodexResumeToRolloutPresence(task, taskCtx, provider, env->CodexHome, taskLog);
  }
  const bool blocked = taskCtx.SessionContinuityState == "blocked";

  // 44-45, 48, 50, 52. The start report is a round trip on this thread; the launch
  // reports' thread makes the brief's text, the prompt and the agent's variables in
  // memory meanwhile, and once the start is answered sends the launch progress and the
  // session pin, in that order. Nothing is written before the answer. The task's later
  // reports wait for the launch reports, and so does every way out of the run. Until
  // the texts are handed back the run leaves the task and its context alone. The
  // promise of the start's outcome is destroyed before the cleanups run, so a run that
  // unwinds before the answer still lets the thread end.
  auto texts = std::make_shared<std::promise<std::pair<std::string, std::string>>>();
  std::future<std::pair<std::string, std::string>> textsMade = texts->get_future();
  std::function<std::pair<std::string, std::string>()> makeTexts;
  if (!blocked) {
    execenv::TaskContextForEnv briefCtx = taskCtx;
    briefCtx.AgentSkills = env->EffectiveAgentSkills();
    makeTexts = [taskPtr, provider, runMode = prepared.effectiveRunMode, briefCtx = std::move(briefCtx)] {
      return std::make_pair(execenv::BuildRuntimeBrief(provider, briefCtx),
                            BuildPromptWithRunModeAndProvider(runMode, provider, *taskPtr));
    };
  }
  // The agent's variables follow the texts on the same thread. They read fields of
  // `prepared` and the task that the run leaves alone from here until the launch
  // takes them. A token the launch would refuse makes none, so the refusal stays there.
  auto agentVars = std::make_shared<std::promise<std::map<std::string, std::string>>>();
  std::shared_future<std::map<std::string, std::string>> agentVarsMade;
  std::function<std::map<std::string, std::string>()> makeAgentVars;
  if (!blocked) {
    if (Result<std::string> credential = agentTaskCredential(task)) {
      makeAgentVars = [this, taskPtr, &prepared, credential = *credential, taskLog] {
        return agentEnvWithoutRunID(*taskPtr, prepared, credential, taskLog);
      };
      agentVarsMade = agentVars->get_future().share();
    }
  }
  std::promise<Error> startOutcome;
  launchReports_.Put(
      task.ID, std::make_shared<LaunchReports>([client = client_, ctx, id = task.ID, provider, pin = !prepared.codeAtlas,
                                                workDir = env->WorkDir, state = taskCtx.SessionContinuityState, taskLog,
                                                makeTexts = std::move(makeTexts), texts,
                                                makeAgentVars = std::move(makeAgentVars), agentVars,
                                                started = startOutcome.get_future().share()] {
        if (makeTexts) fulfil(*texts, makeTexts);
        if (makeAgentVars) fulfil(*agentVars, makeAgentVars);
        Error err;
        try {
          err = started.get();
        } catch (const std::future_error&) {
          return;  // the run ended before its start report was answered
        }
        if (err) return;
        (void)client->ReportProgress(ctx, id, fmt::format("Launching {}", provider), 1, 2);
        if (!pin) return;
        if (Error pinErr = client->PinTaskSessionWithContinuity(ctx, id, "", workDir, state)) {
          taskLog.Debug("pin session continuity state failed", {{"error", pinErr}});
        }
      }, deps_.goAsync));
  cleanups.Push([this, id = task.ID] { launchReports_.Drop(id); });

  // The start report ends the prepare lease either way.
  Error started = client_->StartTask(ctx, task.ID);
  prepared.observer->MarkTaskStart(started ? "error" : "success", started ? "network" : "");
  stopLease();
  startOutcome.set_value(started);
  if (started) return Fail(Wrap(started, "start task failed"));
  if (hooks.syncCodeWikiSnapshot) {
    deps_.goAsync("code wiki sync " + shortID(task.ID),
                  [sync = hooks.syncCodeWikiSnapshot, copy = task] { sync(Context::Background(), copy); });
  }

  // 49.
  if (blocked) {
    TaskResult r = blockedResult(kChannelContextUnavailableComment, "channel_context_unavailable");
    r.WorkDir = env->WorkDir;
    r.EnvRoot = env->RootDir;
    return r;
  }
  std::tie(prepared.brief, prepared.prompt) = textsMade.get();
  prepared.agentEnvAhead = std::move(agentVarsMade);

  // 50-51. The brief's file: its cleanup comes first, so a local directory gets its
  // file back even when the write half failed. A new instruction file in a work
  // directory of the daemon's own holds only the block, which every run writes again
  // before its agent starts: a crash loses nothing there. In a local directory the
  // file is the user's.
  if (env->LocalDirectory) {
    cleanups.Push([this, workDir = env->WorkDir, provider] {
      if (Error err = execenv::CleanupRuntimeConfig(workDir, provider)) {
        logger_.Warn("execenv: cleanup runtime config failed (non-fatal)", {{"error", err}});
      }
    });
  }
  const WriteSync briefSync = env->LocalDirectory ? WriteSync::kSynced : WriteSync::kUnsynced;
  if (Error err = execenv::WriteRuntimeConfig(env->WorkDir, provider, prepared.brief, briefSync)) {
    logger_.Warn("execenv: inject runtime config failed (non-fatal)", {{"error", err}});
  }

  // 53.
  prepared.startedAt = clock_->Now();
  prepared.traceRunID = newTraceRunID(prepared.startedAt);

  return hooks.launch ? hooks.launch(ctx, task, prepared, cleanups) : launchPreparedTask(ctx, task, prepared, cleanups, taskLog);
}

}  // namespace tavix::daemon
