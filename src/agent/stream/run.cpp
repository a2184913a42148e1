/*
 * Carries a run from its options to a closed session. The preparing steps run on the caller's
 * thread and fill the run's fields; startStreamSession then hands the run to a reader worker and,
 * if there is a prompt line, a writer worker. The reader passes each output line to the family's
 * handleLine, waits for the child, collects how everything ended and lets conclude() make the
 * result. The context is cancelled either by a failing preparing step or by finish(), which also
 * closes the queues.
 */
#include "agent/stream/run.h"

#include "agent/child_env.h"
#include "agent/pipe_io.h"
#include "agent/run_support.h"
#include "agent/stream/messages.h"
#include "base/strings.h"

namespace tavix::agent {

// Used when a launch sets no killGrace of its own.
Duration streamKillGrace = std::chrono::seconds(5);

// Arguments are joined without quoting, so "a b" looks the same as two arguments; the text is for
// the log, not for running again.
std::string formatStreamArgs(const std::vector<std::string>& args) { return "[" + JoinStrings(args, " ") + "]"; }

tavix::Result<streamChild> startStreamChild(const Context& runCtx, const streamLaunch& launch,
                                            const tavix::Logger& log) {
  // Stderr is fanned out to the log and, when set, the trace. The tail wraps both, so the same
  // bytes can later be quoted in the run's error.
  std::vector<std::shared_ptr<Writer>> sinks = {std::make_shared<logWriter>(log, "[" + launch.label + ":stderr] ")};
  if (launch.trace) sinks.push_back(newTraceWriter("raw_stderr", launch.trace));
  streamChild child;
  child.tail = newStderrTail(std::make_shared<multiWriter>(std::move(sinks)), kStderrTailBytes);
  agentProcessSpec spec;
  spec.program = launch.program;
  spec.args = launch.args;
  spec.env = launch.env;
  spec.dir = launch.cwd;
  spec.stderrSink = child.tail;
  spec.killGrace = launch.killGrace.value_or(streamKillGrace);
  spec.waitDelay = launch.waitDelay;
  // Set only when the launch gives one, so that the spec's own default stands otherwise.
  if (launch.exitGrace) spec.exitGrace = *launch.exitGrace;
  auto proc = agentProcess::Start(runCtx, spec);
  if (!proc) return Fail(proc.error());
  child.proc = std::move(*proc);
  return child;
}

// --- the start ------------------------------------------------------------------------

void streamRun::take(const Config& config, const std::string& text, ExecOptions options) {
  cfg = config;
  log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  prompt = text;
  opts = std::move(options);
}

// The context is made only after the program was found, so a failure here leaves nothing to
// cancel.
tavix::Error streamRun::open(const Context& ctx, std::string_view name, const char* defaultExe, Duration timeout) {
  auto resolved = resolveAgentExecutable(name, cfg.ExecutablePath, defaultExe);
  if (!resolved) return resolved.error();
  program = std::move(*resolved);
  std::tie(runCtx, cancel) = runContext(ctx, timeout);
  return {};
}

// Without a managed configuration mcpPath stays empty, which the argument builders can test. On
// failure the context is cancelled here, because no reader exists yet to reach finish().
tavix::Error streamRun::writeMcpConfig() {
  if (!hasManagedMcpConfig(opts.McpConfig)) return {};
  auto path = writeMcpConfigToTemp(opts.McpConfig);
  if (!path) {
    cancel();
    return path.error();
  }
  mcpPath = *path;
  return {};
}

void streamRun::logCommand(const std::vector<std::string>& args) const {
  log.Info("agent command", {{"exec", program}, {"args", formatStreamArgs(args)}});
}

// The program is left out on purpose: startChild fills it in from the run.
streamLaunch streamRun::launchOf(std::vector<std::string> args, std::string label, Duration waitDelay) const {
  streamLaunch launch;
  launch.args = std::move(args);
  launch.cwd = opts.Cwd;
  launch.env = buildEnv(cfg.Env, cfg.EnvUnset);
  launch.label = std::move(label);
  launch.waitDelay = waitDelay;
  return launch;
}

tavix::Error streamRun::startChild(std::string_view name, streamLaunch launch) {
  launch.program = program;
  auto started = startStreamChild(runCtx, launch, log);
  if (!started) {
    // No session was made, so finish() will not run; the temporary file and the context have to be
    // released here.
    cleanupMcpConfigTemp(mcpPath);
    cancel();
    return Wrap(started.error(), "start " + std::string(name));
  }
  child = std::move(*started);
  return {};
}

// The queues and writesInput must be set before a worker starts, since the workers use them
// without checking. Each worker holds a shared pointer to the run, which keeps it alive until both
// are done.
std::shared_ptr<Session> startStreamSession(const std::shared_ptr<streamRun>& run, std::string_view startedLog,
                                            std::optional<std::string> inputLine) {
  const ExecOptions& o = run->opts;
  // A program that reads nothing from us has its input at its end from the start.
  if (!inputLine) run->proc().Stdin().Close();
  run->writesInput = inputLine.has_value();
  run->log.Info(std::string(startedLog), {{"pid", run->proc().Pid()}, {"cwd", o.Cwd}, {"model", o.Model}});
  auto session = NewSession(run->cancel, run->runCtx);
  run->messages = session->Messages;
  run->results = session->Result;
  if (inputLine) session->workers->Start([run, line = std::move(*inputLine)] { run->writeInput(line); });
  session->workers->Start([run] { run->read(); });
  return session;
}

// --- the workers ------------------------------------------------------------------------

void streamRun::writeInput(const std::string& line) {
  tavix::Error err = proc().Stdin().WriteAll(runCtx, line);
  if (err) proc().Stdin().Close();
  writeDone.TrySend(err);
}

tavix::Error streamRun::drain() {
  LineReader lines([this](char* b, std::size_t n) { return proc().Stdout().Read(runCtx, b, n); },
                   kStreamLineInitialBuffer, kStreamLineMaxBytes);
  for (;;) {
    // Three outcomes: a read error, an empty value at the end of the output, or a line.
    auto next = lines.Next();
    if (!next) return next.error();
    if (!*next) return {};
    handleLine(**next);
  }
}

void streamRun::read() {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  streamEnd end;
  end.scanErr = drain();
  if (end.scanErr) {
    onScanError(end.scanErr);
    proc().Stdout().Close();
    // Output that can no longer be read: the child is stopped, not waited for.
    proc().Stop();
  }
  // Closed before the wait, since a child still waiting for input might otherwise not exit until
  // its deadline.
  proc().Stdin().Close();
  end.exitErr = proc().Wait();
  afterWait();
  end.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // Only a started writer sends an outcome; without this test the receive, which has no deadline,
  // would block forever.
  if (writesInput) {
    if (auto w = writeDone.Recv(Context::Background())) end.writeErr = *w;
  }
  // Read before finish() cancels the context; afterwards even a good run would look cancelled.
  end.runErr = runCtx.Err();
  agent::Result result = conclude(end);
  result.DurationMs = end.duration.count();
  finish(std::move(result));
}

// Sends with a background context, because the run's own may have ended and the result of a
// timed-out run must still go out. The queues close only after that.
void streamRun::finish(agent::Result result) {
  (void)results->Send(Context::Background(), std::move(result));
  cleanupMcpConfigTemp(mcpPath);
  proc().Stdin().Close();
  results->Close();
  messages->Close();
  cancel();
}

// --- what a conclusion shares ----------------------------------------------------------------

void streamRun::logObservation(std::string_view provider, const tavix::Error& exitErr, bool anthropicBaseURL) const {
  streamProtocolObservation obs;
  obs.provider = std::string(provider);
  obs.cliVersion = cfg.CLIVersion;
  obs.model = opts.Model;
  obs.exitCode = streamProcessExitCode(exitErr);
  obs.eventCount = tally.events;
  obs.invalidEventCount = tally.invalidEvents;
  obs.assistantEventCount = tally.assistantEvents;
  obs.toolUseCount = tally.toolUses;
  obs.sawResult = tally.sawResult;
  obs.resultIsError = tally.resultIsError;
  obs.resultBytes = tally.resultBytes;
  obs.lastAssistantBytes = tally.lastAssistantBytes;
  obs.scannerError = tally.scannerError;
  obs.lastEventType = tally.lastEventType;
  if (anthropicBaseURL) {
    // Only whether the variable holds something non-blank is recorded, not its value.
    auto base = cfg.Env.find("ANTHROPIC_BASE_URL");
    obs.anthropicBaseURLConfigured = base != cfg.Env.end() && !TrimSpace(base->second).empty();
  }
  logStreamProtocolObservation(log, obs);
}

void streamRun::logFinished(std::string_view name, const std::string& status, std::chrono::milliseconds duration) {
  log.Info(std::string(name) + " finished", {{"pid", proc().Pid()}, {"status", status}, {"duration", duration}});
}

// A difference means the id was cleared: if "A" was requested, "B" came back and the run failed,
// the report is empty and the log keeps both ids.
std::string streamRun::reportedSessionID(std::string_view name, const std::string& emitted, bool failed,
                                         const std::vector<std::string>& hints) const {
  std::string reported = resolveSessionID(opts.ResumeSessionID, emitted, failed, hints);
  if (reported != emitted) {
    log.Info(std::string(name) + " resume did not land; clearing fresh session id for daemon fallback",
             {{"requested_resume", opts.ResumeSessionID}, {"emitted_session", emitted}});
  }
  return reported;
}

}  // namespace tavix::agent
