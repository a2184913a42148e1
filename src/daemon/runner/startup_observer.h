// The start-up timings of one attempt of a task run: when the task was claimed, how
// long the work directory took, when the server acknowledged the start, and the
// stages the backend reports (process start, handshake, thread, turn) up to the
// first assistant output. The task runner, the message drain and the backend's
// stage hook write it from their own threads; Build condenses it into the payload
// the daemon posts to the server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "base/timefmt.h"
#include "daemon/runner/startup_observer_hooks.h"
#include "daemon/serverlink/task_reports.h"

namespace tavix::daemon {

// Every field is guarded by mu; an unset time is none.
class startupObserver final : public startupObserverHooks {
 public:
  // `now` is the daemon's clock.
  startupObserver(std::string provider, std::string runtimeMode, std::function<SysTime()> now);

  void SetClaimAt(SysTime t);
  void MarkWorkdirStart();
  void MarkWorkdirDone();
  void MarkWorkdirFailed(const std::string& errorClass);
  void MarkTaskStart(const std::string& result, const std::string& errorClass);
  void MarkExecuteStart() override;
  void MarkExecutionResult(const std::string& status, const std::string& errorClass) override;
  // True only for the first call.
  bool MarkFirstAssistantOutput() override;
  // The thread's session mode when the backend reported one, else "unknown".
  std::string SessionMode() const override;
  // The hook for the backend's start-up stages.
  agent::StartupStageCallback StageCallback();
  StartupObservationsPayload Build() const;

 private:
  void onStage(const std::string& stage, SysTime begin, SysTime end, const std::map<std::string, std::string>& attrs);

  mutable std::mutex mu;
  const std::string provider;
  const std::string runtimeMode;
  std::string sessionMode = "unknown";
  std::function<SysTime()> now;
  std::optional<SysTime> claimAt, taskStartAt, workdirStartAt, workdirDoneAt;
  std::string workdirResult, workdirErrorClass;
  std::optional<SysTime> executeStartAt, executeEndAt, firstAssistantOutputAt;
  std::string taskStartResult, taskStartErrorClass;
  std::optional<SysTime> processStartBegin, processStartEnd;
  std::string processMode, processResult, processErrorClass;
  std::optional<SysTime> initializeBegin, initializeEnd;
  std::string initializeResult, initializeErrorClass;
  std::optional<SysTime> threadBegin, threadEnd;
  std::string threadSessionMode, threadResult, threadErrorClass;
  std::optional<SysTime> turnSendAt;
  std::string turnResult, turnErrorClass;
  bool firstOutputRecorded = false;
};

std::shared_ptr<startupObserver> newStartupObserver(const std::string& provider, const std::string& runtimeMode,
                                                    std::function<SysTime()> now);
// The observer of a retry with a fresh session: its execute start is marked, the
// options no longer resume and carry its stage hook.
std::shared_ptr<startupObserver> newStartupObserverForFreshRetry(const std::string& provider,
                                                                 const std::string& runtimeMode,
                                                                 agent::ExecOptions& opts,
                                                                 std::function<SysTime()> now);

}  // namespace tavix::daemon
