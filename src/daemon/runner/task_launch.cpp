// The task runner's second half: from a prepared environment to the outcome the
// worker reports. It builds the agent's environment and backend, fills the execution
// options with their hooks, runs the agent through the rate-limit retry, retries once
// with a fresh session when a resume never produced one, and classifies the result.
#include <fmt/format.h>

#include "base/strings.h"
#include "daemon/execenv/codex_config.h"
#include "daemon/runner/task_goal.h"
#include "daemon/runner/task_runner.h"
#include "daemon/runner/atlas_repair.h"
#include "daemon/prompts/thread_name.h"
#include "daemon/runner/agent_env.h"
#include "daemon/runner/approvals.h"
#include "daemon/runner/exec_retry.h"
#include "daemon/runner/session_continuity.h"
#include "daemon/runner/task_outcome.h"
#include "daemon/state/shell_path.h"
#include "protocol/task_settings.h"
#include "taskfailure/classify.h"

namespace tavix::daemon {
namespace {

std::vector<std::string> defaultArgsForProvider(const Config& cfg, const std::string& provider) {
  if (provider == "codex") return cfg.CodexArgs;
  if (provider == "claude") return cfg.ClaudeArgs;
  if (provider == "codebuddy") return cfg.CodeBuddyArgs;
  return {};
}

bool providerNeedsInlineSystemPrompt(const std::string& provider) {
  return provider == "kimi" || provider == "kiro" || provider == "traecli" || provider == "ziverer" ||
         provider == "openclaw" || provider == "vazazodiv";
}

// "crash" for an agent that errored or failed, "timeout" for a timed-out one.
std::string startupResultErrorClass(const std::string& status) {
  if (status == "error" || status == "failed") return "crash";
  if (status == "timeout") return "timeout";
  return "unknown";
}

std::string localizedPlanUnsupportedMessage(const std::string& provider, const std::string& language) {
  if (language == "zh") {
    return "当前 agent 使用的 " + provider + " runtime 不支持原生 plan mode。本次请求会按普通执行模式运行。";
  }
  return provider + " does not support native plan mode. This request will run normally.";
}

std::string localizedPlanDraftingMessage(const std::string& language) {
  if (language == "zh") return "当前处于计划阶段。本次运行只产出方案，不执行实现。";
  return "Drafting a plan only. No implementation should run in this task.";
}

std::string roundedDuration(Duration d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)));
}

}  // namespace

std::string mapToTaxonomy(std::string_view reason) {
  if (reason == "deny" || reason == "reject" || reason == "decline" || reason == "cancelled" ||
      reason == "user_cancelled") {
    return "cancelled";
  }
  if (reason == "timeout" || reason == "timed_out" || reason == "idle_watchdog") return "timeout";
  if (reason == "rate_limited") return "rate_limited";
  if (reason == "queued_expired") return "queued_expired";
  if (reason == "iteration_limit" || reason == "agent_fallback_message") return "parse_error";
  if (reason == "runtime_offline" || reason == "runtime_recovery") return "runtime_offline";
  if (reason == "upstream_failure" || reason == "api_invalid_request") return "upstream_failure";
  return "unknown";
}

std::vector<TaskUsageEntry> usageEntries(const std::string& provider,
                                         const std::map<std::string, agent::TokenUsage>& usage) {
  std::vector<TaskUsageEntry> out;
  for (const auto& [model, u] : usage) {
    if (u.InputTokens == 0 && u.OutputTokens == 0 && u.CacheReadTokens == 0 && u.CacheWriteTokens == 0) continue;
    out.push_back({provider, model, u.InputTokens, u.OutputTokens, u.CacheReadTokens, u.CacheWriteTokens});
  }
  return out;
}

