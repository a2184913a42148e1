// One Codex execution: the relay, its attempts, and each attempt's reader, driver and
// cleanup.
#include <mutex>
#include <thread>

#include "agent/agent_process.h"
#include "agent/child_env.h"
#include "agent/codex/codex.h"
#include "agent/diagnostics.h"
#include "agent/pipe_io.h"
#include "agent/run_support.h"
#include "agent/source_identity.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread_name.h"

namespace tavix::agent {

Duration codexGracefulShutdown = std::chrono::seconds(10);
std::atomic<std::int64_t> activeCodexLaunches{0};

namespace {

using Steady = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;

constexpr Duration kDefaultSemanticTimeout = std::chrono::seconds(600);

std::int64_t msSince(Steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
}

Json textInput(const std::string& text) { return Json::array({Json{{"type", "text"}, {"text", text}}}); }

class discardWriter final : public Writer {
 public:
  tavix::Error Write(std::string_view) override { return {}; }
};

// The reader's semantic activity as the driver's turn loop reads it: not a queue of
// every description but what the loop decides on. The reader gathers it in a record of
// its own and publishes that once per read of the agent's output (and before it waits
// on a server request), just before it wakes the driver through `wake`; the driver
// takes what was published when woken or when a timer runs out. A reset (before a
// turn starts) drops what was recorded before it, published or not: every record
// belongs to the reset epoch it was made in. mu_ guards the published state; the
// gathering record is the reader's; epoch_ is written under mu_.
class codexActivitySignal {
 public:
  struct Seen {
    std::optional<std::string> progress;  // the last progress activity since the last take
    bool running = false;                 // "status:running" came this turn
    bool progressAfterRunning = false;    // and a first-turn progress activity after it
  };

  Queue<std::monostate> wake{1};

  // Reader thread: one description, in the order they came.
  void record(const std::string& d) {
    if (const std::uint64_t e = epoch_.load(std::memory_order_acquire); e != gathering_.epoch) {
      gathering_.epoch = e;
      gathering_.fresh = gathering_.running = gathering_.progressAfterRunning = gathering_.runningInEpoch = false;
    }
    if (isCodexSemanticProgressActivity(d)) {
      gathering_.last.assign(d);
      gathering_.fresh = true;
    }
    if (d == "status:running") {
      gathering_.running = gathering_.runningInEpoch = true;
    } else if (gathering_.runningInEpoch && isCodexFirstTurnProgressActivity(d)) {
      gathering_.progressAfterRunning = true;
    }
  }
  // Reader thread: what was recorded since the last publish becomes the driver's.
  void publish() {
    if (!gathering_.fresh && !gathering_.running && !gathering_.progressAfterRunning) return;
    {
      std::lock_guard lk(mu_);
      if (gathering_.epoch == epoch_.load(std::memory_order_relaxed)) {
        if (gathering_.fresh) {
          last_.swap(gathering_.last);
          fresh_ = true;
        }
        running_ = running_ || gathering_.running;
        progressAfterRunning_ = progressAfterRunning_ || gathering_.progressAfterRunning;
      }
    }
    gathering_.fresh = gathering_.running = gathering_.progressAfterRunning = false;
  }
  Seen take() {
    std::lock_guard lk(mu_);
    Seen s;
    if (fresh_) s.progress = std::move(last_);
    fresh_ = false;
    s.running = running_;
    s.progressAfterRunning = progressAfterRunning_;
    return s;
  }
  // Before a turn starts.
  void reset() {
    {
      std::lock_guard lk(mu_);
      epoch_.fetch_add(1, std::memory_order_release);
      last_.clear();
      fresh_ = running_ = progressAfterRunning_ = false;
    }
    (void)wake.TryRecv();
  }

 private:
  std::mutex mu_;
  std::atomic<std::uint64_t> epoch_{0};
  std::string last_;
  bool fresh_ = false, running_ = false, progressAfterRunning_ = false;
  // The reader's gathering since its last publish, of reset epoch `epoch`;
  // runningInEpoch: "status:running" was recorded in that epoch, published or not.
  struct {
    std::uint64_t epoch = 0;
    std::string last;
    bool fresh = false, running = false, progressAfterRunning = false, runningInEpoch = false;
  } gathering_;
};

// One attempt: one app-server process and its conversation. The fields up to `client`
// are set before the threads start and only read afterwards. The reader thread owns
// the client's line handling; the driver owns the turn state below `client`. The
// attempt is owned by the relay, whose destruction of it joins both threads.
class codexAttempt {
 public:
  Config cfg;
  ExecOptions opts;
  tavix::Logger log;
  std::string prompt, exe;
  int attempt = 1;
  Context runCtx;
  CancelFunc cancel;
  std::vector<std::string> env;
  std::shared_ptr<stderrTail> tail;
  std::unique_ptr<agentProcess> proc;
  std::unique_ptr<codexClient> client;
  Steady::time_point spawnTime;
  pid_t pid = 0;

