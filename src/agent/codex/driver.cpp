// The driver of one Codex attempt, as the steps it takes: the handshake, the thread,
// the goal or the turns (each sent, waited for, and followed by the plan hand-over
// when the run plans first), and the result.
#include <mutex>

#include "agent/codex/attempt.h"
#include "agent/diagnostics.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

using Steady = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;

// The driver thread's state of one attempt, from the handshake to the result. Every
// step that fails for good delivers its own result and says so (false); run() then
// ends.
class codexDriver {
 public:
  codexDriver(codexAttempt& a, Duration semanticTimeout)
      : a_(a),
        semanticTimeout_(semanticTimeout),
        noProgressTimeout_(codexFirstTurnNoProgressTimeout(semanticTimeout)) {}

  void run() {
    logInitializeSent();
    if (!initialize()) return;
    if (!openThread()) return;
    if (a_.opts.Goal) {
      runGoalMode();
    } else if (!runTurns()) {
      return;
    }
    finish();
  }

 private:
  // --- start-up -------------------------------------------------------------------------
  void logInitializeSent() {
    a_.log.Info("codex lifecycle", {{"phase", "initialize_sent"},
                                    {"task_id", a_.cfg.TaskID},
                                    {"runtime_id", a_.cfg.RuntimeID},
                                    {"pid", a_.pid},
                                    {"attempt", a_.attempt},
                                    {"active_launches", activeCodexLaunches.load()}});
  }

  // A failed step's result: "failed" with `error`.
  void deliverFailure(std::string error, bool retrySafe = false) {
    agent::Result r;
    r.Status = "failed";
    r.Error = std::move(error);
    r.DurationMs = codexMsSince(runStart_);
    r.retrySafe = retrySafe;
    a_.deliver(std::move(r));
  }

  bool initialize() {
    const SysClock::time_point initStart = SysClock::now();
    const Steady::time_point initSent = Steady::now();
    Json initParams = {
        {"clientInfo", {{"name", "tavix-agent-sdk"}, {"title", "Tavix Agent SDK"}, {"version", "0.2.0"}}},
        {"capabilities", {{"experimentalApi", true}}}};
    auto init = a_.client->request(a_.runCtx, "initialize", initParams);
    if (!init) {
      initializeFailed(init.error(), initStart, initSent);
      return false;
    }
    a_.log.Info("codex lifecycle", {{"phase", "initialize_response"},
                                    {"task_id", a_.cfg.TaskID},
                                    {"runtime_id", a_.cfg.RuntimeID},
                                    {"pid", a_.pid},
                                    {"attempt", a_.attempt},
                                    {"latency", std::chrono::milliseconds(codexMsSince(initSent))}});
    a_.stage("app_server_initialize", initStart, SysClock::now());
    a_.client->notify("initialized");
    return true;
  }

  // An initialize that got no answer in time is safe to try again on a fresh process
  // when nothing was seen of this one and it is confirmed gone.
  void initializeFailed(const tavix::Error& err, SysClock::time_point initStart, Steady::time_point initSent) {
    auto latency = std::chrono::milliseconds(codexMsSince(initSent));
    a_.cleanup();
    std::string error = a_.stderrSuffix("codex initialize failed: " + err.Message());
    a_.stage("app_server_initialize", initStart, SysClock::now(), {{"result", "error"}, {"error_class", "crash"}});
    const auto* hs = As<codexHandshakeTimeoutError>(err);
    bool retrySafe = hs && hs->Method() == "initialize" && !a_.semanticObserved.load() && a_.cleanupConfirmed;
    if (hs && hs->Method() == "initialize" && !a_.cleanupConfirmed) {
      error += "; retry suppressed: process cleanup/reap not confirmed";
    }
    a_.log.Warn("codex lifecycle", {{"phase", "initialize_failure"},
                                    {"task_id", a_.cfg.TaskID},
                                    {"runtime_id", a_.cfg.RuntimeID},
                                    {"pid", a_.pid},
                                    {"attempt", a_.attempt},
                                    {"latency", latency},
                                    {"semantic_activity", a_.semanticObserved.load()},
                                    {"cleanup_confirmed", a_.cleanupConfirmed},
                                    {"retry_safe", retrySafe}});
    deliverFailure(std::move(error), retrySafe);
  }

