// The task runner: one claimed task from its checks to the TaskResult the worker
// reports (the runner reports no outcome itself). The first half (runTask) checks the
// task, takes what the run holds (the per-task records, repository refs, pins, the
// prepare lease, the environment, the temporary directory) and builds the brief and
// the prompt; the launch half (launchPreparedTask) builds the agent's environment and
// backend and runs it through the rate-limit retry and the message drain. Each half
// reads as a sequence of named steps: taskRun (task_runner.cpp) and taskLaunch
// (task_launch.cpp), one member function a step, each of which goes on or ends the
// run with its result.
//
// The run keeps everything it takes in one cleanupStack; the stack runs its actions
// in reverse order exactly once, on every way out, exceptions included. The seams of
// taskRunnerHooks reach what the runner does not own (task_neighbours.h, agent_env.h)
// and let a test replace the launch half; the neighbours come in once, through
// TaskRunnerDeps (below). Beyond those it calls only libraries: the agent backends,
// execenv and the prompt builders; the daemon only through its services, and never
// the claims.
//
// TaskRunner owns the runner hooks, the skill bundles, the shared-billing service, the
// code-atlas activity reporter factory, the backend factory, the managed zsh start-up
// directory and the count of the start-up reports still being posted.
//
// Threads. runTask runs on its task's worker thread; many runs share the runner at
// once. What a run posts on the side (its start-up and launch reports, the code-wiki
// sync) runs as the daemon's short tasks (deps.services), the start-up reports
// counted by startupReports_. One attempt's own threads are executeAndDrain's
// (exec_drain.h) and are joined before it returns.
// Locks. startupReports_ has its own; zdotdirPath_ is written once under zdotdirOnce_
// and only read after; the seams (hooks, shared billing, atlas reporter, backend
// factory) are set before the daemon runs and only read after, so they need none. A
// step holds no lock of the runner while it calls a neighbour; what the neighbours
// lock is theirs (see their headers).
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/capability.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/timefmt.h"
#include "daemon/ports/daemon_services.h"
#include "daemon/execenv/execenv.h"
#include "daemon/execenv/task_context.h"
#include "daemon/outbox/report_outbox.h"
#include "daemon/runner/launch_reports.h"
#include "daemon/runner/agent_env.h"
#include "daemon/runner/exec_drain.h"
#include "daemon/runner/startup_observer.h"
#include "daemon/ports/task_neighbours.h"
#include "daemon/runner/task_skill_bundles.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/task.h"
#include "daemon/serverlink/task_result.h"
#include "daemon/state/agent_discovery.h"
#include "daemon/state/config.h"
#include "daemon/trace/store.h"

namespace tavix::daemon {

class GoalExecutors;
class LocalRoutes;
class taskRun;
class taskLaunch;

// Actions run last registered first, each once. The stack runs when it is destroyed
// unless Run was called before.
class cleanupStack {
 public:
  cleanupStack() = default;
  cleanupStack(const cleanupStack&) = delete;
  cleanupStack& operator=(const cleanupStack&) = delete;
  ~cleanupStack() { Run(); }

  void Push(std::function<void()> action) { actions_.push_back(std::move(action)); }
  // An action that throws does not keep the others from running.
  void Run() noexcept;
  std::size_t Size() const { return actions_.size(); }
  // Called before each action and once after the last one that ran, so a caller can
  // see what every action gave back and in which order. A probe that throws is ignored.
  void SetProbe(std::function<void()> probe) { probe_ = std::move(probe); }