TaskResult classifyAgentResult(const agent::Result& r, const agentResultLimits& limits, const Logger& taskLog) {
  TaskResult out;
  if (r.Status == "cancelled") {
    out.Status = "cancelled";
    out.Comment = "task cancelled by server";
    return out;
  }
  if (r.Status == "completed") {
    out.Comment = r.Output;
    auto [reason, poisoned] = classifyPoisonedOutput(r.Output);
    if (poisoned) {
      taskLog.Warn("agent finished with poisoned fallback output, classifying as blocked", {{"failure_reason", reason}});
      out.Status = "blocked";
      out.FailureReason = reason;
    } else {
      out.Status = "completed";
    }
    return out;
  }
  out.Status = "blocked";
  if (r.Status == "idle_watchdog") {
    out.Comment = !r.Error.empty() ? r.Error
                                   : fmt::format("agent produced no new messages for {} and message queue was empty; "
                                                 "force-stopped by idle watchdog",
                                                 FormatDuration(limits.idleWatchdog));
    out.FailureReason = "idle_watchdog";
    return out;
  }
  if (r.Status == "timeout") {
    out.Comment = !r.Error.empty() ? r.Error
                                   : fmt::format("{} timed out after {}", limits.provider, FormatDuration(limits.timeout));
    auto [reason, unsafe] = classifyResumeUnsafeTimeout(limits.provider, out.Comment);
    if (unsafe) {
      taskLog.Warn("agent timed out with resume-unsafe session, classifying as blocked", {{"failure_reason", reason}});
      out.FailureReason = reason;
    } else {
      out.FailureReason = "timeout";
    }
    return out;
  }
  out.Comment = !r.Error.empty() ? r.Error : fmt::format("{} execution {}", limits.provider, r.Status);
  auto [reason, poisoned] = classifyPoisonedError(out.Comment);
  if (poisoned) {
    out.FailureReason = mapToTaxonomy(reason);
    taskLog.Warn("agent failed with poisoned API error, classifying as blocked",
                 {{"failure_reason", out.FailureReason}});
  } else {
    out.FailureReason = taskfailure::Classify(out.Comment);
  }
  return out;
}

agent::TraceCallback BuildTraceCallback(std::shared_ptr<trace::TraceStore> store, const std::string& taskID,
                                        const std::string& runID, const std::string& provider, bool streamDisplay) {
  return [store = std::move(store), taskID, runID, provider, streamDisplay](
             const std::string& channel, const std::string& content, const std::string& raw) {
    trace::TraceLine line;
    line.TaskID = taskID;
    line.RunID = runID;
    line.Provider = provider;
    line.Channel = channel.empty() ? "normalized" : channel;
    if (streamDisplay && (line.Channel == "raw_stdout" || line.Channel == "provider_event")) return;
    line.Content = content;
    line.RawPayload = raw;
    // Lines written while the task is being cancelled are still stored; a failing
    // store never disturbs the run.
    (void)store->Append(Context::Background(), std::move(line));
  };
}

std::string TaskRunner::managedZdotdir() {
  std::call_once(zdotdirOnce_, [this] {
    agentEnvHost host = agentEnvHost::From(deps_.env);
    Result<std::string> exe = host.executable ? host.executable() : Result<std::string>(Fail(NewError("unknown executable")));
    zdotdirPath_ = setupManagedZdotdir(deps_.env, cfg_.Profile, cfg_.ConfigPath, exe, logger_);
  });
  return zdotdirPath_;
}

std::map<std::string, std::string> TaskRunner::agentEnvWithoutRunID(const Task& task, const preparedTask& prepared,
                                                                   const std::string& credential,
                                                                   const Logger& taskLog) {
  const bool sharedBilling = task.Agent && task.Agent->BillingAccount == "shared";
  agentRunEnv run;
  if (sharedBilling) run.sharedBillingEnv = &prepared.managedEnv;
  run.credential = credential;
  run.tempDir = prepared.taskTempDir;
  run.zdotdir = managedZdotdir();
  return agentEnvForRun(task, prepared.provider, prepared.taskCtx.AgentName, "", prepared.slot,
                        prepared.env ? &*prepared.env : nullptr, run, taskLog);
}

Result<std::map<std::string, std::string>> TaskRunner::launchAgentEnv(const Task& task, const preparedTask& prepared,
                                                                  const Logger& taskLog) {
  // Only a task-scoped token may reach the agent.
  Result<std::string> credential = agentTaskCredential(task);
  if (!credential) {
    taskLog.Error("task auth token invalid; refusing to start agent", {{"error", credential.error()}});
    return Fail(credential.error());
  }
  std::map<std::string, std::string> out = prepared.agentEnvAhead.valid()
                                                ? prepared.agentEnvAhead.get()
                                                : agentEnvWithoutRunID(task, prepared, *credential, taskLog);
  // No custom variable may set the run id, so it is laid on last.
  out["TAVIX_TASK_RUN_ID"] = prepared.traceRunID;
  return out;
}

bool offersLiveInput(const std::string& provider, const Task& task, const std::string& runMode) {
  return provider == "codex" && !task.Goal && !task.IssueID.empty() && runMode != "plan";
}

