// One Codex execution: the relay, its attempts, and each attempt's launch, reader and
// cleanup (the driver's steps are driver.cpp's).
#include <mutex>
#include <thread>

#include "agent/agent_process.h"
#include "agent/child_env.h"
#include "agent/codex/attempt.h"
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

// Bounds two waits of a cleanup in turn, first for the reader to end and then for the process to
// be reaped, so a process that lingers through both gets about 20 seconds.
Duration codexGracefulShutdown = std::chrono::seconds(10);
std::atomic<std::int64_t> activeCodexLaunches{0};

namespace {

using Steady = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;

// Stands in when the options give a semantic inactivity timeout of zero or less.
constexpr Duration kDefaultSemanticTimeout = std::chrono::seconds(600);

// Sits behind the stderr tail when there is no trace callback, so that the tail is built the same
// way in both cases.
class discardWriter final : public Writer {
 public:
  tavix::Error Write(std::string_view) override { return {}; }
};

}  // namespace

void codexAttempt::read() {
  LineReader lines(
      [this](char* b, std::size_t n) {
        // Runs when the line reader needs more bytes, just before a read that may block: what the
        // lines so far produced must be out by then, or the relay and the driver would wait on it
        // as long as codex stays silent.
        handOver();
        return proc->Stdout().Read(runCtx, b, n);
      },
      kStreamLineInitialBuffer, kStreamLineMaxBytes);
  // A plain end of output keeps this error. A failed read gets its own text but carries the same
  // error as its cause, so isCodexTransportError recognises both.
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
  // The order matters: the last messages are queued before the pending requests fail, and
  // readerDone closes last, so that cleanup, which waits on it, finds the exit error already
  // recorded.
  handOver();
  client->markProcessExited(exitErr);
  readerDone.Close();
}

// A second caller blocks in call_once until the first is through, so whoever returns from here may
// read the cleanup record.
void codexAttempt::cleanup() {
  std::call_once(cleanupOnce, [this] {
    // End of input is the request to stop; force follows only when the grace runs out.
    proc->Stdin().Close();
    const Duration grace = codexGracefulShutdown;
    // Waits on the background context, not on runCtx: a run that is already cancelled would
    // otherwise get no grace at all.
    auto readerEnded = SelectFor(Context::Background(), grace, {readerDone.DiscardCase()});
    if (!readerEnded || *readerEnded == kSelectTimedOut) {
      log.Warn("codex did not close stdout after stdin EOF; forcing shutdown", {{"pid", pid}, {"grace", grace}});
      // Ends runCtx, which both the process and the reader's Read were given. The reader therefore
      // returns, and the wait after this needs no limit.
      cancel();
      (void)Select(Context::Background(), {readerDone.DiscardCase()});
    }
    // Lives on this stack and is captured by reference, so the waiter must be joined before this
    // function returns.
    Queue<std::monostate> reaped(1);
    // Wait blocks without a limit, so it gets a thread of its own while this one watches the
    // clock.
    waiter = std::jthread([this, &reaped] { SetThreadName("codex waiter");
      waitErr = proc->Wait();
      reaped.Close();
    });
    (void)SelectFor(Context::Background(), grace, {reaped.DiscardCase()});
    // Asks the queue rather than the timed wait, whose result is dropped: a child reaped just at
    // the limit is not stopped by force.
    if (!reaped.Closed()) {
      log.Warn("codex process still alive after reader exited; forcing shutdown", {{"pid", pid}, {"grace", grace}});
      cancel();
    }
    // waitErr is written by the waiter and may be read only after this join.
    waiter.join();
    // Wait returns once the child has been reaped, also after a forced stop.
    cleanupConfirmed = true;
    // Outside goal mode groupGone stays false.
    if (opts.Goal) groupGone = confirmGoalProcessStopped(pid);
    // "null" remains when Wait failed for a reason other than the child's exit, so no exit status
    // is known.
    std::string status = "null";
    if (const ExitError* e = As<ExitError>(waitErr)) status = e->Status().String();
    if (!waitErr) status = "exit status 0";
    log.Info("codex lifecycle", {{"phase", "cleanup"},
                                 {"task_id", cfg.TaskID},
                                 {"runtime_id", cfg.RuntimeID},
                                 {"pid", pid},
                                 {"process_group", pid},
                                 {"attempt", attempt},
                                 {"latency", std::chrono::milliseconds(codexMsSince(spawnTime))},
                                 {"reaped", cleanupConfirmed},
                                 {"exit_status", status},
                                 {"wait_error", waitErr ? waitErr.Message() : std::string()},
                                 {"stderr_bytes", tail->TotalBytes()},
                                 {"stderr_truncated", tail->TotalBytes() > static_cast<std::int64_t>(kStderrTailBytes)},
                                 {"stderr_tail", sanitizeAgentDiagnostic(tail->Tail())}});
  });
}