 private:
  std::vector<std::function<void()>> actions_;
  std::function<void()> probe_;
};

// Everything the launch half of the run needs from the first half.
struct preparedTask {
  std::string provider;
  int slot = 0;
  AgentEntry entry;              // the agent table's entry (empty for a custom profile without one)
  std::string executablePath;
  std::string agentVersion;
  std::vector<std::string> fixedArgs;  // a custom profile's
  std::string model;
  std::string mcpConfig;               // merged, raw JSON
  std::string openclawMode;
  std::map<std::string, std::string> managedEnv;  // the agent's overrides after shared billing
  std::optional<execenv::CodexGatewayProvider> codexGatewayProvider;
  std::string codexVersion;
  agent::Capability capability;
  std::string requestedRunMode;
  std::string effectiveRunMode;
  std::string visibleLanguage;
  std::optional<execenv::Environment> env;
  bool reuseSucceeded = false;
  bool workdirReused = false;
  std::string taskTempDir;
  std::string brief;
  std::string prompt;
  std::string traceRunID;
  SysTime startedAt{};
  // The agent's variables without the run id, made beside the start report's round
  // trip from fields of this record that the run no longer changes by then; invalid
  // when they are made at the launch instead.
  std::shared_future<std::map<std::string, std::string>> agentEnvAhead;
  bool runtimeOwned = false;
  bool codeAtlas = false;
  // Set by the goal hooks once the agent process is confirmed stopped.
  std::shared_ptr<std::atomic<bool>> goalProcessStopped;
  // The observer in force; the launch half may replace it for a fresh-session retry,
  // and the final report takes whichever is here when the run ends.
  std::shared_ptr<startupObserver> observer;
  execenv::TaskContextForEnv taskCtx;
};

struct hermesProfile {
  std::string sourceHome;
  bool sourceMustExist = false;
  std::map<std::string, std::string> env;
};

// Where a run's agent program finds its home, gateway, session store and temporary
// directory, as execenv lays them out: the OpenClaw mode and gateway pin of the
// agent's runtime configuration (its warnings in the task's log), the Codex gateway of
// the agent's variables, the Hermes home the task's overlay mirrors, the Codex session
// store of an agent and issue ("" for none), and the task's private temporary
// directory. The runner's own rules (defaultAgentEnvRules) unless a test hands in
// others.
class agentEnvRules {
 public:
  virtual ~agentEnvRules() = default;
  virtual std::pair<std::string, execenv::OpenclawGatewayPin> decodeOpenclawRuntimeConfig(
      const std::string& runtimeConfig, const Logger& taskLog) const = 0;
  virtual std::optional<execenv::CodexGatewayProvider> codexGatewayProviderFromCustomEnv(
      const std::map<std::string, std::string>& customEnv) const = 0;
  virtual Result<hermesProfile> resolveHermesProfile(const AgentData& agent) const = 0;
  virtual std::string codexSessionStorePath(const std::string& profile, const std::string& agentID,
                                            const std::string& issueID) const = 0;
  virtual Result<std::string> ensureTaskTempDir(const std::string& envRoot, const std::string& workspaceID,
                                                const std::string& taskID, const Env& env) const = 0;
};
// The runner's rules: execenv's layout, the agent's own HERMES_HOME and profile
// arguments, ensureTaskTempDir in the daemon's environment.
const agentEnvRules& defaultAgentEnvRules();
// The capability tasks of a runner that was given none: no capability runs, and a
// code-atlas or meeting task fails before anything is prepared; every code
// question's answer is refused ("invalid_agent_output").
const capabilityRuns& noCapabilityRuns();

// The neighbours of the runner. Each unset member has the default of
// defaultTaskRunnerHooks; set the hooks before Run.
struct taskRunnerHooks {
  // The capability tasks (task_neighbours.h); unset, noCapabilityRuns.
  std::shared_ptr<const capabilityRuns> capabilities;
  // The code wiki's copies and uploads (task_neighbours.h); unset, no task's brief
  // points at a copy and nothing is uploaded.
  std::shared_ptr<codeWikiCopies> codeWiki;
  // The runtime's MCP servers merged under the agent's own; unset, the agent's own
  // configuration.
  std::function<Result<std::string>(const std::string& provider, const std::string& agentMcpConfig)>
      mergeRuntimeAndAgentMcpConfig;
  // The agent program's home, gateway, store and temporary directory; unset,
  // defaultAgentEnvRules.
  std::shared_ptr<const agentEnvRules> envRules;
  // Goal runs: the goal executor records and bridges; unset, a goal task is refused
  // before its agent starts.
  std::shared_ptr<const GoalExecutors> goals;
  // Set as the probe of the run's cleanup stack (cleanupStack::SetProbe); unset, none.
  std::function<void()> cleanupProbe;
  // The launch half; unset, launchPreparedTask.
  std::function<Result<TaskResult>(const Context&, Task&, preparedTask&, cleanupStack&)> launch;
  // Where the DingTalk program is, for the agent's PATH ("" when nowhere); unset, the
  // daemon's PATH alone is searched.
  std::function<std::string()> dwsPath;
};

// The hooks with every unset member filled by its default: no capability runs, no
// code wiki, the agent's own MCP configuration, the runner's agent environment
// rules, and no goal executor record.
taskRunnerHooks defaultTaskRunnerHooks(taskRunnerHooks hooks);

// Small rules of the run.
// The issue snapshot of an issue task (no channel, no chat) must belong to it.
bool issueSnapshotUsable(const Task& task);
// Pins the brief mode at its current value unless it is pinned already.
void pinRuntimeBriefMode(Task* task);
// The task as the environment and the brief see it.
execenv::TaskContextForEnv buildTaskContextForEnv(const Task& task, bool runtimeOwned);

// The launch half's rules, apart from the daemon so they can be checked on their own.
struct agentResultLimits {
  std::string provider;
  Duration timeout{0};       // the configured agent timeout
  Duration idleWatchdog{0};  // the configured agent idle watchdog
};
// The task result of an agent's final result (status, comment, failure reason).
TaskResult classifyAgentResult(const agent::Result& r, const agentResultLimits& limits, const Logger& taskLog);
// The failure reason reported for a poisoned API error's reason.
std::string mapToTaxonomy(std::string_view reason);
// One entry per model with a non-zero counter.
std::vector<TaskUsageEntry> usageEntries(const std::string& provider,
                                         const std::map<std::string, agent::TokenUsage>& usage);
// Stores a run's agent output lines in the trace store; with stream display the raw
// channels are dropped.
agent::TraceCallback BuildTraceCallback(std::shared_ptr<trace::TraceStore> store, const std::string& taskID,
                                        const std::string& runID, const std::string& provider, bool streamDisplay);
// Starts live input for one turn of a task: (context, task id, thread id, turn id,
// the turn's handler) → the stop function.
using TaskInputStarter = std::function<std::function<void()>(const Context&, const std::string& taskID,
                                                             const std::string& threadID, const std::string& turnID,
                                                             agent::LiveInputHandler)>;
// Whether a run is offered live input: Codex issue runs outside goal and plan mode.
bool offersLiveInput(const std::string& provider, const Task& task, const std::string& runMode);
// The run's live-input hook: each turn's registration starts live input for the task.
agent::LiveInputRegistrar BuildLiveInputHook(TaskInputStarter start, const std::string& taskID);

// The texts of the early results.
inline constexpr std::string_view kIssueContextUnavailableComment =
    "无法加载本 issue 的历史上下文，本次未启动智能体，请重试。";
inline constexpr std::string_view kChannelContextUnavailableComment =
    "无法安全恢复本次 Channel 上下文：服务端频道快照不可用或存在冲突，请重新发送当前请求确认上下文；本次未执行代码修改。";


// Creates the agent backend of one run.
using BackendFactory = std::function<Result<std::unique_ptr<agent::Backend>>(const std::string& kind, agent::Config)>;


// What a run needs of the runner's neighbours. Every call comes from the task's
// worker thread (the cleanups too) and must be safe from several at once. Filled by
// the daemon before it runs.
struct TaskRunnerDeps {
  Config cfg;
  Env env;
  std::shared_ptr<Clock> clock;
  Logger logger;
  std::shared_ptr<Client> client;
  std::shared_ptr<trace::TraceStore> traceStore;  // none when the store could not be opened
  // The per-task records the control server's routes read while the task runs.
  std::shared_ptr<LocalRoutes> localRoutes;
  // The daemon (daemon_services.h): its short tasks, on threads it joins at stop, and
  // the bound control port and secret, as the agent's environment carries them.
  // Outlives the runner.
  daemonServices* services = nullptr;
  // The neighbours that own the data a run takes and gives back (task_neighbours.h);
  // each outlives the runner.
  runnerAgentTable* agentTable = nullptr;
  taskRepoRefs* repos = nullptr;
  envRootPinning* pins = nullptr;
  prepareLease* lease = nullptr;
  // Where a run's last message batch is kept while it is posted, so that what cannot
  // be posted is delivered later (outbox/); none: it is lost. Outlives the runner.
  ReportOutbox* outbox = nullptr;
  // Whether the ZCode bridge program can be found.
  std::function<bool(const Env&)> zcodeBridgeAvailable;
  // Whether `level` is a thinking level of `model` (empty: the default model) for the
  // provider's program at `path`; the error of a catalogue that could not answer.
  // Empty: every level passes through unchecked.
  std::function<std::pair<bool, Error>(const Context& ctx, const std::string& provider, const std::string& path,
                                       const std::string& model, const std::string& level)>
      validateThinkingLevel;
  // Live input of a Codex turn (liveinput/); empty: no run is offered live input.
  TaskInputStarter startTaskInput;
  // Told of the environment root of every task (a code-atlas run's aside) as soon as
  // the root is made, and again once it is prepared, before anything runs in it, so
  // that the root has its GC record even when the run never reaches its end (it fails,
  // the daemon is killed while it prepares). Empty: nobody is told.
  std::function<void(const Task& task, const std::string& envRoot, bool localDirectory)> environmentPrepared;
};

class TaskRunner {
 public:
  explicit TaskRunner(TaskRunnerDeps deps);
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // ---- Seams, set before the daemon runs ----
  // The runner's neighbours (see taskRunnerHooks).
  void setTaskRunnerHooks(taskRunnerHooks hooks);
  // Edits the hooks in place (unset members get their defaults again), so that each
  // provider of hooks sets only its own; before Run.
  void updateTaskRunnerHooks(const std::function<void(taskRunnerHooks&)>& edit);
  // The backend of each run; by default agent::New.
  void setBackendFactory(BackendFactory factory);
  // The code-atlas activity reporter of activity-only runs; unset, none runs.
  void setAtlasActivityReporterFactory(atlasActivityReporterFactory factory);
  // What the drain's collected thinking text becomes before it is posted; unset, as is.
  void setThinkingScrubber(
      std::function<std::string(const Context&, const std::string& workDir, const std::string& text)> scrub);
  // The share service of runtime sharing that shared billing goes through; unset, a
  // shared-billing task fails before its agent starts.
  class sharedBillingService {
   public:
    virtual ~sharedBillingService() = default;
    // Refreshes the workspace's share configuration from the server.
    virtual Error refreshShareWorkspace(const Context& ctx, const std::string& workspaceID) = 0;
    // Adds the gateway variables to env; the cleanup withdraws the task's session.
    virtual Result<std::function<void()>> applySharedBillingEnv(const Context& ctx, const Task& task,
                                                                const std::string& provider,
                                                                std::map<std::string, std::string>& env) = 0;
  };
  void setSharedBillingService(std::shared_ptr<sharedBillingService> service);

