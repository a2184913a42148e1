// The task runner's first half: what it knows once a claimed task is checked and its
// environment is ready, the cleanups the run owes, and the seams through which it
// reaches the subsystems this build does not carry (capability runs, the code wiki,
// goal records, the Hermes overlay, the OpenClaw gateway, Codex session stores).
//
// The run keeps everything it takes in one cleanupStack; the stack runs its actions
// in reverse order exactly once, on every way out, exceptions included.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/capability.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "daemon/execenv/execenv.h"
#include "daemon/execenv/task_context.h"
#include "daemon/serverlink/task.h"
#include "daemon/serverlink/task_result.h"
#include "daemon/startup_observer.h"
#include "daemon/state/agent_discovery.h"
#include "daemon/trace/store.h"

namespace tavix::daemon {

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
  bool runtimeOwned = false;
  bool codeAtlas = false;
  // Set by the goal hooks once the agent process is confirmed stopped.
  std::shared_ptr<std::atomic<bool>> goalProcessStopped;
  // The observer in force; the launch half may replace it for a fresh-session retry,
  // and the final report takes whichever is here when the run ends.
  std::shared_ptr<startupObserver> observer;
  execenv::TaskContextForEnv taskCtx;
};

// The capability record of a code-atlas run.
struct codeAtlasCapability {
  std::string outputContract;
  std::string baseline;  // raw JSON
  std::string key;
  std::string runID;
  std::string phase;
  std::string source;
};
struct codeAtlasTaskContext {
  std::string prompt;
  codeAtlasCapability capability;
};
struct codeAtlasSnapshot {
  std::string dir;  // empty for ordinary runs
  std::function<void()> cleanup;
};
struct hermesProfile {
  std::string sourceHome;
  bool sourceMustExist = false;
  std::map<std::string, std::string> env;
};

// The neighbours of the runner. Each unset member has the default of
// defaultTaskRunnerHooks; set the hooks before Run.
struct taskRunnerHooks {
  std::function<Error(const Task&)> validateCapabilityTask;
  std::function<Result<TaskResult>(const Context&, Task&, const std::string& provider, int slot)> executeMeeting;
  std::function<std::optional<codeAtlasTaskContext>(const Task&)> codeAtlasContext;
  std::function<Result<TaskResult>(const Context&, const Task&)> verifyAtlasRepository;
  std::function<Result<codeAtlasSnapshot>(const Context&, const Task&)> prepareCodeAtlasSnapshot;
  std::function<Error(const std::string& envRoot, const std::string& workspacesRoot, const std::string& workspaceID,
                      const std::string& taskID)>
      cleanupCodeAtlasEnvironment;
  std::function<std::string(const Context&, const std::string& workspaceID, const CodeWikiContextData&)>
      ensureCodeWikiCache;
  // Runs detached from the task; unset, nothing is synced.
  std::function<void(const Context&, const Task&)> syncCodeWikiSnapshot;
  std::function<Result<std::string>(const std::string& provider, const std::string& agentMcpConfig)>
      mergeRuntimeAndAgentMcpConfig;
  std::function<std::pair<std::string, execenv::OpenclawGatewayPin>(const std::string& runtimeConfig)>
      decodeOpenclawRuntimeConfig;
  std::function<std::optional<execenv::CodexGatewayProvider>(const std::map<std::string, std::string>& customEnv)>
      codexGatewayProviderFromCustomEnv;
  std::function<Result<hermesProfile>(const AgentData&)> resolveHermesProfile;
  std::function<std::string(const std::string& profile, const std::string& agentID, const std::string& issueID)>
      codexSessionStorePath;
  std::function<Error(const std::string& envRoot, const Task&)> writeGoalExecutorRecord;
  // The task's private temporary directory; unset, ensureTaskTempDir with the
  // daemon's environment.
  std::function<Result<std::string>(const std::string& envRoot, const std::string& workspaceID,
                                    const std::string& taskID)>
      ensureTaskTempDir;
  // Set as the probe of the run's cleanup stack (cleanupStack::SetProbe); unset, none.
  std::function<void()> cleanupProbe;
  // The launch half; unset, launchPreparedTask.
  std::function<Result<TaskResult>(const Context&, Task&, preparedTask&, cleanupStack&)> launch;
};

// The hooks with every unset member filled by its default: no capability runs, no
// code wiki, the agent's own MCP configuration, OpenClaw in local mode, no Codex
// gateway, the Hermes
// home the agent names, no Codex session store, and no goal executor record.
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

// The texts of the early results.
inline constexpr std::string_view kIssueContextUnavailableComment =
    "无法加载本 issue 的历史上下文，本次未启动智能体，请重试。";
inline constexpr std::string_view kChannelContextUnavailableComment =
    "无法安全恢复本次 Channel 上下文：服务端频道快照不可用或存在冲突，请重新发送当前请求确认上下文；本次未执行代码修改。";

}  // namespace tavix::daemon