  bool openThread() {
    const SysClock::time_point threadStart = SysClock::now();
    auto thread = startOrResumeThread(*a_.client, a_.runCtx, a_.log, a_.opts);
    if (!thread) {
      a_.cleanup();
      a_.stage("thread_resume_or_start", threadStart, SysClock::now(),
               {{"result", "error"},
                {"error_class", "crash"},
                {"session_mode", a_.opts.ResumeSessionID.empty() ? "new" : "resume"}});
      deliverFailure(a_.stderrSuffix(thread.error().Message()));
      return false;
    }
    threadID_ = thread->threadID;
    resumed_ = thread->resumed;
    a_.stage("thread_resume_or_start", threadStart, SysClock::now(), {{"session_mode", resumed_ ? "resume" : "new"}});
    a_.client->setThreadID(threadID_);
    a_.log.Info(resumed_ ? "codex thread resumed" : "codex thread started", {{"thread_id", threadID_}});
    return true;
  }

  // Goal mode: the thread works on its own; no turns are sent here.
  void runGoalMode() {
    codexGoalModeOutcome g =
        runCodexGoalMode(*a_.client, a_.runCtx, a_.goalWake, a_.turnDone, a_.opts, a_.prompt, resumed_);
    status_ = g.status;
    error_ = g.error;
    goalSnapshot_ = g.snapshot;
  }

  // --- turns --------------------------------------------------------------------------------
  bool runTurns() {
    // A retry's "continue" means something only to the thread that saw the task.
    std::string firstPrompt = a_.prompt;
    if (!resumed_ && !a_.opts.FreshThreadPrompt.empty()) firstPrompt = a_.opts.FreshThreadPrompt;
    turnInput_ = codexTextInput(codexTurnInputText(a_.opts, firstPrompt, resumed_));
    planRun_ = a_.client->isPlanMode();
    planThread_ = planRun_;
    for (;;) {
      std::optional<Json> sent = startTurn();
      if (!sent) return false;
      std::function<void()> stopLiveInput =
          planThread_ ? std::function<void()>([] {})
                      : registerCodexLiveInput(a_.liveInput, a_.runCtx, a_.opts, threadID_, *sent);
      waitForTurn();
      stopLiveInput();
      if (!nextTurn()) return true;
    }
  }

  // Sends "turn/start"; its reply, or none when the failure was delivered.
  std::optional<Json> startTurn() {
    while (a_.turnDone.TryRecv()) {
    }
    // A turn's first signs of life are its own: what came after the last one is dropped.
    a_.semantic.reset();
    const bool hasApprover = static_cast<bool>(a_.client->approver());
    Json params = {{"threadId", threadID_},
                   {"input", turnInput_},
                   {"approvalPolicy", codexApprovalPolicy(hasApprover)},
                   {"approvalsReviewer", codexApprovalsReviewer(hasApprover)}};
    if (planRun_) {
      params["sandboxPolicy"] = codexSandboxPolicyForRunMode(true);
    } else if (executionSandbox_) {
      params["sandboxPolicy"] = *executionSandbox_;
    }
    applyCodexReasoningEffort(params, a_.opts.ThinkingLevel);
    applyCodexServiceTier(params, a_.opts.ServiceTier);
    {
      std::lock_guard lk(a_.outMu);
      mark_ = a_.output.size();
    }
    const SysClock::time_point sendTime = SysClock::now();
    auto sent = a_.client->request(a_.runCtx, "turn/start", params);
    if (!sent) {
      a_.cleanup();
      if (!turnSendReported_) {
        a_.stage("turn_send", sendTime, SysClock::now(), {{"result", "error"}, {"error_class", "network"}});
      }
      deliverFailure(a_.stderrSuffix("codex turn/start failed: " + sent.error().Message()));
      return std::nullopt;
    }
    // Start-up observations keep the attempt's first send; later turns (revisions,
    // the execution after a plan) are not start-up.
    if (!turnSendReported_) a_.stage("turn_send", sendTime, SysClock::time_point{});
    turnSendReported_ = true;
    return std::move(*sent);
  }