  // ---- The run ----
  // One claimed task up to the launch of its agent: the checks, the environment, the
  // start report, the session gates, the brief and the prompt; then the launch half.
  Result<TaskResult> runTask(const Context& ctx, const TaskPtr& task, const std::string& provider, int slot,
                             const Logger& taskLog);
  // The launch and outcome half of the run, handed everything the first half resolved.
  Result<TaskResult> launchPreparedTask(const Context& ctx, Task& task, preparedTask& prepared,
                                        cleanupStack& cleanups, const Logger& taskLog);
  // The variables the agent of a prepared run starts with: the checked task token,
  // the agent's environment and the runner's additions (agentEnvForRun); the refusal
  // when the task carries no task-scoped token.
  Result<std::map<std::string, std::string>> launchAgentEnv(const Task& task, const preparedTask& prepared,
                                                            const Logger& taskLog);
  // launchAgentEnv's variables for an accepted token, without TAVIX_TASK_RUN_ID.
  std::map<std::string, std::string> agentEnvWithoutRunID(const Task& task, const preparedTask& prepared,
                                                          const std::string& credential, const Logger& taskLog);
  // The managed zsh start-up directory, made once per runner; "" when there is none.
  std::string managedZdotdir();

  // ---- Agent process environment, skill bundles and shared billing ----
  // The variables of one agent run: buildAgentEnv on the daemon's settings and own
  // environment, the runner's additions (applyAgentRunEnv) and the bound control
  // port and secret, logged as "agent spawn env prepared".
  std::map<std::string, std::string> agentEnvForRun(const Task& task, const std::string& provider,
                                                    const std::string& agentName, const std::string& traceRunID,
                                                    int slot, const execenv::Environment* env,
                                                    const agentRunEnv& run, const Logger& taskLog) const;
  // The names of the daemon's own environment that an agent must not inherit, for
  // agent::Config::EnvUnset.
  std::vector<std::string> agentEnvUnset() const;
  // The task's skill bundles and their cache.
  TaskSkillBundles& skillBundles() { return skillBundles_; }
  // The agent overrides of a task whose agent bills a shared account, and the cleanup
  // the run calls on every way out; any other task gets customEnv back unchanged.
  struct sharedClaudeEnv {
    std::map<std::string, std::string> env;
    std::function<void()> cleanup;
  };
  Result<sharedClaudeEnv> prepareSharedClaudeEnv(const Context& ctx, const Task& task, const std::string& provider,
                                                 const std::string& codexVersion,
                                                 const std::map<std::string, std::string>& customEnv);