  std::shared_ptr<Queue<Message>> messages = newMessageQueue();
  std::shared_ptr<Queue<agent::Result>> results = std::make_shared<Queue<agent::Result>>(1);
  codexActivitySignal semantic;
  Queue<bool> turnDone{1};
  Queue<std::monostate> goalWake{1};  // goal notifications, coalesced
  std::shared_ptr<codexLiveInputGate> liveInput;
  std::mutex outMu;
  std::string output;
  std::atomic<bool> semanticObserved{false};
  Queue<std::monostate> readerDone{1};  // closed when the reader ends

  // Cleanup record: written once under cleanupOnce, read by the driver afterwards.
  std::once_flag cleanupOnce;
  bool cleanupConfirmed = false;
  bool groupGone = false;  // goal mode: the process group was confirmed gone
  tavix::Error waitErr;

  std::jthread reader, driver, waiter;

  ~codexAttempt() {
    if (cancel) cancel();
    messages->Close();  // a reader waiting for room in the lossless queue returns
    if (driver.joinable()) driver.join();
    if (reader.joinable()) reader.join();
    if (waiter.joinable()) waiter.join();
    // The process is gone by now, so a steer still in flight returns at once.
    if (liveInput) liveInput->close();
    if (client) client->joinServerRequests();
  }

  void start(Duration semanticTimeout) {
    reader = std::jthread([this] { SetThreadName("codex reader"); read(); });
    driver = std::jthread([this, semanticTimeout] { SetThreadName("codex driver"); drive(semanticTimeout); });
  }

  // --- hooks (reader thread) ---------------------------------------------------------
  // Messages of the lines read so far, handed to the queue in one go before the reader
  // may wait (for more output, or on a server request it answers itself), so that the
  // relay wakes once per read rather than once per message.
  std::vector<Message> outbox;
  bool activitySeen = false;  // since the last hand-over

  void onMessage(Message&& m) {
    logCodexAgentMessage(&log, m);
    if (m.Type == MessageText) {
      std::lock_guard lk(outMu);
      output += m.Content;
    }
    std::string d = describeCodexSemanticActivity(m);
    if (!d.empty()) observeSemantic();
    semantic.record(d);
    activitySeen = true;
    outbox.push_back(std::move(m));
  }
  void observeSemantic() {
    if (!semanticObserved.load(std::memory_order_relaxed)) semanticObserved.store(true);
  }
  void onSemanticActivity(const std::string& d) {
    if (opts.OnActivity) {
      if (std::string name = codexActivityName(d); !name.empty()) opts.OnActivity(name);
    }
    observeSemantic();
    if (log.Enabled(LogLevel::Debug)) log.Debug("codex semantic activity observed", {{"activity", d}});
    semantic.record(d);
    activitySeen = true;
  }
  // What the hooks held back goes out: the activity (first, so that a driver whose
  // timer runs out while the reader waits for room in the queue still counts it), the
  // messages, then the driver's wake-up.
  void handOver() {
    if (activitySeen) semantic.publish();
    if (!outbox.empty()) {
      const std::size_t n = outbox.size();
      messages->TrySendAll(outbox);
      // The next read is likely as large: its room is taken once rather than grown into.
      if (outbox.capacity() < n) outbox.reserve(n);
    }
    if (activitySeen) {
      activitySeen = false;
      semantic.wake.TrySend(std::monostate{});
    }
  }

  // --- reader -------------------------------------------------------------------------
  void read() {
    LineReader lines(
        [this](char* b, std::size_t n) {
          handOver();
          return proc->Stdout().Read(runCtx, b, n);
        },
        kStreamLineInitialBuffer, kStreamLineMaxBytes);
    tavix::Error exitErr = errCodexProcessExited;
    std::string scratch;
    for (;;) {
      auto next = lines.Next();
      if (!next) {
        exitErr = WithCause(errCodexProcessExited.Message() + ": " + next.error().Message(), errCodexProcessExited);
        break;
      }
      if (!*next) break;
      std::string_view line = trimmedStreamLine(**next, scratch);
      if (!line.empty()) client->handleLine(line, lines.Holds(line));
    }
    handOver();
    client->markProcessExited(exitErr);
    readerDone.Close();
  }