  void contextOutcome() {
    if (a_.runCtx.Err() == ErrDeadlineExceeded) {
      status_ = "timeout";
      error_ = "codex timed out after " + FormatDuration(a_.opts.Timeout);
    } else {
      status_ = "aborted";
      error_ = "execution cancelled";
    }
  }

  void turnOutcome(bool aborted) {
    std::string turnErr = a_.client->getTurnError();
    if (aborted) {
      status_ = "aborted";
      error_ = turnErr.empty() ? "turn was aborted" : turnErr;
    } else if (!turnErr.empty()) {
      status_ = "failed";
      error_ = turnErr;
    }
  }

  // The watch over one turn: the inactivity deadline (moved by every progress
  // activity) and, once the turn runs, the deadline of its first progress.
  struct turnWatch {
    Steady::time_point semanticDeadline;
    bool noProgressArmed = false;
    Steady::time_point noProgressDeadline{};
    std::string lastActivity = "turn/start";
    Steady::time_point lastActivityAt = Steady::now();
    bool seenRunning = false, progressSeen = false;
  };

  // What the reader observed since the last look, in the order it matters.
  void observe(turnWatch& w) {
    codexActivitySignal::Seen seen = a_.semantic.take();
    if (seen.progress) {
      w.semanticDeadline = Steady::now() + semanticTimeout_;
      w.lastActivity = std::move(*seen.progress);
      w.lastActivityAt = Steady::now();
    }
    if (seen.running && !w.seenRunning) {
      w.noProgressDeadline = Steady::now() + noProgressTimeout_;
      w.noProgressArmed = true;
      w.seenRunning = true;
    }
    if (w.seenRunning && !w.progressSeen && seen.progressAfterRunning) {
      w.noProgressArmed = false;
      w.progressSeen = true;
    }
  }

  // Waits for the turn's end, the process's end, the run's end or a deadline.
  void waitForTurn() {
    turnWatch w;
    w.semanticDeadline = Steady::now() + semanticTimeout_;
    for (bool waiting = true; waiting;) {
      Steady::time_point until = w.semanticDeadline;
      if (w.noProgressArmed && w.noProgressDeadline < until) until = w.noProgressDeadline;
      std::optional<bool> doneFlag;
      auto which = SelectUntil(a_.runCtx, until,
                               {a_.client->processDoneCase(), a_.semantic.wake.DiscardCase(),
                                a_.turnDone.RecvCase(doneFlag)});
      if (!which) {
        contextOutcome();
        break;
      }
      switch (*which) {
        case 0:
          if (std::optional<bool> d = a_.turnDone.TryRecv()) {
            turnOutcome(*d);
          } else if (a_.runCtx.Err()) {
            contextOutcome();
          } else {
            processError_ = a_.client->getProcessErr();
            if (!processError_) processError_ = errCodexProcessExited;
            status_ = "failed";
            error_ = processError_.Message();
          }
          waiting = false;
          break;
        case 1:
          observe(w);
          break;
        case 2:
          turnOutcome(doneFlag.value_or(false));
          waiting = false;
          break;
        default:  // a timer
          waiting = !deadlinePassed(w);
          break;
      }
    }
  }