  // ---- Start-up reports ----
  // Posts the observations as a short task under 500 ms; the daemon's stop waits for
  // these through waitStartupObservationReports.
  void reportStartupObservationsAsync(const std::string& taskID, const StartupObservationsPayload& payload,
                                      const Logger& taskLog, const std::string& attempt);
  bool waitStartupObservationReports(Duration timeout);

  // ---- Task execution: message drain and rate-limit retries ----
  // One attempt of the backend for a task (exec_drain.h), on the runner's clock, REST
  // client and watchdog settings. Its workers are joined before it returns.
  executeOutcome executeAndDrain(const Context& ctx, agent::Backend& backend, const std::string& prompt,
                                 const Logger& taskLog, startupObserverHooks* startupObs, agent::ExecOptions opts,
                                 const std::string& taskID, messageSeqCounter& msgSeq);
  // The rate-limit retry around executeAndDrain (exec_retry.h), blocking the task's
  // worker during its waits. No backend gives the "nil backend" failure; no task
  // logger means the runner's.
  executeOutcome executeWithRetry(const Context& ctx, agent::Backend* backend, const std::string& prompt,
                                  const Logger* taskLog, startupObserverHooks* startupObs,
                                  const agent::ExecOptions& opts, const std::string& taskID,
                                  const std::string& workspaceID, const std::string& chatSessionID,
                                  messageSeqCounter& msgSeq);
  // Logs the coming retry and tells the task's chat about it (only chat tasks).
  void broadcastRetryProgress(const Context& ctx, const Logger& taskLog, const std::string& workspaceID,
                              const std::string& chatSessionID, int attempt, const std::string& taskID, int maxRetries,
                              int waitSeconds);

