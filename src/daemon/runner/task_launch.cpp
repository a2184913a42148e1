// The task runner's second half: from a prepared environment to the outcome the
// worker reports. It builds the agent's environment and backend, fills the execution
// options with their hooks, runs the agent through the rate-limit retry, retries once
// with a fresh session when a resume never produced one, and classifies the result.
#include <fmt/format.h>

#include "agent/kinds.h"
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
#include "daemon/runner/run_rules.h"
#include "daemon/state/shell_path.h"
#include "protocol/task_settings.h"
#include "taskfailure/classify.h"

namespace tavix::daemon {
namespace {

// A provider without an entry here gets an empty list, so fillExecOptions then appends nothing to
// the prepared fixed arguments.
std::vector<std::string> defaultArgsForProvider(const Config& cfg, const std::string& provider) {
  if (provider == "codex") return cfg.CodexArgs;
  if (provider == "claude") return cfg.ClaudeArgs;
  if (provider == "codebuddy") return cfg.CodeBuddyArgs;
  return {};
}

bool providerNeedsInlineSystemPrompt(const std::string& provider) {
  return agent::kindIs(provider, &agent::agentKind::inlineSystemPrompt);
}

// "crash" for an agent that errored or failed, "timeout" for a timed-out one.
std::string startupResultErrorClass(const std::string& status) {
  // A completed run ends up as "unknown" too, so the class means something only together with the
  // status that is passed beside it.
  if (status == "error" || status == "failed") return "crash";
  if (status == "timeout") return "timeout";
  return "unknown";
}

std::string localizedPlanUnsupportedMessage(const std::string& provider, const std::string& language) {
  // Only the exact tag "zh" selects Chinese. An empty language, or a longer tag such as "zh-CN",
  // gets the English text.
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
  // The cast cuts off fractions, so half a second is added first to round to the nearest second:
  // 1499 ms becomes 1999 ms and gives 1 s, while 1500 ms becomes 2000 ms and gives 2 s.
  return FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)));
}

}  // namespace

// Reasons are compared exactly and with case, so "Timeout" would fall through to "unknown".
// classifyAgentResult uses this mapping only for poisoned API errors; its watchdog, timeout and
// poisoned-output branches set their reasons unmapped.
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

// The entries come out in the order of the model names, because the map is sorted. A model is
// dropped only when all four counts are zero, so one with nothing but cache reads is still
// reported.
std::vector<TaskUsageEntry> usageEntries(const std::string& provider,
                                         const std::map<std::string, agent::TokenUsage>& usage) {
  std::vector<TaskUsageEntry> out;
  for (const auto& [model, u] : usage) {
    if (u.InputTokens == 0 && u.OutputTokens == 0 && u.CacheReadTokens == 0 && u.CacheWriteTokens == 0) continue;
    out.push_back({provider, model, u.InputTokens, u.OutputTokens, u.CacheReadTokens, u.CacheWriteTokens});
  }
  return out;
}