namespace {

// The preparation and launch of one attempt; the attempt's threads run on success.
tavix::Result<std::unique_ptr<codexAttempt>> executeOnce(const Config& cfg, const Context& ctx,
                                                         const std::string& prompt, int attempt, ExecOptions opts) {
  // The attempt is filled in step by step and its threads start last. An early return therefore
  // destroys an attempt without threads, and past the process start there is no failing return.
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

  // The timeout covers this attempt alone, as a retry gets a fresh run context. Failures from here
  // on go through `failed`, which cancels it.
  std::tie(a->runCtx, a->cancel) = runContext(ctx, opts.Timeout);
  auto failed = [&](tavix::Error err) -> tavix::Result<std::unique_ptr<codexAttempt>> {
    a->cancel();
    return Fail(std::move(err));
  };
  auto home = cfg.Env.find("CODEX_HOME");
  // A blank CODEX_HOME counts the same as a missing one.
  const std::string codexHome = home == cfg.Env.end() ? std::string() : TrimSpace(home->second);
  if (!codexHome.empty()) {
    // The managed MCP servers reach codex through config.toml in this directory. Without a
    // directory they have nowhere to go, and the launch fails rather than run without them.
    if (tavix::Error err = ensureCodexMcpConfig(JoinPath(codexHome, "config.toml"), opts.McpConfig, &log)) {
      return failed(Wrap(err, "apply codex mcp_config"));
    }
    // Must come before buildCodexArgs, which reads these lists. opts is this attempt's own copy,
    // so a retry starts from the caller's lists again.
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
  // Called before the reader and driver exist. A retry calls it again with the second pid, while
  // OnProcessStopped comes at most once, at the end of the execution.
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
  // A bare pointer is enough for the callbacks: the attempt owns the client that stores them, and
  // handing the attempt from one smart pointer to another does not change its address.
  codexAttempt* raw = a.get();
  co.write = [raw](std::string_view line) { return raw->proc->Stdin().WriteAll(raw->runCtx, line); };
  co.handshakeTimeout = opts.HandshakeTimeout;
  co.onApproval = opts.OnApproval;
  co.approvalPolicy = opts.ApprovalPolicy;
  co.trace = opts.TraceCallback;
  co.planMode = opts.RunMode == "plan";
  // With live input, server requests are answered off the reader thread, so output is still read
  // while an approval is pending. Otherwise the reader answers them itself.
  co.asyncServerRequests = opts.OnLiveInput && !opts.Goal && opts.RunMode != "plan";
  co.runCtx = a->runCtx;
  co.hooks.onMessage = [raw](Message&& m) { raw->onMessage(std::move(m)); };
  co.hooks.beforeWait = [raw] { raw->handOver(); };
  co.hooks.onSemanticActivity = [raw](const std::string& d) { raw->onSemanticActivity(d); };
  // TrySend never blocks the reader: a signal that finds the one place taken is dropped, and the
  // driver still has the earlier one to wake on.
  co.hooks.onTurnDone = [raw](bool aborted) { raw->turnDone.TrySend(aborted); };
  co.hooks.onGoal = [raw](const codexGoalEvent&) { raw->goalWake.TrySend(std::monostate{}); };
  a->client = std::make_unique<codexClient>(std::move(co));
  a->liveInput = std::make_shared<codexLiveInputGate>(a->client.get());
  // opts is empty after this move, so everything that reads it stands above, and the threads
  // started below read a->opts.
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
    // A goal's paths must start with "/": "/work" passes, "work" and an empty directory are
    // refused, before anything is launched.
    if (opts.RunMode == "plan" || opts.Cwd.empty() || opts.Cwd[0] != '/' || !homeAbs) {
      return Fail(NewError("codex goal requires execution mode and explicit absolute work directory and CODEX_HOME"));
    }
    if (opts.ResumeExpected && opts.ResumeSessionID.empty()) {
      return Fail(NewError("codex goal resume requires the original thread"));
    }
  }
  // Both attempts and the pause between them run under execCtx, so cancelling the session ends
  // whichever is under way.
  auto [execCtx, cancelExec] = WithCancel(ctx);
  // The first launch happens on the caller's thread, so its failure is returned from Execute
  // itself. A failed second launch can only be reported as a "failed" result.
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
    // One round per attempt: its messages are passed on until the queue closes, then its result is
    // taken, and then comes the choice between finishing and one retry. The receives use the
    // background context, so a cancelled run still delivers its result.
    for (;;) {
      bool forwarding = true;
      // The attempt's messages in the runs its reader handed over, each passed on whole.
      for (;;) {
        auto runs = current->messages->RecvRuns(Context::Background());
        if (!runs) break;
        for (std::vector<Message>& run : *runs) {
          // Counted before the call, which is handed the vector itself. Once the session's queue
          // takes fewer than n, forwarding stops but the draining goes on, or the attempt's reader
          // would stall on a full queue.
          const std::size_t n = run.size();
          if (forwarding && outMessages->TrySendAll(run) < n) forwarding = false;
        }
      }
      auto r = current->results->Recv(Context::Background());
      current->driver.join();  // its cleanup has run
      // One attempt whose group was not confirmed gone keeps this false for the whole execution.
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
      // Gives 75 to 124 ms: a clock count ending in 30 leaves 30 after the modulo, hence 105 ms.
      Duration backoff = std::chrono::milliseconds(75 + SysClock::now().time_since_epoch().count() % 50);
      cfg.Logger.value_or(DefaultLogger())
          .Warn("codex initialize retry scheduled", {{"attempt", 1}, {"next_attempt", 2}, {"backoff", backoff}});
      // Cancelled during the pause: the first attempt's result stands.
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
    // The flag only steers this loop and is cleared before the result leaves it.
    final.retrySafe = false;
    if (opts.Goal && opts.Goal->OnProcessStopped && groupsGone) opts.Goal->OnProcessStopped();
    (void)outResult->Send(Context::Background(), std::move(final));
    // The result is in place before the messages end, so a consumer that reads messages to the end
    // finds it waiting.
    outResult->Close();
    outMessages->Close();
  });
  return session;
}

}  // namespace tavix::agent