 private:
  // The steps of runTask (task_runner.cpp) and of launchPreparedTask (task_launch.cpp).
  friend class taskRun;
  friend class taskLaunch;

  const TaskRunnerDeps deps_;
  // Short names for the deps the run reads most.
  const Config& cfg_;
  const std::shared_ptr<Clock>& clock_;
  const Logger& logger_;
  const std::shared_ptr<Client>& client_;

  // Seams: set before the daemon runs, only read after.
  taskRunnerHooks runnerHooks_ = defaultTaskRunnerHooks({});
  BackendFactory backendFactory_;
  atlasActivityReporterFactory atlasActivityReporter_;
  std::function<std::string(const Context&, const std::string&, const std::string&)> thinkingScrubber_;
  std::shared_ptr<sharedBillingService> sharedBilling_;

  TaskSkillBundles skillBundles_;
  // Shared with the report threads, which may outlast the runner: a report waited
  // for past its bound still finishes on the daemon's short-task threads.
  std::shared_ptr<WaitGroup> startupReports_ = std::make_shared<WaitGroup>();
  LaunchReportsTable launchReports_;  // the progress and pin of each run, sent after its start report
  std::once_flag zdotdirOnce_;
  std::string zdotdirPath_;  // written once under zdotdirOnce_
};

}  // namespace tavix::daemon