// Turns the agent's status into the status, comment and failure reason of the task. Session,
// directories, usage and continuity state stay unset here; taskLaunch::finish fills them in
// afterwards. A cancelled run gets a fixed comment, and its output and error are not carried over.
TaskResult classifyAgentResult(const agent::Result& r, const agentResultLimits& limits, const Logger& taskLog) {
  TaskResult out;
  if (r.Status == "cancelled") {
    out.Status = "cancelled";
    out.Comment = "task cancelled by server";
    return out;
  }
  if (r.Status == "completed") {
    out.Comment = r.Output;
    // A run can end as completed although its output is only a fallback text. The output stays in
    // Comment either way, so a blocked task still shows what the agent wrote.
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
  // Every exit below reports "blocked", whatever the agent's own status was; FailureReason is what
  // tells the cases apart.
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
    // The finished comment is examined, not r.Error, so the timeout text built above is classified
    // as well when the agent gave no error.
    auto [reason, unsafe] = classifyResumeUnsafeTimeout(limits.provider, out.Comment);
    if (unsafe) {
      taskLog.Warn("agent timed out with resume-unsafe session, classifying as blocked", {{"failure_reason", reason}});
      out.FailureReason = reason;
    } else {
      out.FailureReason = "timeout";
    }
    return out;
  }
  // Any status not handled above arrives here. Provider "claude" with status "failed" and an empty
  // error gives "claude execution failed", and that text is then what both classifiers read.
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

// The returned callback holds its own copies of the ids and a share of the store, so it stays
// usable after this call returns and the caller's strings are gone. The store must not be null,
// since it is used without a check.
agent::TraceCallback BuildTraceCallback(std::shared_ptr<trace::TraceStore> store, const std::string& taskID,
                                        const std::string& runID, const std::string& provider, bool streamDisplay) {
  return [store = std::move(store), taskID, runID, provider, streamDisplay](
             const std::string& channel, const std::string& content, const std::string& raw) {
    trace::TraceLine line;
    line.TaskID = taskID;
    line.RunID = runID;
    line.Provider = provider;
    // The default name is set before the filter below, so a line without a channel counts as
    // "normalized" and is stored even when streamDisplay is on.
    line.Channel = channel.empty() ? "normalized" : channel;
    // With streamDisplay on, these two channels are left out of the store entirely; with it off,
    // they are stored like the others.
    if (streamDisplay && (line.Channel == "raw_stdout" || line.Channel == "provider_event")) return;
    line.Content = content;
    line.RawPayload = raw;
    // Lines written while the task is being cancelled are still stored; a failing
    // store never disturbs the run.
    (void)store->Append(Context::Background(), std::move(line));
  };
}

std::string TaskRunner::managedZdotdir() {
  // The first caller does the setup while concurrent callers wait, and the path is then kept for
  // the life of the runner. Later changes to the environment or the configuration do not alter it.
  std::call_once(zdotdirOnce_, [this] {
    agentEnvHost host = agentEnvHost::From(deps_.env);
    // A host without an executable lookup does not end the setup here. The error is handed to
    // setupManagedZdotdir in place of the path.
    Result<std::string> exe = host.executable ? host.executable() : Result<std::string>(Fail(NewError("unknown executable")));
    zdotdirPath_ = setupManagedZdotdir(deps_.env, cfg_.Profile, cfg_.ConfigPath, exe, logger_);
  });
  return zdotdirPath_;
}

// Builds the variables with an empty run id in the argument list. launchAgentEnv adds the id
// afterwards, which lets the same map serve whether it was built ahead or on the spot.
std::map<std::string, std::string> TaskRunner::agentEnvWithoutRunID(const Task& task, const preparedTask& prepared,
                                                                   const std::string& credential,
                                                                   const Logger& taskLog) {
  const bool sharedBilling = task.Agent && task.Agent->BillingAccount == "shared";
  agentRunEnv run;
  // This points into prepared instead of copying, so prepared has to stay alive and unchanged
  // during the agentEnvForRun call. Without shared billing the pointer is left alone.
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
  // The credential is checked before the map is fetched or built, so a bad token ends the launch
  // even when an environment made ahead is waiting.
  if (!credential) {
    taskLog.Error("task auth token invalid; refusing to start agent", {{"error", credential.error()}});
    return Fail(credential.error());
  }
  // When a build was started ahead, its result is taken, waiting for it if need be; otherwise the
  // map is built now with the credential just checked.
  std::map<std::string, std::string> out = prepared.agentEnvAhead.valid()
                                                ? prepared.agentEnvAhead.get()
                                                : agentEnvWithoutRunID(task, prepared, *credential, taskLog);
  // No custom variable may set the run id, so it is laid on last.
  out["TAVIX_TASK_RUN_ID"] = prepared.traceRunID;
  return out;
}

// All conditions must hold: the Codex app-server dialect, no goal, an issue, and a mode other than
// plan. A chat task with an empty IssueID therefore gets no live input, even on Codex.
bool offersLiveInput(const std::string& provider, const Task& task, const std::string& runMode) {
  return agent::kindSpeaks(provider, agent::agentDialect::codexAppServer) && !task.Goal && !task.IssueID.empty() &&
         runMode != "plan";
}

agent::LiveInputRegistrar BuildLiveInputHook(TaskInputStarter start, const std::string& taskID) {
  // The agent knows only its thread and turn, so the hook adds the task id it captured. Starter
  // and id are held by value and do not depend on this call's arguments.
  return [start = std::move(start), taskID](const Context& ctx, const std::string& threadID,
                                            const std::string& turnID, agent::LiveInputHandler handler) {
    return start(ctx, taskID, threadID, turnID, std::move(handler));
  };
}

// One launch: what the first half prepared, and what the launch's steps made of it.
// Each step either goes on (it returns nothing) or ends the run with what it returns.
class taskLaunch {
 public:
  using stepEnd = std::optional<Result<TaskResult>>;

  // Nearly everything is held by reference, so the runner, context, task, prepared state, cleanups
  // and logger must outlive this object. prepared.env is dereferenced without a check and must be
  // set; a missing agent is allowed and gives an empty runtime configuration.
  taskLaunch(TaskRunner& runner, const Context& ctx, Task& task, preparedTask& prepared, cleanupStack& cleanups,
             const Logger& taskLog)
      : r_(runner), hooks_(runner.runnerHooks_), ctx_(ctx), task_(task), prepared_(prepared), cleanups_(cleanups),
        taskLog_(taskLog), provider_(prepared.provider), env_(*prepared.env), taskCtx_(prepared.taskCtx),
        runtimeConfig_(task.Agent ? task.Agent->RuntimeConfig : std::string()) {}

  stepEnd makeBackend();
  void fillExecOptions();
  stepEnd openGoalRun();
  void installApprovalsAndTrace();
  stepEnd execute();
  void checkAtlasOutput();
  Result<TaskResult> finish();

 private:
  TaskResult channelBlocked() const;

  TaskRunner& r_;
  const taskRunnerHooks& hooks_;
  const Context& ctx_;
  Task& task_;
  preparedTask& prepared_;
  cleanupStack& cleanups_;
  const Logger& taskLog_;
  const std::string& provider_;
  const execenv::Environment& env_;
  // This refers to the context inside prepared, so a continuity state changed in execute is the
  // one finish reports.
  execenv::TaskContextForEnv& taskCtx_;
  const std::string runtimeConfig_;

  // Filled by makeBackend and read by fillExecOptions, which is one reason why those two steps
  // must keep their order.
  std::vector<std::string> codexShellEnv_;
  std::unique_ptr<agent::Backend> backend_;
  // The retry and the correction turn work on copies of these options, so their changes to the
  // resume fields never reach this one.
  agent::ExecOptions opts_;
  std::shared_ptr<goalRun> goal_;
  Context execCtx_;
  // One counter serves the first run, the fresh retry and the atlas correction, so message numbers
  // continue across them instead of starting again.
  messageSeqCounter msgSeq_{0};
  agent::Result result_;
  // A fresh retry that returns a result replaces this count, while the atlas correction adds to
  // it.
  std::int32_t tools_ = 0;
};

// The agent's variables, the Codex shell's allowlist, the ZCode bridge check
// and the backend.
taskLaunch::stepEnd taskLaunch::makeBackend() {
  // Goal runs need the goal bookkeeping; without it a goal task is refused before
  // anything starts rather than run as an ordinary one.
  if (task_.Goal && !hooks_.goals) return Fail(NewError("goal executor bookkeeping unavailable"));

  Result<std::map<std::string, std::string>> agentEnv = r_.launchAgentEnv(task_, prepared_, taskLog_);
  if (!agentEnv) return Fail(agentEnv.error());
  // The Codex shell sees only the allowlisted names; written into the task's Codex home.
  Result<std::vector<std::string>> codexShellEnv = execenv::configureCodexTaskShellEnvironment(
      provider_, env_.CodexHome, r_.deps_.env.List(), *agentEnv, &taskLog_);
  if (!codexShellEnv) return Fail(codexShellEnv.error());
  codexShellEnv_ = std::move(*codexShellEnv);

  // A missing check function counts as an absent bridge, so a zcode task is refused in that case
  // too. This comes before the backend is created, so no agent has run.
  if (provider_ == "zcode" && (!r_.deps_.zcodeBridgeAvailable || !r_.deps_.zcodeBridgeAvailable(r_.deps_.env))) {
    return Fail(NewError(
        "ZCode 运行时的依赖 zcode-acp-server 尚未安装：请在 Runtimes 页对该运行时点击「一键安装」后重试；本次未执行任何修改。"));
  }

  // The backend.
  agent::Config bcfg;
  bcfg.ExecutablePath = prepared_.executablePath;
  bcfg.CLIVersion = prepared_.agentVersion;
  // The map is moved only now because the Codex shell set-up above still had to read it. It is
  // empty or unspecified from here on.
  bcfg.Env = std::move(*agentEnv);
  bcfg.EnvUnset = r_.agentEnvUnset();
  bcfg.Logger = r_.logger_;
  bcfg.TaskID = task_.ID;
  bcfg.RuntimeID = task_.RuntimeID;
  bcfg.DaemonVersion = r_.cfg_.CLIVersion;
  bcfg.CodexVersion = prepared_.codexVersion;
  // A factory set on the runner takes the place of agent::New. Only the chosen branch is
  // evaluated, so bcfg is moved from once.
  Result<std::unique_ptr<agent::Backend>> made = r_.backendFactory_ ? r_.backendFactory_(provider_, std::move(bcfg))
                                                                    : agent::New(provider_, std::move(bcfg));
  if (!made) return Fail(Wrap(made.error(), "create agent backend"));
  backend_ = std::move(*made);

  if (prepared_.codeAtlas) {
    taskLog_.Info("starting code atlas agent", {{"provider", provider_}, {"model", prepared_.entry.Model}});
  } else {
    taskLog_.Info("starting agent", {{"provider", provider_},
                                     {"workdir", env_.WorkDir},
                                     {"model", prepared_.entry.Model},
                                     {"reused", prepared_.workdirReused}});
  }
  if (!task_.PriorSessionID.empty()) taskLog_.Info("resuming session", {{"session_id", task_.PriorSessionID}});
  return std::nullopt;
}

// 64-81, 85. The execution options.
void taskLaunch::fillExecOptions() {
  const Config& cfg = r_.cfg_;
  agent::ExecOptions& opts = opts_;
  opts.Cwd = env_.WorkDir;
  opts.Model = prepared_.model;
  opts.VisibleLanguage = prepared_.visibleLanguage;
  opts.ThreadName = deriveTaskThreadName(task_);
  opts.Timeout = cfg.AgentTimeout;
  opts.SemanticInactivityTimeout = cfg.CodexSemanticInactivityTimeout;
  // Only opencode gets an idle limit through the options; for the other providers the field is
  // zero.
  opts.IdleWatchdogTimeout = provider_ == "opencode" ? cfg.OpenCodeIdleWatchdog : Duration{0};
  opts.HandshakeTimeout = cfg.CodexHandshakeTimeout;
  opts.SessionContinuityState = taskCtx_.SessionContinuityState;
  // Expected and possible are kept apart. With a prior session but a provider that cannot resume,
  // ResumeExpected is true while ResumeSessionID stays empty, so the backend can tell a lost
  // session from a first run.
  opts.ResumeExpected = !task_.PriorSessionID.empty();
  if (prepared_.capability.ResumeSession) opts.ResumeSessionID = task_.PriorSessionID;
  opts.SuppressResumeNotice = !task_.ChannelID.empty() || issueContextSupportsReconstruction(task_);
  opts.SuppressThinkingTranscript = provider_ == "zcode";
  opts.ExtraArgs = prepared_.fixedArgs;
  // The configured defaults go behind the fixed arguments: fixed "a" and default "b" give "a b".
  // The agent's own arguments are not mixed in but travel separately in CustomArgs.
  for (const std::string& a : defaultArgsForProvider(cfg, provider_)) opts.ExtraArgs.push_back(a);
  if (task_.Agent) {
    opts.CustomArgs = task_.Agent->CustomArgs;
    // The task's Hermes home was prepared from the selected profile, so the agent is
    // not sent to that profile again.
    if (provider_ == "hermes") opts.CustomArgs = hermesLaunchArgs(opts.CustomArgs, !env_.HermesHome.empty());
    opts.ThinkingLevel = task_.Agent->ThinkingLevel;
    if (agent::kindSpeaks(provider_, agent::agentDialect::codexAppServer)) opts.ServiceTier = task_.Agent->ServiceTier;
    if (prepared_.runtimeOwned) opts.ExternalAgentID = task_.Agent->ExternalAgentID;
  }
  // A level the model does not take is dropped rather than handed to a program
  // that would refuse it; when the catalogue cannot tell, the level goes through.
  if (!opts.ThinkingLevel.empty() && r_.deps_.validateThinkingLevel) {
    // The check reads the model and level set above, so it has to stay below both assignments. The
    // lookup error is tested first: after a failed lookup, the value of valid is ignored and the
    // level is kept.
    auto [valid, lookupErr] =
        r_.deps_.validateThinkingLevel(ctx_, provider_, prepared_.executablePath, opts.Model, opts.ThinkingLevel);
    if (lookupErr) {
      taskLog_.Warn("thinking_level: catalog lookup failed; passing through",
                    {{"provider", provider_}, {"model", opts.Model}, {"thinking_level", opts.ThinkingLevel},
                     {"error", lookupErr}});
    } else if (!valid) {
      taskLog_.Warn("thinking_level: not valid for this (provider, model); skipping injection",
                    {{"provider", provider_}, {"model", opts.Model}, {"thinking_level", opts.ThinkingLevel}});
      opts.ThinkingLevel.clear();
    }
  }
  opts.McpConfig = prepared_.mcpConfig;
  opts.ClaudeSettingsPath = env_.ClaudeSettingsPath;
  opts.RunMode = prepared_.effectiveRunMode;
  if (provider_ == "openclaw") opts.OpenclawMode = prepared_.openclawMode;
  opts.CodexGatewayPinned = prepared_.codexGatewayProvider.has_value();
  if (agent::kindIs(provider_, &agent::agentKind::codexHome)) opts.CodexShellEnvIncludeOnly = codexShellEnv_;
  // The hook belongs to the current observer. A fresh retry gets a new observer and puts that
  // one's hook into its own copy of the options.
  opts.StartupStageCallback = prepared_.observer->StageCallback();
  // Live input.
  if (r_.deps_.startTaskInput && offersLiveInput(provider_, task_, prepared_.effectiveRunMode)) {
    opts.OnLiveInput = BuildLiveInputHook(r_.deps_.startTaskInput, task_.ID);
  }
  // A runtime-owned agent does not get the brief this way, even when its provider takes an inline
  // system prompt.
  if (providerNeedsInlineSystemPrompt(provider_) && !prepared_.runtimeOwned) opts.SystemPrompt = prepared_.brief;
}

// Goal runs: the goal bridge, closed on every way out (registered last, so it
// runs first), and the goal hooks.
taskLaunch::stepEnd taskLaunch::openGoalRun() {
  if (!task_.Goal) return std::nullopt;
  auto bridge = hooks_.goals->newGoalExecutionBridge(ctx_, env_.WorkDir, env_.CodexHome, task_);
  // The lease is released here, and the outcome of that call is ignored, so the caller sees the
  // bridge's error and not a later one.
  if (!bridge) {
    (void)prepared_.env->ReleaseGoalLease();
    return Fail(bridge.error());
  }
  std::shared_ptr<goalExecutionBridge> shared(std::move(*bridge));
  // The stop flag is the one from prepared_, so whoever else holds it sees the same confirmation
  // that goalRun waits for.
  goal_ = std::make_shared<goalRun>(shared, env_.RootDir, task_, prepared_.goalProcessStopped);
  // The cleanup keeps both alive until the backend and its workers are gone.
  cleanups_.Push([shared, keep = goal_] {
    shared->close();
    (void)keep;
  });
  opts_.Goal = goal_->options();
  // This overwrites what fillExecOptions took from PriorSessionID, so openGoalRun must run after
  // it. A goal resumes its own thread; with an empty ThreadID nothing is resumed and
  // ResumeExpected becomes false.
  opts_.ResumeSessionID = task_.Goal->ThreadID;
  opts_.ResumeExpected = !task_.Goal->ThreadID.empty();
  return std::nullopt;
}

// Approvals and tracing (the approval half installs the hooks and their tracers),
// the Claude permission mode and the plan-mode notices.
void taskLaunch::installApprovalsAndTrace() {
  agent::ExecOptions& opts = opts_;
  // Code atlas tasks are not traced, even when the runtime configuration turns tracing on.
  const bool traceOn = !prepared_.codeAtlas && protocol::ResolveTraceEnabled(runtimeConfig_);
  approvalSetup approvals;
  approvals.policy = resolveTaskApprovalPolicy(runtimeConfig_);
  approvals.taskID = task_.ID;
  approvals.provider = provider_;
  approvals.runMode = prepared_.effectiveRunMode;
  approvals.runID = prepared_.traceRunID;
  approvals.capability = prepared_.capability;
  approvals.traceEnabled = traceOn;
  approvals.codeAtlas = prepared_.codeAtlas;
  approvals.client = r_.client_;
  approvals.traceStore = r_.deps_.traceStore;
  // The permission mode and the log line below read opts.ApprovalPolicy, so the approval hooks
  // must be installed before them.
  installApprovalHooks(opts, approvals);
  if (traceOn && prepared_.capability.StreamDisplay && r_.deps_.traceStore && !task_.ID.empty() &&
      !prepared_.traceRunID.empty()) {
    // The last argument is true, so lines on the raw_stdout and provider_event channels are not
    // stored for these runs.
    opts.TraceCallback = BuildTraceCallback(r_.deps_.traceStore, task_.ID, prepared_.traceRunID, provider_, true);
  }
  if (agent::kindIs(provider_, &agent::agentKind::claudePermissionModes)) {
    opts.ClaudePermissionMode = protocol::ResolveClaudePermissionMode(runtimeConfig_);
    // The bridge is needed for plan mode or for a policy that prompts. Plan mode replaces the
    // resolved permission mode with "plan"; a "prompt" policy in another mode keeps the resolved
    // one. With neither, the bridge flag is left as it was.
    if (agent::kindIs(provider_, &agent::agentKind::sdkBridge) &&
        (prepared_.effectiveRunMode == "plan" || opts.ApprovalPolicy == "prompt")) {
      if (prepared_.effectiveRunMode == "plan") opts.ClaudePermissionMode = "plan";
      opts.ClaudeUseSDKBridge = true;
    }
  }
  if (opts.ApprovalPolicy != "auto") taskLog_.Info("approval policy active", {{"policy", opts.ApprovalPolicy}});
  // The notices travel through the trace, so without a callback none is sent. A request for "plan"
  // that became another mode reports plan mode as unavailable; one that stayed "plan" announces
  // drafting.
  if (opts.TraceCallback && prepared_.requestedRunMode == "plan") {
    if (prepared_.effectiveRunMode != "plan") {
      emitDaemonDisplayTrace(opts.TraceCallback, "status", "Plan mode unavailable",
                             localizedPlanUnsupportedMessage(provider_, prepared_.visibleLanguage),
                             Json{{"requested_run_mode", prepared_.requestedRunMode},
                                  {"effective_run_mode", prepared_.effectiveRunMode},
                                  {"provider", provider_}});
    } else {
      emitDaemonDisplayTrace(opts.TraceCallback, "plan_stage", "Plan mode",
                             localizedPlanDraftingMessage(prepared_.visibleLanguage), Json{{"stage", "planning"}});
    }
  }

  // For the prompt, the arguments, the MCP configuration and the system prompt, only sizes or
  // yes-or-no flags are logged, not their content.
  taskLog_.Debug("invoking backend", {{"provider", provider_},
                                      {"model", opts.Model},
                                      {"prompt_bytes", static_cast<std::int64_t>(prepared_.prompt.size())},
                                      {"custom_args", static_cast<std::int64_t>(opts.CustomArgs.size())},
                                      {"extra_args", static_cast<std::int64_t>(opts.ExtraArgs.size())},
                                      {"mcp_config", !opts.McpConfig.empty()},
                                      {"inline_system_prompt", !opts.SystemPrompt.empty()},
                                      {"external_agent_id", opts.ExternalAgentID},
                                      {"resume_session", !opts.ResumeSessionID.empty()},
                                      {"timeout", opts.Timeout},
                                      {"idle_watchdog", r_.cfg_.AgentIdleWatchdog}});
}

// Returned straight from execute, so neither the atlas check nor finish runs and the agent's
// result is not classified. Session id and usage are left unset.
TaskResult taskLaunch::channelBlocked() const {
  TaskResult r;
  r.Status = "blocked";
  r.Comment = std::string(kChannelContextUnavailableComment);
  r.FailureReason = "channel_context_unavailable";
  r.WorkDir = env_.WorkDir;
  r.EnvRoot = env_.RootDir;
  r.SessionContinuityState = "blocked";
  return r;
}

// The goal launch, the execution, and once more with a fresh session when a
// resume never produced one.
taskLaunch::stepEnd taskLaunch::execute() {
  // Goal launch.
  if (goal_) {
    // The launch authorisation follows the run's progress and pin, as every later report does.
    r_.launchReports_.WaitFor(task_.ID);
    // A refused launch ends the run before the backend is called; the bridge is then closed by the
    // cleanup openGoalRun registered.
    if (Error err = goal_->launch(ctx_, *r_.client_)) return Fail(err);
  }

  // Marked after the goal launch, so the wait for earlier reports and for the server's permission
  // does not count as execution time.
  prepared_.observer->MarkExecuteStart();
  execCtx_ = ctx_;
  if (prepared_.codeAtlas) {
    std::optional<codeAtlasTaskContext> atlas = hooks_.capabilities->codeAtlasContext(task_);
    // Without an atlas context the local path is passed as an empty string. The same execution
    // context is used again for the fresh retry.
    execCtx_ = withCodeAtlasExecution(ctx_, false, atlas ? atlas->capability.localPath : std::string());
  }
  executeOutcome out = r_.executeWithRetry(execCtx_, backend_.get(), prepared_.prompt, &taskLog_,
                                           prepared_.observer.get(), opts_, task_.ID, task_.WorkspaceID,
                                           task_.ChatSessionID, msgSeq_);
  // An error here means the execution gave no usable result. An agent that ran and failed comes
  // back without one, with the failure in result.Status instead.
  if (out.err) {
    prepared_.observer->MarkExecutionResult("error", "crash");
    return Fail(goal_ ? goal_->executionFailed(out.err) : out.err);
  }
  prepared_.observer->MarkExecutionResult(out.result.Status, startupResultErrorClass(out.result.Status));
  result_ = out.result;
  tools_ = out.tools;

  // A resume that never produced a session: once more with a fresh one.
  if (!task_.Goal && result_.Status == "failed" && !task_.PriorSessionID.empty() && result_.SessionID.empty()) {
    // Retried only when no session ever opened: prior session "s1" with status "failed" and an
    // empty SessionID comes here, while a failure that reports a SessionID is kept as it is. The
    // new state is computed first because it may forbid the retry.
    taskCtx_.SessionContinuityState = continuityStateAfterResumeLoss(task_);
    taskCtx_.PriorSessionResumeUnavailable = true;
    if (taskCtx_.SessionContinuityState == kContinuityBlocked) return channelBlocked();
    taskLog_.Warn("session resume failed, retrying with fresh session", {{"error", result_.Error}});
    // The first attempt's timings are sent now, since the observer is replaced a few lines below
    // and its data would otherwise not be reported.
    r_.reportStartupObservationsAsync(task_.ID, prepared_.observer->Build(), taskLog_, "resume attempt");
    // The copy must exist before the new observer is made, because that call changes it: it drops
    // the resume and installs the new stage hook.
    agent::ExecOptions fresh = opts_;
    fresh.SessionContinuityState = taskCtx_.SessionContinuityState;
    prepared_.observer =
        newStartupObserverForFreshRetry(provider_, "local", fresh, [clock = r_.clock_] { return clock->Now(); });
    executeOutcome second = r_.executeWithRetry(execCtx_, backend_.get(), prepared_.prompt, &taskLog_,
                                                prepared_.observer.get(), fresh, task_.ID, task_.WorkspaceID,
                                                task_.ChatSessionID, msgSeq_);
    if (second.err) {
      prepared_.observer->MarkExecutionResult("error", "crash");
      // result_ and tools_ are left untouched, so the run goes on with the failed result of the
      // first attempt and reports that error.
      taskLog_.Error("fresh session also failed to start", {{"error", second.err}});
    } else {
      tools_ = second.tools;
      prepared_.observer->MarkExecutionResult(second.result.Status, startupResultErrorClass(second.result.Status));
      // Merged before result_ is overwritten, as the first attempt's usage would be lost
      // otherwise. Tokens of both attempts are reported, but output, status and tool count come
      // from the second alone.
      std::map<std::string, agent::TokenUsage> usage = mergeUsage(result_.Usage, second.result.Usage);
      result_ = second.result;
      result_.Usage = std::move(usage);
    }
  }

  // A Codex resume that silently started a new thread. A goal execution keeps its
  // thread through the goal record, not through the session continuity rules.
  if (!task_.Goal && taskCtx_.SessionContinuityState == kContinuityResumed &&
      agent::kindSpeaks(provider_, agent::agentDialect::codexAppServer) &&
      prepared_.observer->SessionMode() == "new") {
    // The agent's output stands; only the reported state changes, unless the loss of the session
    // makes the state blocked and the result is discarded.
    taskCtx_.SessionContinuityState = continuityStateAfterResumeLoss(task_);
    if (taskCtx_.SessionContinuityState == kContinuityBlocked) return channelBlocked();
  }
  return std::nullopt;
}

// The atlas artifact is validated by the server (with one correction turn), a code
// question's references here, before anything of the output is reported.
void taskLaunch::checkAtlasOutput() {
  if (!prepared_.codeAtlas || result_.Status != "completed") return;
  std::optional<codeAtlasTaskContext> atlas = hooks_.capabilities->codeAtlasContext(task_);
  if (!atlas) return;
  const std::string& phase = atlas->capability.phase;
  // Questions have their references checked here and other phases go to the server, but a
  // "conversation" output passes without either check.
  if (phase == "code_question") {
    // A true value means the references were refused. The output is cleared and the error becomes
    // the comment, so classifyAgentResult later reports the task as blocked with
    // "invalid_agent_output".
    if (hooks_.capabilities->validateQuestionReferences(env_.WorkDir, atlas->capability.revision, result_.Output)) {
      result_.Status = "failed";
      result_.Error = "invalid_agent_output";
      result_.Output.clear();
    }
  } else if (phase != "conversation") {
    atlasRepairOps ops;
    ops.validate = [client = r_.client_, id = task_.ID](const Context& c, const std::string& output) {
      return client->ValidateTaskOutput(c, id, output);
    };
    // The lambda uses this and the backend's plain pointer, so it may only be called while this
    // object lives, as during the call below.
    ops.correct = [this, backendPtr = backend_.get()](const Context& repairCtx, const std::string& correction) {
      agent::ExecOptions fresh = opts_;
      // The correction starts in a new session and cannot lean on the earlier conversation. It
      // calls executeAndDrain directly, without the rate-limit retry and without an observer.
      fresh.ResumeSessionID.clear();
      fresh.ResumeExpected = false;
      return r_.executeAndDrain(repairCtx, *backendPtr, correction, taskLog_, nullptr, fresh, task_.ID, msgSeq_);
    };
    // The correction's tool calls are added to those of the main run. The flag is true only for
    // the one refinement contract named here.
    tools_ += validateAndRepairAtlas(ctx_, ops, prepared_.prompt,
                                     atlas->capability.outputContract == "code-atlas-refinement-v1", taskLog_,
                                     task_.ID, result_);
  }
}

// The result: a goal run's final checkpoint, else the classified outcome.
Result<TaskResult> taskLaunch::finish() {
  // The duration runs from prepared_.startedAt until now, so it includes a fresh retry and an
  // atlas correction, not just the last execution.
  taskLog_.Info("agent finished", {{"status", result_.Status},
                                   {"duration", roundedDuration(r_.clock_->Now() - prepared_.startedAt)},
                                   {"tools", static_cast<std::int64_t>(tools_)}});
  if (prepared_.codeAtlas) {
    taskLog_.Debug("code atlas agent result detail",
                   {{"status", result_.Status},
                    {"output_bytes", static_cast<std::int64_t>(result_.Output.size())},
                    {"models_with_usage", static_cast<std::int64_t>(result_.Usage.size())}});
  } else {
    // The agent's error is cut to 200 for the log, while the result keeps it in full. The atlas
    // branch above logs neither the session id nor the error.
    taskLog_.Debug("agent result detail", {{"status", result_.Status},
                                           {"output_bytes", static_cast<std::int64_t>(result_.Output.size())},
                                           {"session_id", result_.SessionID},
                                           {"models_with_usage", static_cast<std::int64_t>(result_.Usage.size())},
                                           {"agent_error", truncateLog(result_.Error, 200)}});
  }

  // Goal runs end in their final checkpoint.
  if (goal_) return goal_->finish(std::move(result_), provider_, env_.WorkDir, env_.RootDir);

  agentResultLimits limits{provider_, r_.cfg_.AgentTimeout, r_.cfg_.AgentIdleWatchdog};
  // Classification builds a new TaskResult, so the session, directories, usage and state have to
  // be assigned after it.
  TaskResult r = classifyAgentResult(result_, limits, taskLog_);
  r.SessionID = result_.SessionID;
  r.WorkDir = env_.WorkDir;
  r.EnvRoot = env_.RootDir;
  r.Usage = usageEntries(provider_, result_.Usage);
  r.SessionContinuityState = taskCtx_.SessionContinuityState;
  // The pages go up after the report: a refusal then would reach nobody but the log.
  if (r.Status == "completed" && hooks_.codeWiki) {
    // A refusal leaves the status "completed" and is only added to the comment. "Done" becomes
    // "Done", a blank line and the refusal sentence; an empty comment gets the sentence without
    // the blank line.
    if (std::string refused = hooks_.codeWiki->codeWikiRefusal(task_); !refused.empty()) {
      taskLog_.Warn("code wiki pages will not be uploaded", {{"error", refused}});
      r.Comment += (r.Comment.empty() ? "" : "\n\n") + std::string("The code wiki was not uploaded: ") + refused;
    }
  }
  return r;
}

// The launch half, step by step.
Result<TaskResult> TaskRunner::launchPreparedTask(const Context& ctx, Task& task, preparedTask& prepared,
                                                  cleanupStack& cleanups, const Logger& taskLog) {
  // The launch object ends with this function, while the cleanups belong to the caller and can run
  // later. That is why the goal cleanup captures shared pointers and not the launch itself.
  taskLaunch launch(*this, ctx, task, prepared, cleanups, taskLog);
  // A step that returns a value ends the launch with it, whether that is an error or a finished
  // blocked result. The order is fixed, as later steps read or overwrite what earlier ones stored.
  if (auto end = launch.makeBackend()) return std::move(*end);
  launch.fillExecOptions();
  if (auto end = launch.openGoalRun()) return std::move(*end);
  launch.installApprovalsAndTrace();
  if (auto end = launch.execute()) return std::move(*end);
  launch.checkAtlasOutput();
  return launch.finish();
}

}  // namespace tavix::daemon