agent::LiveInputRegistrar BuildLiveInputHook(TaskInputStarter start, const std::string& taskID) {
  return [start = std::move(start), taskID](const Context& ctx, const std::string& threadID,
                                            const std::string& turnID, agent::LiveInputHandler handler) {
    return start(ctx, taskID, threadID, turnID, std::move(handler));
  };
}

Result<TaskResult> TaskRunner::launchPreparedTask(const Context& ctx, Task& task, preparedTask& prepared,
                                              cleanupStack& cleanups, const Logger& taskLog) {
  // Goal runs need the goal bookkeeping; without it a goal task is refused before
  // anything starts rather than run as an ordinary one.
  if (task.Goal && !runnerHooks_.goals) return Fail(NewError("goal executor bookkeeping unavailable"));
  const std::string& provider = prepared.provider;
  const execenv::Environment& env = *prepared.env;
  execenv::TaskContextForEnv& taskCtx = prepared.taskCtx;
  const std::string runtimeConfig = task.Agent ? task.Agent->RuntimeConfig : std::string();

  // 54-60.
  Result<std::map<std::string, std::string>> agentEnv = launchAgentEnv(task, prepared, taskLog);
  if (!agentEnv) return Fail(agentEnv.error());
  // The Codex shell sees only the allowlisted names; written into the task's Codex home.
  Result<std::vector<std::string>> codexShellEnv = execenv::configureCodexTaskShellEnvironment(
      provider, env.CodexHome, deps_.env.List(), *agentEnv, &taskLog);
  if (!codexShellEnv) return Fail(codexShellEnv.error());

  // 61.
  if (provider == "zcode" && (!deps_.zcodeBridgeAvailable || !deps_.zcodeBridgeAvailable(deps_.env))) {
    return Fail(NewError(
        "ZCode 运行时的依赖 zcode-acp-server 尚未安装：请在 Runtimes 页对该运行时点击「一键安装」后重试；本次未执行任何修改。"));
  }

  // 62. The backend.
  agent::Config bcfg;
  bcfg.ExecutablePath = prepared.executablePath;
  bcfg.CLIVersion = prepared.agentVersion;
  bcfg.Env = std::move(*agentEnv);
  bcfg.EnvUnset = agentEnvUnset();
  bcfg.Logger = logger_;
  bcfg.TaskID = task.ID;
  bcfg.RuntimeID = task.RuntimeID;
  bcfg.DaemonVersion = cfg_.CLIVersion;
  bcfg.CodexVersion = prepared.codexVersion;
  Result<std::unique_ptr<agent::Backend>> made =
      backendFactory_ ? backendFactory_(provider, std::move(bcfg)) : agent::New(provider, std::move(bcfg));
  if (!made) return Fail(Wrap(made.error(), "create agent backend"));
  std::unique_ptr<agent::Backend> backend = std::move(*made);

  // 63.
  if (prepared.codeAtlas) {
    taskLog.Info("starting code atlas agent", {{"provider", provider}, {"model", prepared.entry.Model}});
  } else {
    taskLog.Info("starting agent", {{"provider", provider},
                                    {"workdir", env.WorkDir},
                                    {"model", prepared.entry.Model},
                                    {"reused", prepared.workdirReused}});
  }
  if (!task.PriorSessionID.empty()) taskLog.Info("resuming session", {{"session_id", task.PriorSessionID}});

  // 64-81. The execution options.
  agent::ExecOptions opts;
  opts.Cwd = env.WorkDir;
  opts.Model = prepared.model;
  opts.VisibleLanguage = prepared.visibleLanguage;
  opts.ThreadName = deriveTaskThreadName(task);
  opts.Timeout = cfg_.AgentTimeout;
  opts.SemanticInactivityTimeout = cfg_.CodexSemanticInactivityTimeout;
  opts.IdleWatchdogTimeout = provider == "opencode" ? cfg_.OpenCodeIdleWatchdog : Duration{0};
  opts.HandshakeTimeout = cfg_.CodexHandshakeTimeout;
  opts.SessionContinuityState = taskCtx.SessionContinuityState;
  opts.ResumeExpected = !task.PriorSessionID.empty();
  if (prepared.capability.ResumeSession) opts.ResumeSessionID = task.PriorSessionID;
  opts.SuppressResumeNotice = !task.ChannelID.empty() || issueContextSupportsReconstruction(task);
  opts.SuppressThinkingTranscript = provider == "zcode";
  opts.ExtraArgs = prepared.fixedArgs;
  for (const std::string& a : defaultArgsForProvider(cfg_, provider)) opts.ExtraArgs.push_back(a);
  if (task.Agent) {
    opts.CustomArgs = task.Agent->CustomArgs;
    // The task's Hermes home was prepared from the selected profile, so the agent is
    // not sent to that profile again.
    if (provider == "hermes") opts.CustomArgs = hermesLaunchArgs(opts.CustomArgs, !env.HermesHome.empty());
    opts.ThinkingLevel = task.Agent->ThinkingLevel;
    if (provider == "codex") opts.ServiceTier = task.Agent->ServiceTier;
    if (prepared.runtimeOwned) opts.ExternalAgentID = task.Agent->ExternalAgentID;
  }
  // 67. A level the model does not take is dropped rather than handed to a program
  // that would refuse it; when the catalogue cannot tell, the level goes through.
  if (!opts.ThinkingLevel.empty() && deps_.validateThinkingLevel) {
    auto [valid, lookupErr] =
        deps_.validateThinkingLevel(ctx, provider, prepared.executablePath, opts.Model, opts.ThinkingLevel);
    if (lookupErr) {
      taskLog.Warn("thinking_level: catalog lookup failed; passing through",
                   {{"provider", provider}, {"model", opts.Model}, {"thinking_level", opts.ThinkingLevel},
                    {"error", lookupErr}});
    } else if (!valid) {
      taskLog.Warn("thinking_level: not valid for this (provider, model); skipping injection",
                   {{"provider", provider}, {"model", opts.Model}, {"thinking_level", opts.ThinkingLevel}});
      opts.ThinkingLevel.clear();
    }
  }
  opts.McpConfig = prepared.mcpConfig;
  opts.ClaudeSettingsPath = env.ClaudeSettingsPath;
  opts.RunMode = prepared.effectiveRunMode;
  if (provider == "openclaw") opts.OpenclawMode = prepared.openclawMode;
  opts.CodexGatewayPinned = prepared.codexGatewayProvider.has_value();
  if (provider == "codex") opts.CodexShellEnvIncludeOnly = *codexShellEnv;
  opts.StartupStageCallback = prepared.observer->StageCallback();
  // 85. Live input.
  if (deps_.startTaskInput && offersLiveInput(provider, task, prepared.effectiveRunMode)) {
    opts.OnLiveInput = BuildLiveInputHook(deps_.startTaskInput, task.ID);
  }
  if (providerNeedsInlineSystemPrompt(provider) && !prepared.runtimeOwned) opts.SystemPrompt = prepared.brief;

  // 72. Goal runs: the goal bridge, closed on every way out (registered last, so it
  // runs first), and the goal hooks.
  std::shared_ptr<goalRun> goal;
  if (task.Goal) {
    auto bridge = runnerHooks_.goals->newGoalExecutionBridge(ctx, env.WorkDir, env.CodexHome, task);
    if (!bridge) {
      (void)prepared.env->ReleaseGoalLease();
      return Fail(bridge.error());
    }
    std::shared_ptr<goalExecutionBridge> shared(std::move(*bridge));
    goal = std::make_shared<goalRun>(shared, env.RootDir, task, prepared.goalProcessStopped);
    // The cleanup keeps both alive until the backend and its workers are gone.
    cleanups.Push([shared, keep = goal] {
      shared->close();
      (void)keep;
    });
    opts.Goal = goal->options();
    opts.ResumeSessionID = task.Goal->ThreadID;
    opts.ResumeExpected = !task.Goal->ThreadID.empty();
  }

  // Approvals and tracing (the approval half installs the hooks and their tracers).
  const bool traceOn = !prepared.codeAtlas && protocol::ResolveTraceEnabled(runtimeConfig);
  approvalSetup approvals;
  approvals.policy = resolveTaskApprovalPolicy(runtimeConfig);
  approvals.taskID = task.ID;
  approvals.provider = provider;
  approvals.runMode = prepared.effectiveRunMode;
  approvals.runID = prepared.traceRunID;
  approvals.capability = prepared.capability;
  approvals.traceEnabled = traceOn;
  approvals.codeAtlas = prepared.codeAtlas;
  approvals.client = client_;
  approvals.traceStore = deps_.traceStore;
  installApprovalHooks(opts, approvals);
  if (traceOn && prepared.capability.StreamDisplay && deps_.traceStore && !task.ID.empty() &&
      !prepared.traceRunID.empty()) {
    opts.TraceCallback = BuildTraceCallback(deps_.traceStore, task.ID, prepared.traceRunID, provider, true);
  }
  if (provider == "claude" || provider == "codebuddy") {
    opts.ClaudePermissionMode = protocol::ResolveClaudePermissionMode(runtimeConfig);
    if (provider == "claude" && (prepared.effectiveRunMode == "plan" || opts.ApprovalPolicy == "prompt")) {
      if (prepared.effectiveRunMode == "plan") opts.ClaudePermissionMode = "plan";
      opts.ClaudeUseSDKBridge = true;
    }
  }
  if (opts.ApprovalPolicy != "auto") taskLog.Info("approval policy active", {{"policy", opts.ApprovalPolicy}});
  if (opts.TraceCallback && prepared.requestedRunMode == "plan") {
    if (prepared.effectiveRunMode != "plan") {
      emitDaemonDisplayTrace(opts.TraceCallback, "status", "Plan mode unavailable",
                             localizedPlanUnsupportedMessage(provider, prepared.visibleLanguage),
                             Json{{"requested_run_mode", prepared.requestedRunMode},
                                  {"effective_run_mode", prepared.effectiveRunMode},
                                  {"provider", provider}});
    } else {
      emitDaemonDisplayTrace(opts.TraceCallback, "plan_stage", "Plan mode",
                             localizedPlanDraftingMessage(prepared.visibleLanguage), Json{{"stage", "planning"}});
    }
  }

  // 82.
  taskLog.Debug("invoking backend", {{"provider", provider},
                                     {"model", opts.Model},
                                     {"prompt_bytes", static_cast<std::int64_t>(prepared.prompt.size())},
                                     {"custom_args", static_cast<std::int64_t>(opts.CustomArgs.size())},
                                     {"extra_args", static_cast<std::int64_t>(opts.ExtraArgs.size())},
                                     {"mcp_config", !opts.McpConfig.empty()},
                                     {"inline_system_prompt", !opts.SystemPrompt.empty()},
                                     {"external_agent_id", opts.ExternalAgentID},
                                     {"resume_session", !opts.ResumeSessionID.empty()},
                                     {"timeout", opts.Timeout},
                                     {"idle_watchdog", cfg_.AgentIdleWatchdog}});

  // 84. Goal launch.
  if (goal) {
    // The launch authorisation follows the run's progress and pin, as every later report does.
    launchReports_.WaitFor(task.ID);
    if (Error err = goal->launch(ctx, *client_)) return Fail(err);
  }

  // 83-86. Execute.
  prepared.observer->MarkExecuteStart();
  messageSeqCounter msgSeq{0};
  Context execCtx = ctx;
  if (prepared.codeAtlas) {
    std::optional<codeAtlasTaskContext> atlas = runnerHooks_.codeAtlasContext(task);
    execCtx = withCodeAtlasExecution(ctx, false, atlas ? atlas->capability.localPath : std::string());
  }
  executeOutcome out = executeWithRetry(execCtx, backend.get(), prepared.prompt, &taskLog, prepared.observer.get(),
                                        opts, task.ID, task.WorkspaceID, task.ChatSessionID, msgSeq);
  // 87.
  if (out.err) {
    prepared.observer->MarkExecutionResult("error", "crash");
    return Fail(goal ? goal->executionFailed(out.err) : out.err);
  }
  // 88.
  prepared.observer->MarkExecutionResult(out.result.Status, startupResultErrorClass(out.result.Status));
  agent::Result result = out.result;
  std::int32_t tools = out.tools;

  auto channelBlocked = [&] {
    TaskResult r;
    r.Status = "blocked";
    r.Comment = std::string(kChannelContextUnavailableComment);
    r.FailureReason = "channel_context_unavailable";
    r.WorkDir = env.WorkDir;
    r.EnvRoot = env.RootDir;
    r.SessionContinuityState = "blocked";
    return r;
  };

  // 89. A resume that never produced a session: once more with a fresh one.
  if (!task.Goal && result.Status == "failed" && !task.PriorSessionID.empty() && result.SessionID.empty()) {
    taskCtx.SessionContinuityState = continuityStateAfterResumeLoss(task);
    taskCtx.PriorSessionResumeUnavailable = true;
    if (taskCtx.SessionContinuityState == kContinuityBlocked) return channelBlocked();
    taskLog.Warn("session resume failed, retrying with fresh session", {{"error", result.Error}});
    reportStartupObservationsAsync(task.ID, prepared.observer->Build(), taskLog, "resume attempt");
    agent::ExecOptions fresh = opts;
    fresh.SessionContinuityState = taskCtx.SessionContinuityState;
    prepared.observer =
        newStartupObserverForFreshRetry(provider, "local", fresh, [clock = clock_] { return clock->Now(); });
    executeOutcome second = executeWithRetry(execCtx, backend.get(), prepared.prompt, &taskLog,
                                             prepared.observer.get(), fresh, task.ID, task.WorkspaceID,
                                             task.ChatSessionID, msgSeq);
    if (second.err) {
      prepared.observer->MarkExecutionResult("error", "crash");
      taskLog.Error("fresh session also failed to start", {{"error", second.err}});
    } else {
      tools = second.tools;
      prepared.observer->MarkExecutionResult(second.result.Status, startupResultErrorClass(second.result.Status));
      std::map<std::string, agent::TokenUsage> usage = mergeUsage(result.Usage, second.result.Usage);
      result = second.result;
      result.Usage = std::move(usage);
    }
  }

  // 90. A Codex resume that silently started a new thread. A goal execution keeps its
  // thread through the goal record, not through the session continuity rules.
  if (!task.Goal && taskCtx.SessionContinuityState == kContinuityResumed && provider == "codex" &&
      prepared.observer->SessionMode() == "new") {
    taskCtx.SessionContinuityState = continuityStateAfterResumeLoss(task);
    if (taskCtx.SessionContinuityState == kContinuityBlocked) return channelBlocked();
  }

  // The atlas artifact is validated by the server (with one correction turn), a code
  // question's references here, before anything of the output is reported.
  if (prepared.codeAtlas && result.Status == "completed") {
    if (std::optional<codeAtlasTaskContext> atlas = runnerHooks_.codeAtlasContext(task)) {
      const std::string& phase = atlas->capability.phase;
      if (phase == "code_question") {
        if (runnerHooks_.validateQuestionReferences(env.WorkDir, atlas->capability.revision, result.Output)) {
          result.Status = "failed";
          result.Error = "invalid_agent_output";
          result.Output.clear();
        }
      } else if (phase != "conversation") {
        atlasRepairOps ops;
        ops.validate = [this, id = task.ID](const Context& c, const std::string& output) {
          return client_->ValidateTaskOutput(c, id, output);
        };
        ops.correct = [&, backendPtr = backend.get()](const Context& repairCtx, const std::string& correction) {
          agent::ExecOptions fresh = opts;
          fresh.ResumeSessionID.clear();
          fresh.ResumeExpected = false;
          return executeAndDrain(repairCtx, *backendPtr, correction, taskLog, nullptr, fresh, task.ID, msgSeq);
        };
        tools += validateAndRepairAtlas(ctx, ops, prepared.prompt,
                                        atlas->capability.outputContract == "code-atlas-refinement-v1", taskLog,
                                        task.ID, result);
      }
    }
  }

  // 92-93.
  taskLog.Info("agent finished", {{"status", result.Status},
                                  {"duration", roundedDuration(clock_->Now() - prepared.startedAt)},
                                  {"tools", static_cast<std::int64_t>(tools)}});
  if (prepared.codeAtlas) {
    taskLog.Debug("code atlas agent result detail",
                  {{"status", result.Status},
                   {"output_bytes", static_cast<std::int64_t>(result.Output.size())},
                   {"models_with_usage", static_cast<std::int64_t>(result.Usage.size())}});
  } else {
    taskLog.Debug("agent result detail", {{"status", result.Status},
                                          {"output_bytes", static_cast<std::int64_t>(result.Output.size())},
                                          {"session_id", result.SessionID},
                                          {"models_with_usage", static_cast<std::int64_t>(result.Usage.size())},
                                          {"agent_error", truncateLog(result.Error, 200)}});
  }

  // 96. Goal runs end in their final checkpoint.
  if (goal) return goal->finish(std::move(result), provider, env.WorkDir, env.RootDir);

  // 94-95.
  agentResultLimits limits{provider, cfg_.AgentTimeout, cfg_.AgentIdleWatchdog};
  TaskResult r = classifyAgentResult(result, limits, taskLog);
  r.SessionID = result.SessionID;
  r.WorkDir = env.WorkDir;
  r.EnvRoot = env.RootDir;
  r.Usage = usageEntries(provider, result.Usage);
  r.SessionContinuityState = taskCtx.SessionContinuityState;
  return r;
}

}  // namespace tavix::daemon
