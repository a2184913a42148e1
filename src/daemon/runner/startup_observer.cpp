/*
 * Measures how long the steps of a task's start take, from the claim to the agent's first output,
 * and sends the figures to the server. The runner marks its own steps with the injected clock,
 * while the backend reports its stages with its own times through the callback. Both write to the
 * same fields under one mutex, and Build turns them into observations, leaving out a stage that
 * lacks a needed time. The report then goes out on a separate thread, so the task does not wait
 * for it.
 */
#include "daemon/runner/startup_observer.h"

#include <chrono>

#include "daemon/runner/task_runner.h"
#include "daemon/runner/run_rules.h"

namespace tavix::daemon {
namespace {

// Bounds each report, as its thread may still be running after the task has ended.
constexpr Duration kStartupReportTimeout = std::chrono::milliseconds(500);

double seconds(SysTime from, SysTime to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string attr(const std::map<std::string, std::string>& attrs, const std::string& key) {
  auto it = attrs.find(key);
  return it == attrs.end() ? std::string() : it->second;
}

// A backend reports a stage without an end as a zero time.
std::optional<SysTime> timeOrNone(SysTime t) {
  if (t == SysTime{}) return std::nullopt;
  return t;
}

// An empty result counts as success, because a step that went well need not state one.
std::string orSuccess(const std::string& result) { return result.empty() ? "success" : result; }

}  // namespace

startupObserver::startupObserver(std::string provider, std::string runtimeMode, std::function<SysTime()> now)
    : provider(std::move(provider)), runtimeMode(std::move(runtimeMode)), now(std::move(now)) {}

void startupObserver::SetClaimAt(SysTime t) {
  std::lock_guard lk(mu);
  claimAt = t;
}

// The clock is called with mu held here and in the other marks, so the injected function must not
// call back into the observer.
void startupObserver::MarkWorkdirStart() {
  std::lock_guard lk(mu);
  workdirStartAt = now();
}

void startupObserver::MarkWorkdirDone() {
  std::lock_guard lk(mu);
  workdirDoneAt = now();
}

// A failure sets the end time as well, so Build still reports the stage with its duration, now as
// an error.
void startupObserver::MarkWorkdirFailed(const std::string& errorClass) {
  std::lock_guard lk(mu);
  workdirDoneAt = now();
  workdirResult = "error";
  workdirErrorClass = errorClass;
}

void startupObserver::MarkTaskStart(const std::string& result, const std::string& errorClass) {
  std::lock_guard lk(mu);
  taskStartAt = now();
  taskStartResult = result;
  taskStartErrorClass = errorClass;
}

void startupObserver::MarkExecuteStart() {
  std::lock_guard lk(mu);
  executeStartAt = now();
}

// Fills in the turn's result when the backend gave none and no output was seen.
void startupObserver::MarkExecutionResult(const std::string& status, const std::string& errorClass) {
  std::lock_guard lk(mu);
  executeEndAt = now();
  // A turn result the backend reported stays.
  if (firstOutputRecorded || (turnSendAt && !turnResult.empty())) return;
  if (status == "aborted" || status == "canceled" || status == "cancelled") {
    turnResult = "cancelled";
  } else if (status == "success" || status == "completed") {
    // The run succeeded although no assistant output was marked, so what is missing is the
    // observation, not the answer.
    turnResult = "missing_observation";
  } else if (status == "timeout") {
    turnResult = "timeout";
  } else {
    turnResult = "error";
  }
  turnErrorClass = errorClass;
}

// True for the first call only; later output does not move the recorded time.
bool startupObserver::MarkFirstAssistantOutput() {
  std::lock_guard lk(mu);
  if (firstOutputRecorded) return false;
  firstOutputRecorded = true;
  firstAssistantOutputAt = now();
  return true;
}

std::string startupObserver::SessionMode() const {
  std::lock_guard lk(mu);
  return threadSessionMode.empty() ? sessionMode : threadSessionMode;
}

// The callback holds a bare pointer, so the observer must outlive every use of it.
agent::StartupStageCallback startupObserver::StageCallback() {
  return [this](const std::string& stage, SysTime begin, SysTime end, const std::map<std::string, std::string>& attrs) {
    onStage(stage, begin, end, attrs);
  };
}

void startupObserver::onStage(const std::string& stage, SysTime begin, SysTime end,
                              const std::map<std::string, std::string>& attrs) {
  std::lock_guard lk(mu);
  const std::string result = attr(attrs, "result");
  const std::string errorClass = attr(attrs, "error_class");
  if (stage == "provider_process_start") {
    processStartBegin = timeOrNone(begin);
    processStartEnd = timeOrNone(end);
    processResult = result;
    processErrorClass = errorClass;
    // An absent attribute keeps the mode already recorded, whereas result and error class are
    // overwritten even by empty values.
    if (attrs.count("process_mode")) processMode = attr(attrs, "process_mode");
  } else if (stage == "app_server_initialize") {
    initializeBegin = timeOrNone(begin);
    initializeEnd = timeOrNone(end);
    initializeResult = result;
    initializeErrorClass = errorClass;
  } else if (stage == "thread_resume_or_start") {
    threadBegin = timeOrNone(begin);
    threadEnd = timeOrNone(end);
    threadResult = result;
    threadErrorClass = errorClass;
    if (attrs.count("session_mode")) threadSessionMode = attr(attrs, "session_mode");
  } else if (stage == "turn_send") {
    // A backend that sends more than one turn reports each; the first is the one the
    // start-up is measured to, and an end before it would make durations negative.
    if (!turnSendAt) turnSendAt = timeOrNone(begin);
    std::optional<SysTime> endAt = timeOrNone(end);
    // With the first turn sent at 10 s and an end reported at 9 s, the end becomes 10 s and the
    // duration 0.
    if (endAt && turnSendAt && *endAt < *turnSendAt) endAt = turnSendAt;
    executeEndAt = endAt;
    turnResult = result;
    turnErrorClass = errorClass;
  }
}

StartupObservationsPayload startupObserver::Build() const {
  std::lock_guard lk(mu);
  StartupObservationsPayload p;
  p.Provider = provider;
  p.RuntimeMode = runtimeMode;
  // Repeats SessionMode's choice rather than calling it, since that would lock mu a second time.
  p.SessionMode = threadSessionMode.empty() ? sessionMode : threadSessionMode;
  auto add = [&p](std::string stage, double duration, std::string result, std::string errorClass) {
    StartupObservationData d;
    d.Stage = std::move(stage);
    d.DurationSecs = duration;
    d.Result = std::move(result);
    d.ErrorClass = std::move(errorClass);
    p.Observations.push_back(std::move(d));
    // The pointer is good only until the next add, which may move the vector's elements; callers
    // use it at once to set one more field.
    return &p.Observations.back();
  };
  if (workdirStartAt && workdirDoneAt) {
    add("workdir_prepare_or_reuse", seconds(*workdirStartAt, *workdirDoneAt), orSuccess(workdirResult),
        workdirErrorClass);
  }
  if (processStartBegin && processStartEnd) {
    add("provider_process_start", seconds(*processStartBegin, *processStartEnd), orSuccess(processResult),
        processErrorClass)
        ->ProcessMode = processMode;
  }
  if (initializeBegin && initializeEnd) {
    add("app_server_initialize", seconds(*initializeBegin, *initializeEnd), orSuccess(initializeResult),
        initializeErrorClass);
  }
  if (threadBegin && threadEnd) {
    add("thread_resume_or_start", seconds(*threadBegin, *threadEnd), orSuccess(threadResult), threadErrorClass)
        ->SessionMode = threadSessionMode;
  }
  // First output decides the result: once it was seen the stage is a success, however the run
  // ended later. With execution started at 2 s, the turn sent at 3.5 s and output at 5 s, this
  // stage lasts 1.5 s and the local one below 3 s.
  if (turnSendAt && firstAssistantOutputAt) {
    add("turn_to_first_assistant_output", seconds(*turnSendAt, *firstAssistantOutputAt), "success", "")
        ->OutputKind = "assistant_output";
  } else if (turnSendAt && !turnResult.empty()) {
    // Without a known end the duration is -1 and the result alone carries the information.
    add("turn_to_first_assistant_output", executeEndAt ? seconds(*turnSendAt, *executeEndAt) : -1, turnResult,
        turnErrorClass)
        ->OutputKind = "assistant_output";
  }
  // No time is recorded for a provider delta, so a sent turn always reports this stage as missing.
  if (turnSendAt) add("turn_to_first_provider_delta", -1, "missing_observation", "");
  // Needs no turn_send, so a backend that reports no stages still gets this measurement.
  if (executeStartAt && firstAssistantOutputAt) {
    add("local_start_to_first_assistant_output", seconds(*executeStartAt, *firstAssistantOutputAt), "success", "");
  } else if (executeStartAt && executeEndAt && !turnResult.empty()) {
    add("local_start_to_first_assistant_output", seconds(*executeStartAt, *executeEndAt), turnResult,
        turnErrorClass);
  }
  if (claimAt && taskStartAt) {
    add("daemon_claim_to_task_start", seconds(*claimAt, *taskStartAt), orSuccess(taskStartResult),
        taskStartErrorClass);
  }
  return p;
}

std::shared_ptr<startupObserver> newStartupObserver(const std::string& provider, const std::string& runtimeMode,
                                                    std::function<SysTime()> now) {
  return std::make_shared<startupObserver>(provider, runtimeMode, std::move(now));
}

// Starts a new observer for a second attempt without the old session. Claim, work directory and
// task start are not marked on it, so Build does not report them twice. The execution clock starts
// here, so call it right before executing, and keep the returned pointer alive while opts may
// still invoke the callback.
std::shared_ptr<startupObserver> newStartupObserverForFreshRetry(const std::string& provider,
                                                                 const std::string& runtimeMode,
                                                                 agent::ExecOptions& opts,
                                                                 std::function<SysTime()> now) {
  auto obs = newStartupObserver(provider, runtimeMode, std::move(now));
  obs->MarkExecuteStart();
  opts.ResumeSessionID.clear();
  opts.StartupStageCallback = obs->StageCallback();
  return obs;
}

void TaskRunner::reportStartupObservationsAsync(const std::string& taskID, const StartupObservationsPayload& payload,
                                            const Logger& taskLog, const std::string& attempt) {
  if (payload.Observations.empty()) return;
  // Counted before the thread starts, so that a waiter cannot find zero pending reports while one
  // is about to begin. The early return above comes first, which leaves every Add with its Done.
  startupReports_->Add();
  // The thread holds what it uses, not the runner, which may be gone before it ends.
  deps_.services->goAsync("startup report " + shortID(taskID),
                [client = client_, reports = startupReports_, taskID, payload, taskLog, attempt] {
                  // The report does not depend on the task: it goes out after the task ended.
                  auto [ctx, cancel] = WithTimeout(Context::Background(), kStartupReportTimeout);
                  // A failed report is only logged at debug level and not retried; it has no
                  // effect on the task's outcome.
                  if (Error err = client->ReportStartupObservations(ctx, taskID, payload)) {
                    taskLog.Debug("failed to report startup observations", {{"attempt", attempt}, {"error", err}});
                  }
                  cancel();
                  reports->Done();
                });
}

bool TaskRunner::waitStartupObservationReports(Duration timeout) { return startupReports_->WaitFor(timeout); }

}  // namespace tavix::daemon