  // --- cleanup ------------------------------------------------------------------------
  void cleanup() {
    std::call_once(cleanupOnce, [this] {
      proc->Stdin().Close();
      const Duration grace = codexGracefulShutdown;
      auto readerEnded = SelectFor(Context::Background(), grace, {readerDone.DiscardCase()});
      if (!readerEnded || *readerEnded == kSelectTimedOut) {
        log.Warn("codex did not close stdout after stdin EOF; forcing shutdown", {{"pid", pid}, {"grace", grace}});
        cancel();
        (void)Select(Context::Background(), {readerDone.DiscardCase()});
      }
      Queue<std::monostate> reaped(1);
      waiter = std::jthread([this, &reaped] { SetThreadName("codex waiter");
        waitErr = proc->Wait();
        reaped.Close();
      });
      (void)SelectFor(Context::Background(), grace, {reaped.DiscardCase()});
      if (!reaped.Closed()) {
        log.Warn("codex process still alive after reader exited; forcing shutdown", {{"pid", pid}, {"grace", grace}});
        cancel();
      }
      waiter.join();
      // Wait returns once the child has been reaped, also after a forced stop.
      cleanupConfirmed = true;
      if (opts.Goal) groupGone = confirmGoalProcessStopped(pid);
      std::string status = "null";
      if (const ExitError* e = As<ExitError>(waitErr)) status = e->Status().String();
      if (!waitErr) status = "exit status 0";
      log.Info("codex lifecycle", {{"phase", "cleanup"},
                                   {"task_id", cfg.TaskID},
                                   {"runtime_id", cfg.RuntimeID},
                                   {"pid", pid},
                                   {"process_group", pid},
                                   {"attempt", attempt},
                                   {"latency", std::chrono::milliseconds(msSince(spawnTime))},
                                   {"reaped", cleanupConfirmed},
                                   {"exit_status", status},
                                   {"wait_error", waitErr ? waitErr.Message() : std::string()},
                                   {"stderr_bytes", tail->TotalBytes()},
                                   {"stderr_truncated", tail->TotalBytes() > static_cast<std::int64_t>(kStderrTailBytes)},
                                   {"stderr_tail", sanitizeAgentDiagnostic(tail->Tail())}});
    });
  }

  std::string stderrSuffix(const std::string& msg) {
    return withAgentStderr(msg, "codex", sanitizeAgentDiagnostic(tail->Tail()));
  }

  void stage(const char* name, SysClock::time_point start, SysClock::time_point end,
             std::map<std::string, std::string> attrs = {}) {
    if (opts.StartupStageCallback) opts.StartupStageCallback(name, start, end, attrs);
  }

  void deliver(agent::Result r) { (void)results->Send(Context::Background(), std::move(r)); }

  std::string turnText(std::size_t mark) {
    std::lock_guard lk(outMu);
    return mark <= output.size() ? TrimSpace(std::string_view(output).substr(mark)) : std::string();
  }