  // A timer ran out: whether a deadline has passed (the turn then times out).
  bool deadlinePassed(turnWatch& w) {
    // Activity the reader saw but has not signalled yet (it signals once per read)
    // still counts.
    observe(w);
    const Steady::time_point now = Steady::now();
    if (now < w.semanticDeadline && !(w.noProgressArmed && now >= w.noProgressDeadline)) return false;
    const bool noProgress = w.noProgressArmed && now >= w.noProgressDeadline;
    codexTimeoutDiagnostic diag;
    diag.Kind = noProgress ? 2 : 1;
    diag.Timeout = noProgress ? noProgressTimeout_ : semanticTimeout_;
    diag.LastActivity = w.lastActivity;
    diag.ThreadID = threadID_;
    diag.TurnID = a_.client->turnID();
    diag.Model = a_.opts.Model;
    status_ = "timeout";
    if (noProgress) {
      a_.log.Warn("codex app-server no progress timeout", {{"pid", a_.pid},
                                                            {"thread_id", threadID_},
                                                            {"turn_id", diag.TurnID},
                                                            {"timeout", diag.Timeout},
                                                            {"last_activity", w.lastActivity}});
    } else {
      a_.log.Warn("codex semantic inactivity timeout",
                  {{"pid", a_.pid},
                   {"thread_id", threadID_},
                   {"turn_id", diag.TurnID},
                   {"timeout", diag.Timeout},
                   {"last_activity", w.lastActivity},
                   {"idle_for", std::chrono::milliseconds(codexMsSince(w.lastActivityAt))}});
    }
    diagnostic_ = diag;
    return true;
  }

  // After a turn: plan mode continues, revises or hands over; whether a next turn
  // runs.
  bool nextTurn() {
    if (!a_.client->isPlanMode() || status_ != "completed") return false;
    const std::string decision = a_.client->planExecutionDecision();
    if (decision == "allow" || decision == "allow_clear_context") {
      std::string plan = a_.client->getApprovedPlanSnapshot();
      if (plan.empty()) plan = a_.turnText(mark_);
      return handOverPlan(decision, plan);
    }
    if (a_.client->planApprovalTerminal()) return false;
    std::string plan = a_.turnText(mark_);
    if (plan.empty()) return false;
    auto [answer, feedback] = a_.client->synthesizePlanApproval(plan);
    if (answer == "revise" && revisions_ < 5) {
      a_.client->resetForNextTurn();
      status_ = "completed";
      error_.clear();
      turnInput_ = codexTextInput(codexRevisePrompt(feedback));
      ++revisions_;
      return true;
    }
    if (answer == "allow" || answer == "allow_clear_context") return handOverPlan(answer, plan);
    return false;
  }

  // The approved plan goes to an execution turn, on this thread or (allow_clear_context)
  // a fresh one; whether that turn runs.
  bool handOverPlan(const std::string& decision, const std::string& plan) {
    a_.client->setApprovedPlanSnapshot(plan);
    {
      std::lock_guard lk(a_.outMu);
      if (mark_ <= a_.output.size()) a_.output.resize(mark_);
    }
    emitDisplayEvent(a_.opts.TraceCallback, "plan_stage", "Plan approved", "Executing approved plan",
                     Json{{"stage", "executing"}});
    a_.client->setPlanMode(false);
    a_.client->setApprover(a_.opts.NormalApproval);
    a_.client->resetForNextTurn();
    status_ = "completed";
    error_.clear();
    // The planning turns ran read-only, and a turn's sandbox policy stays with the
    // thread; the execution turn of either branch names the sandbox the task's own
    // configuration gives a thread, no more.
    planRun_ = false;
    executionSandbox_ = readCodexExecutionSandbox(*a_.client, a_.runCtx, a_.opts.Cwd, a_.log);
    if (decision != "allow_clear_context") {
      turnInput_ = codexTextInput(
          "The proposed plan has been approved. Switch out of planning and execute the approved plan now.");
      return true;
    }
    ExecOptions fresh = a_.opts;
    fresh.ResumeSessionID.clear();
    auto t = startOrResumeThread(*a_.client, a_.runCtx, a_.log, fresh);
    if (!t || t->threadID.empty()) {
      a_.log.Warn("codex allow_clear_context: fresh thread start failed",
                  {{"prior_thread_id", threadID_}, {"error", t ? tavix::Error() : t.error()}});
      status_ = "failed";
      error_ = "failed to start fresh execution context after plan approval";
      if (!t) error_ += ": " + t.error().Message();
      return false;
    }
    a_.log.Info("codex allow_clear_context: started fresh execution thread",
                {{"prior_thread_id", threadID_}, {"new_thread_id", t->threadID}});
    threadID_ = t->threadID;
    a_.client->setThreadID(threadID_);
    planThread_ = false;
    turnInput_ = codexTextInput(codexExecuteClearedContextPrompt(plan));
    return true;
  }