  // --- driver ---------------------------------------------------------------------------
  void drive(Duration semanticTimeout);
};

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

void codexAttempt::drive(Duration semanticTimeout) {
  driverExit onExit{*this};
  const Steady::time_point runStart = Steady::now();
  const SysClock::time_point runStartWall = SysClock::now();
  log.Info("codex lifecycle", {{"phase", "initialize_sent"},
                               {"task_id", cfg.TaskID},
                               {"runtime_id", cfg.RuntimeID},
                               {"pid", pid},
                               {"attempt", attempt},
                               {"active_launches", activeCodexLaunches.load()}});

  std::string status = "completed", error;

  // Handshake.
  const SysClock::time_point initStart = SysClock::now();
  const Steady::time_point initSent = Steady::now();
  Json initParams = {{"clientInfo", {{"name", "tavix-agent-sdk"}, {"title", "Tavix Agent SDK"}, {"version", "0.2.0"}}},
                     {"capabilities", {{"experimentalApi", true}}}};
  auto init = client->request(runCtx, "initialize", initParams);
  if (!init) {
    auto latency = std::chrono::milliseconds(msSince(initSent));
    cleanup();
    error = stderrSuffix("codex initialize failed: " + init.error().Message());
    stage("app_server_initialize", initStart, SysClock::now(), {{"result", "error"}, {"error_class", "crash"}});
    const auto* hs = As<codexHandshakeTimeoutError>(init.error());
    bool retrySafe = hs && hs->Method() == "initialize" && !semanticObserved.load() && cleanupConfirmed;
    if (hs && hs->Method() == "initialize" && !cleanupConfirmed) {
      error += "; retry suppressed: process cleanup/reap not confirmed";
    }
    log.Warn("codex lifecycle", {{"phase", "initialize_failure"},
                                 {"task_id", cfg.TaskID},
                                 {"runtime_id", cfg.RuntimeID},
                                 {"pid", pid},
                                 {"attempt", attempt},
                                 {"latency", latency},
                                 {"semantic_activity", semanticObserved.load()},
                                 {"cleanup_confirmed", cleanupConfirmed},
                                 {"retry_safe", retrySafe}});
    agent::Result r;
    r.Status = "failed";
    r.Error = error;
    r.DurationMs = msSince(runStart);
    r.retrySafe = retrySafe;
    return deliver(std::move(r));
  }
  log.Info("codex lifecycle", {{"phase", "initialize_response"},
                               {"task_id", cfg.TaskID},
                               {"runtime_id", cfg.RuntimeID},
                               {"pid", pid},
                               {"attempt", attempt},
                               {"latency", std::chrono::milliseconds(msSince(initSent))}});
  stage("app_server_initialize", initStart, SysClock::now());
  client->notify("initialized");

  // Thread.
  const SysClock::time_point threadStart = SysClock::now();
  auto thread = startOrResumeThread(*client, runCtx, log, opts);
  if (!thread) {
    cleanup();
    stage("thread_resume_or_start", threadStart, SysClock::now(),
          {{"result", "error"},
           {"error_class", "crash"},
           {"session_mode", opts.ResumeSessionID.empty() ? "new" : "resume"}});
    agent::Result r;
    r.Status = "failed";
    r.Error = stderrSuffix(thread.error().Message());
    r.DurationMs = msSince(runStart);
    return deliver(std::move(r));
  }
  std::string threadID = thread->threadID;
  const bool resumed = thread->resumed;
  stage("thread_resume_or_start", threadStart, SysClock::now(), {{"session_mode", resumed ? "resume" : "new"}});
  client->setThreadID(threadID);
  log.Info(resumed ? "codex thread resumed" : "codex thread started", {{"thread_id", threadID}});

  // Goal mode: the thread works on its own; no turns are sent here.
  std::optional<GoalSnapshot> goalSnapshot;
  if (opts.Goal) {
    codexGoalModeOutcome g = runCodexGoalMode(*client, runCtx, goalWake, turnDone, opts, prompt, resumed);
    status = g.status;
    error = g.error;
    goalSnapshot = g.snapshot;
  }

  const Duration noProgressTimeout = codexFirstTurnNoProgressTimeout(semanticTimeout);
  // A retry's "continue" means something only to the thread that saw the task.
  std::string firstPrompt = prompt;
  if (!resumed && !opts.FreshThreadPrompt.empty()) firstPrompt = opts.FreshThreadPrompt;
  Json turnInput = textInput(codexTurnInputText(opts, firstPrompt, resumed));
  bool planRun = client->isPlanMode();
  bool planThread = planRun;  // live input waits for a thread that is not planning
  int revisions = 0;
  bool turnSendReported = false;
  tavix::Error processError;
  std::optional<codexTimeoutDiagnostic> diagnostic;

  auto contextOutcome = [&] {
    if (runCtx.Err() == ErrDeadlineExceeded) {
      status = "timeout";
      error = "codex timed out after " + FormatDuration(opts.Timeout);
    } else {
      status = "aborted";
      error = "execution cancelled";
    }
  };
  auto turnOutcome = [&](bool aborted) {
    std::string turnErr = client->getTurnError();
    if (aborted) {
      status = "aborted";
      error = turnErr.empty() ? "turn was aborted" : turnErr;
    } else if (!turnErr.empty()) {
      status = "failed";
      error = turnErr;
    }
  };

  std::size_t mark = 0;
  std::optional<Json> executionSandbox;  // set once a plan is approved
  // Returns whether a next turn should run.
  auto handOver = [&](const std::string& decision, const std::string& plan) -> bool {
    client->setApprovedPlanSnapshot(plan);
    {
      std::lock_guard lk(outMu);
      if (mark <= output.size()) output.resize(mark);
    }
    emitDisplayEvent(opts.TraceCallback, "plan_stage", "Plan approved", "Executing approved plan",
                     Json{{"stage", "executing"}});
    client->setPlanMode(false);
    client->setApprover(opts.NormalApproval);
    client->resetForNextTurn();
    status = "completed";
    error.clear();
    // The planning turns ran read-only, and a turn's sandbox policy stays with the
    // thread; the execution turn of either branch names the sandbox the task's own
    // configuration gives a thread, no more.
    planRun = false;
    executionSandbox = readCodexExecutionSandbox(*client, runCtx, opts.Cwd, log);
    if (decision == "allow_clear_context") {
      ExecOptions fresh = opts;
      fresh.ResumeSessionID.clear();
      auto t = startOrResumeThread(*client, runCtx, log, fresh);
      if (!t || t->threadID.empty()) {
        log.Warn("codex allow_clear_context: fresh thread start failed",
                 {{"prior_thread_id", threadID}, {"error", t ? tavix::Error() : t.error()}});
        status = "failed";
        error = "failed to start fresh execution context after plan approval";
        if (!t) error += ": " + t.error().Message();
        return false;
      }
      log.Info("codex allow_clear_context: started fresh execution thread",
               {{"prior_thread_id", threadID}, {"new_thread_id", t->threadID}});
      threadID = t->threadID;
      client->setThreadID(threadID);
      planThread = false;
      turnInput = textInput(codexExecuteClearedContextPrompt(plan));
    } else {
      turnInput = textInput("The proposed plan has been approved. Switch out of planning and execute the approved "
                            "plan now.");
    }
    return true;
  };

  if (!opts.Goal) for (;;) {
    while (turnDone.TryRecv()) {
    }
    // A turn's first signs of life are its own: what came after the last one is dropped.
    semantic.reset();
    const bool hasApprover = static_cast<bool>(client->approver());
    Json params = {{"threadId", threadID},
                   {"input", turnInput},
                   {"approvalPolicy", codexApprovalPolicy(hasApprover)},
                   {"approvalsReviewer", codexApprovalsReviewer(hasApprover)}};
    if (planRun) {
      params["sandboxPolicy"] = codexSandboxPolicyForRunMode(true);
    } else if (executionSandbox) {
      params["sandboxPolicy"] = *executionSandbox;
    }
    applyCodexReasoningEffort(params, opts.ThinkingLevel);
    applyCodexServiceTier(params, opts.ServiceTier);
    {
      std::lock_guard lk(outMu);
      mark = output.size();
    }
    const SysClock::time_point sendTime = SysClock::now();
    auto sent = client->request(runCtx, "turn/start", params);
    if (!sent) {
      cleanup();
      if (!turnSendReported) {
        stage("turn_send", sendTime, SysClock::now(), {{"result", "error"}, {"error_class", "network"}});
      }
      agent::Result r;
      r.Status = "failed";
      r.Error = stderrSuffix("codex turn/start failed: " + sent.error().Message());
      r.DurationMs = msSince(runStart);
      return deliver(std::move(r));
    }
    // Start-up observations keep the attempt's first send; later turns (revisions,
    // the execution after a plan) are not start-up.
    if (!turnSendReported) stage("turn_send", sendTime, SysClock::time_point{});
    turnSendReported = true;
    std::function<void()> stopLiveInput =
        planThread ? std::function<void()>([] {}) : registerCodexLiveInput(liveInput, runCtx, opts, threadID, *sent);

    // Waiting for the turn.
    Steady::time_point semanticDeadline = Steady::now() + semanticTimeout;
    bool noProgressArmed = false;
    Steady::time_point noProgressDeadline{};
    std::string lastActivity = "turn/start";
    Steady::time_point lastActivityAt = Steady::now();
    bool seenRunning = false, progressSeen = false;
    // What the reader observed since the last look, in the order it matters.
    auto observe = [&] {
      codexActivitySignal::Seen seen = semantic.take();
      if (seen.progress) {
        semanticDeadline = Steady::now() + semanticTimeout;
        lastActivity = std::move(*seen.progress);
        lastActivityAt = Steady::now();
      }
      if (seen.running && !seenRunning) {
        noProgressDeadline = Steady::now() + noProgressTimeout;
        noProgressArmed = true;
        seenRunning = true;
      }
      if (seenRunning && !progressSeen && seen.progressAfterRunning) {
        noProgressArmed = false;
        progressSeen = true;
      }
    };
    for (bool waiting = true; waiting;) {
      Steady::time_point until = semanticDeadline;
      if (noProgressArmed && noProgressDeadline < until) until = noProgressDeadline;
      std::optional<bool> doneFlag;
      auto which = SelectUntil(runCtx, until,
                               {client->processDoneCase(), semantic.wake.DiscardCase(), turnDone.RecvCase(doneFlag)});
      if (!which) {
        contextOutcome();
        break;
      }
      switch (*which) {
        case 0:
          if (std::optional<bool> d = turnDone.TryRecv()) {
            turnOutcome(*d);
          } else if (runCtx.Err()) {
            contextOutcome();
          } else {
            processError = client->getProcessErr();
            if (!processError) processError = errCodexProcessExited;
            status = "failed";
            error = processError.Message();
          }
          waiting = false;
          break;
        case 1:
          observe();
          break;
        case 2:
          turnOutcome(doneFlag.value_or(false));
          waiting = false;
          break;
        default: {  // a timer
          // Activity the reader saw but has not signalled yet (it signals once per
          // read) still counts.
          observe();
          const Steady::time_point now = Steady::now();
          if (now < semanticDeadline && !(noProgressArmed && now >= noProgressDeadline)) break;
          const bool noProgress = noProgressArmed && now >= noProgressDeadline;
          codexTimeoutDiagnostic diag;
          diag.Kind = noProgress ? 2 : 1;
          diag.Timeout = noProgress ? noProgressTimeout : semanticTimeout;
          diag.LastActivity = lastActivity;
          diag.ThreadID = threadID;
          diag.TurnID = client->turnID();
          diag.Model = opts.Model;
          status = "timeout";
          if (noProgress) {
            log.Warn("codex app-server no progress timeout", {{"pid", pid},
                                                               {"thread_id", threadID},
                                                               {"turn_id", diag.TurnID},
                                                               {"timeout", diag.Timeout},
                                                               {"last_activity", lastActivity}});
          } else {
            log.Warn("codex semantic inactivity timeout",
                     {{"pid", pid},
                      {"thread_id", threadID},
                      {"turn_id", diag.TurnID},
                      {"timeout", diag.Timeout},
                      {"last_activity", lastActivity},
                      {"idle_for", std::chrono::milliseconds(msSince(lastActivityAt))}});
          }
          diagnostic = diag;
          waiting = false;
          break;
        }
      }
    }

    stopLiveInput();

    // After a turn: plan mode continues, revises or hands over.
    bool next = false;
    if (client->isPlanMode() && status == "completed") {
      std::string decision = client->planExecutionDecision();
      if (decision == "allow" || decision == "allow_clear_context") {
        std::string plan = client->getApprovedPlanSnapshot();
        if (plan.empty()) plan = turnText(mark);
        if (handOver(decision, plan)) continue;
        break;
      }
    }
    if (client->isPlanMode() && status == "completed" && !client->planApprovalTerminal()) {
      std::string plan = turnText(mark);
      if (!plan.empty()) {
        auto [answer, feedback] = client->synthesizePlanApproval(plan);
        if (answer == "revise" && revisions < 5) {
          client->resetForNextTurn();
          status = "completed";
          error.clear();
          turnInput = textInput(codexRevisePrompt(feedback));
          ++revisions;
          next = true;
        } else if (answer == "allow" || answer == "allow_clear_context") {
          next = handOver(answer, plan);
        }
      }
    }
    if (!next) break;
  }

  // Finish.
  auto duration = std::chrono::milliseconds(msSince(runStart));
  log.Info("codex finished", {{"pid", pid}, {"status", status}, {"duration", duration}});
  cleanup();
  const std::string cleanTail = sanitizeAgentDiagnostic(tail->Tail());
  if (processError) error = withAgentStderr(processError.Message(), "codex", cleanTail);
  if (diagnostic) {
    diagnostic->CodexVersion = detectCodexVersionForDiagnostics(exe, env, &log);
    error = buildCodexTimeoutDiagnosticError(*diagnostic, tail->Tail());
  }
  agent::Result r;
  r.Goal = goalSnapshot;
  r.Status = status;
  r.Error = error;
  {
    std::lock_guard lk(outMu);
    r.Output = output;
  }
  r.DurationMs = duration.count();
  r.SessionID = threadID;
  TokenUsage u = client->usage();
  std::string model = opts.Model;
  if (u.InputTokens == 0 && u.OutputTokens == 0) {
    auto home = cfg.Env.find("CODEX_HOME");
    std::string codexHome = home == cfg.Env.end() ? std::string() : TrimSpace(home->second);
    if (auto scanned = scanCodexSessionUsage(runStartWall, codexHome, threadID, resumed)) {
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
  deliver(std::move(r));
}

// The preparation and launch of one attempt; the attempt's threads run on success.
tavix::Result<std::unique_ptr<codexAttempt>> executeOnce(const Config& cfg, const Context& ctx,
                                                         const std::string& prompt, int attempt, ExecOptions opts) {
  auto a = std::make_unique<codexAttempt>();
  a->cfg = cfg;
  a->log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  a->prompt = prompt;
  a->attempt = attempt;
  const tavix::Logger& log = a->log;

  std::string exe = cfg.ExecutablePath.empty() ? "codex" : cfg.ExecutablePath;
  auto found = LookPath(exe);
  if (!found) return Fail(Wrapf(found.error(), "codex executable not found at {}", Quote(exe)));
  a->exe = exe;

  std::tie(a->runCtx, a->cancel) = runContext(ctx, opts.Timeout);
  auto failed = [&](tavix::Error err) -> tavix::Result<std::unique_ptr<codexAttempt>> {
    a->cancel();
    return Fail(std::move(err));
  };
  auto home = cfg.Env.find("CODEX_HOME");
  const std::string codexHome = home == cfg.Env.end() ? std::string() : TrimSpace(home->second);
  if (!codexHome.empty()) {
    if (tavix::Error err = ensureCodexMcpConfig(JoinPath(codexHome, "config.toml"), opts.McpConfig, &log)) {
      return failed(Wrap(err, "apply codex mcp_config"));
    }
    opts.ExtraArgs = filterCodexShellEnvConfigOverrides(opts.ExtraArgs, log);
    opts.CustomArgs = filterCodexShellEnvConfigOverrides(opts.CustomArgs, log);
  } else if (hasManagedMcpConfig(opts.McpConfig)) {
    return failed(
        NewError("codex: mcp_config is set but CODEX_HOME env var is not configured; cannot apply managed MCP"));
  }

  std::vector<std::string> args = buildCodexArgs(log, opts);
  log.Info("agent command", {{"exec", exe}, {"args", formatAgentArgs(args)}});
  a->env = buildEnv(cfg.Env, cfg.EnvUnset);
  std::shared_ptr<Writer> inner = opts.TraceCallback ? std::shared_ptr<Writer>(newTraceWriter("raw_stderr", opts.TraceCallback))
                                                     : std::make_shared<discardWriter>();
  a->tail = newStderrTail(inner, kStderrTailBytes);

  agentProcessSpec spec;
  spec.program = *found;
  spec.args = args;
  spec.env = a->env;
  spec.dir = opts.Cwd;
  spec.stderrSink = a->tail;
  spec.killGrace = Duration{0};  // a cancelled run's group gets SIGKILL
  spec.waitDelay = std::chrono::seconds(10);
  spec.exitGrace = std::chrono::seconds(10);
  const SysClock::time_point startAt = SysClock::now();
  auto proc = agentProcess::Start(a->runCtx, spec);
  if (!proc) {
    if (opts.StartupStageCallback) {
      opts.StartupStageCallback("provider_process_start", startAt, SysClock::now(),
                                {{"process_mode", "cold_start"}, {"result", "error"}, {"error_class", "crash"}});
    }
    return failed(Wrap(proc.error(), "start codex"));
  }
  if (opts.StartupStageCallback) {
    opts.StartupStageCallback("provider_process_start", startAt, SysClock::now(), {{"process_mode", "cold_start"}});
  }
  a->proc = std::move(*proc);
  // A turn's notifications come fast: a larger pipe lets each read take more at once.
  a->proc->Stdout().GrowPipe(kStreamLineInitialBuffer);
  a->pid = a->proc->Pid();
  if (opts.Goal && opts.Goal->OnProcessStarted) opts.Goal->OnProcessStarted(a->pid);  // it leads its own group
  a->spawnTime = Steady::now();
  std::int64_t active = activeCodexLaunches.fetch_add(1) + 1;
  std::string version = TrimSpace(cfg.CLIVersion);
  if (version.empty()) version = TrimSpace(cfg.CodexVersion);
  if (version.empty()) version = "unknown";
  log.Info("codex lifecycle", {{"phase", "spawn"},
                               {"task_id", cfg.TaskID},
                               {"runtime_id", cfg.RuntimeID},
                               {"pid", a->pid},
                               {"process_group", a->pid},
                               {"cwd", opts.Cwd},
                               {"attempt", attempt},
                               {"active_launches", active},
                               {"codex_version", version},
                               {"daemon_version", cfg.DaemonVersion}});

  codexClientOptions co;
  co.cfg = cfg;
  co.log = log;
  codexAttempt* raw = a.get();
  co.write = [raw](std::string_view line) { return raw->proc->Stdin().WriteAll(raw->runCtx, line); };
  co.handshakeTimeout = opts.HandshakeTimeout;
  co.onApproval = opts.OnApproval;
  co.approvalPolicy = opts.ApprovalPolicy;
  co.trace = opts.TraceCallback;
  co.planMode = opts.RunMode == "plan";
  co.asyncServerRequests = opts.OnLiveInput && !opts.Goal && opts.RunMode != "plan";
  co.runCtx = a->runCtx;
  co.hooks.onMessage = [raw](Message&& m) { raw->onMessage(std::move(m)); };
  co.hooks.beforeWait = [raw] { raw->handOver(); };
  co.hooks.onSemanticActivity = [raw](const std::string& d) { raw->onSemanticActivity(d); };
  co.hooks.onTurnDone = [raw](bool aborted) { raw->turnDone.TrySend(aborted); };
  co.hooks.onGoal = [raw](const codexGoalEvent&) { raw->goalWake.TrySend(std::monostate{}); };
  a->client = std::make_unique<codexClient>(std::move(co));
  a->liveInput = std::make_shared<codexLiveInputGate>(a->client.get());
  a->opts = std::move(opts);
  Duration semanticTimeout =
      a->opts.SemanticInactivityTimeout > Duration{0} ? a->opts.SemanticInactivityTimeout : kDefaultSemanticTimeout;
  a->start(semanticTimeout);
  return a;
}

}  // namespace

tavix::Result<std::shared_ptr<Session>> codexBackend::Execute(const Context& ctx, const std::string& prompt,
                                                              ExecOptions opts) {
  if (opts.Goal) {
    auto home = cfg.Env.find("CODEX_HOME");
    bool homeAbs = home != cfg.Env.end() && !home->second.empty() && home->second[0] == '/';
    if (opts.RunMode == "plan" || opts.Cwd.empty() || opts.Cwd[0] != '/' || !homeAbs) {
      return Fail(NewError("codex goal requires execution mode and explicit absolute work directory and CODEX_HOME"));
    }
    if (opts.ResumeExpected && opts.ResumeSessionID.empty()) {
      return Fail(NewError("codex goal resume requires the original thread"));
    }
  }
  auto [execCtx, cancelExec] = WithCancel(ctx);
  auto first = executeOnce(cfg, execCtx, prompt, 1, opts);
  if (!first) {
    cancelExec();
    return Fail(first.error());
  }
  auto session = NewSession(cancelExec, execCtx);
  auto outMessages = session->Messages;
  auto outResult = session->Result;
  std::shared_ptr<codexAttempt> firstAttempt(std::move(*first));
  session->workers->Start([cfg = cfg, execCtx = execCtx, prompt, opts = std::move(opts), outMessages, outResult,
                           firstAttempt]() mutable {
    std::shared_ptr<codexAttempt> current = std::move(firstAttempt);
    int attempt = 1;
    agent::Result final;
    // Goal mode: every process of the execution must be confirmed gone before the
    // caller hears so, once, ahead of the result.
    bool groupsGone = true;
    for (;;) {
      bool forwarding = true;
      // The attempt's messages in the runs its reader handed over, each passed on whole.
      for (;;) {
        auto runs = current->messages->RecvRuns(Context::Background());
        if (!runs) break;
        for (std::vector<Message>& run : *runs) {
          const std::size_t n = run.size();
          if (forwarding && outMessages->TrySendAll(run) < n) forwarding = false;
        }
      }
      auto r = current->results->Recv(Context::Background());
      current->driver.join();  // its cleanup has run
      groupsGone = groupsGone && current->groupGone;
      current.reset();  // joins the attempt's other threads
      if (!r) {
        final.Status = "failed";
        final.Error = "codex attempt closed without result";
        break;
      }
      if (!r->retrySafe || attempt == 2) {
        final = std::move(*r);
        break;
      }
      Duration backoff = std::chrono::milliseconds(75 + SysClock::now().time_since_epoch().count() % 50);
      cfg.Logger.value_or(DefaultLogger())
          .Warn("codex initialize retry scheduled", {{"attempt", 1}, {"next_attempt", 2}, {"backoff", backoff}});
      if (SleepContext(execCtx, backoff)) {
        final = std::move(*r);
        break;
      }
      auto second = executeOnce(cfg, execCtx, prompt, 2, opts);
      if (!second) {
        final = agent::Result{};
        final.Status = "failed";
        final.Error = second.error().Message();
        break;
      }
      current = std::move(*second);
      attempt = 2;
    }
    final.retrySafe = false;
    if (opts.Goal && opts.Goal->OnProcessStopped && groupsGone) opts.Goal->OnProcessStopped();
    (void)outResult->Send(Context::Background(), std::move(final));
    outResult->Close();
    outMessages->Close();
  });
  return session;
}

}  // namespace tavix::agent