  // --- the result -------------------------------------------------------------------------
  void finish() {
    auto duration = std::chrono::milliseconds(codexMsSince(runStart_));
    a_.log.Info("codex finished", {{"pid", a_.pid}, {"status", status_}, {"duration", duration}});
    a_.cleanup();
    const std::string cleanTail = sanitizeAgentDiagnostic(a_.tail->Tail());
    if (processError_) error_ = withAgentStderr(processError_.Message(), "codex", cleanTail);
    if (diagnostic_) {
      diagnostic_->CodexVersion = detectCodexVersionForDiagnostics(a_.exe, a_.env, &a_.log);
      error_ = buildCodexTimeoutDiagnosticError(*diagnostic_, a_.tail->Tail());
    }
    agent::Result r;
    r.Goal = goalSnapshot_;
    r.Status = status_;
    r.Error = error_;
    {
      std::lock_guard lk(a_.outMu);
      r.Output = a_.output;
    }
    r.DurationMs = duration.count();
    r.SessionID = threadID_;
    addUsage(r);
    a_.deliver(std::move(r));
  }

  // The client's token counts, or those of the thread's rollout files when the
  // app-server reported none.
  void addUsage(agent::Result& r) {
    TokenUsage u = a_.client->usage();
    std::string model = a_.opts.Model;
    if (u.InputTokens == 0 && u.OutputTokens == 0) {
      auto home = a_.cfg.Env.find("CODEX_HOME");
      std::string codexHome = home == a_.cfg.Env.end() ? std::string() : TrimSpace(home->second);
      if (auto scanned = scanCodexSessionUsage(runStartWall_, codexHome, threadID_, resumed_)) {
        u = scanned->usage;
        if (model.empty()) model = scanned->model;
      } else {
        u.InputTokens = 0;
        u.OutputTokens = 0;
      }
    }
    if (u.InputTokens > 0 || u.OutputTokens > 0 || u.CacheReadTokens > 0 || u.CacheWriteTokens > 0) {
      r.Usage[model.empty() ? "unknown" : model] = u;
    }
  }

  codexAttempt& a_;
  const Duration semanticTimeout_, noProgressTimeout_;
  const Steady::time_point runStart_ = Steady::now();
  const SysClock::time_point runStartWall_ = SysClock::now();

  std::string status_ = "completed", error_;
  std::string threadID_;
  bool resumed_ = false;
  std::optional<GoalSnapshot> goalSnapshot_;
  Json turnInput_;
  bool planRun_ = false;
  bool planThread_ = false;  // live input waits for a thread that is not planning
  int revisions_ = 0;
  bool turnSendReported_ = false;
  tavix::Error processError_;
  std::optional<codexTimeoutDiagnostic> diagnostic_;
  std::size_t mark_ = 0;                  // where the turn's text begins in the output
  std::optional<Json> executionSandbox_;  // set once a plan is approved
};

// The driver's last act, whatever way it ends: the process cleaned up, the attempt's
// queues closed, its context ended.
struct driverExit {
  codexAttempt& a;
  ~driverExit() {
    a.cleanup();
    a.results->Close();
    a.messages->Close();
    a.cancel();
    activeCodexLaunches.fetch_sub(1);
  }
};

}  // namespace

void codexAttempt::drive(Duration semanticTimeout) {
  driverExit onExit{*this};
  codexDriver(*this, semanticTimeout).run();
}

}  // namespace tavix::agent
