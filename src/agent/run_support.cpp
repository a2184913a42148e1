/*
 * Carries a one-process-per-turn run through its stages: startProcessRun launches the child and
 * hands the work to a session worker, which can read lines with readProcessLines, settle the
 * status with settleProcessRun and end with finishProcessRun. The shared processRun holds the
 * child, the context and the queues throughout. finishProcessRun has to come last, since it closes
 * the queues and cancels the context that the reads depend on.
 */
#include "agent/run_support.h"

#include <algorithm>

#include "agent/diagnostics.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::agent {

tavix::Result<std::string> resolveAgentExecutable(std::string_view label, const std::string& configured,
                                                  const char* defaultName) {
  const std::string exe = configured.empty() ? defaultName : configured;
  auto resolved = LookPath(exe);
  if (!resolved) return Fail(Wrapf(resolved.error(), "{} executable not found at {}", label, Quote(exe)));
  return *resolved;
}

std::string formatAgentArgs(const std::vector<std::string>& args) { return "[" + JoinStrings(args, " ") + "]"; }

std::string readAllOutput(PipeEnd& pipe, const Context& ctx, std::size_t max) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = pipe.Read(ctx, buf, sizeof buf);
    if (!n || *n == 0) break;
    // With max 100000, a full first read of 65536 bytes is kept whole and a full second one is cut
    // to 34464; later reads add nothing.
    if (out.size() < max) out.append(buf, std::min(*n, max - out.size()));
  }
  return out;
}

tavix::Result<std::shared_ptr<Session>> startProcessRun(const std::shared_ptr<processRun>& run,
                                                        const agentProcessSpec& spec, std::string_view label,
                                                        std::string_view startedLog, std::function<void()> work) {
  auto proc = agentProcess::Start(run->runCtx, spec);
  if (!proc) {
    run->cancel();
    return Fail(Wrapf(proc.error(), "start {}", label));
  }
  run->proc = std::move(*proc);
  run->proc->Stdin().Close();
  run->log.Info(std::string(startedLog),
                {{"pid", run->proc->Pid()}, {"cwd", run->opts.Cwd}, {"model", run->opts.Model}});
  auto session = NewSession(run->cancel, run->runCtx);
  // The run shares the session's queues and needs them before the worker starts, since the work
  // reports through them.
  run->messages = session->Messages;
  run->results = session->Result;
  session->workers->Start(std::string(label) + " run", std::move(work));
  return session;
}

void readProcessLines(processRun& run, std::string_view kind, std::size_t maxLine,
                      const std::function<void(std::string_view line)>& onLine) {
  LineReader lines([&run](char* b, std::size_t n) { return run.proc->Stdout().Read(run.runCtx, b, n); },
                   kStreamLineInitialBuffer, maxLine);
  for (;;) {
    auto next = lines.Next();
    if (!next) {
      // An ended context can make the read fail too. settleProcessRun reports that case, so it is
      // neither logged nor treated as a broken pipe here.
      if (!run.runCtx.Err()) {
        run.log.Warn(std::string(kind) + " stdout scanner error", {{"err", next.error()}});
        run.proc->Stdout().Close();
        run.proc->Stop();
      }
      return;
    }
    if (!*next) return;
    onLine(**next);
  }
}

bool settleProcessRun(const Context& runCtx, const tavix::Error& exitErr, std::string_view program, Duration limit,
                      std::string& status, std::string& error) {
  // The context is looked at before the exit error, because ending it can also make the child exit
  // badly, and the timeout or cancellation is then the cause to report.
  if (const tavix::Error runErr = runCtx.Err()) {
    if (Is(runErr, ErrDeadlineExceeded)) {
      status = "timeout";
      error = std::string(program) + " timed out after " + compactDuration(limit);
    } else {
      status = "aborted";
      error = "execution cancelled";
    }
    return true;
  }
  if (exitErr && status == "completed") {
    status = "failed";
    error = std::string(program) + " exited with error: " + exitErr.Message();
    return true;
  }
  return false;
}

// The result goes out under the background context, so a run that was cancelled or timed out can
// still deliver it.
void finishProcessRun(processRun& run, agent::Result result) {
  (void)run.results->Send(Context::Background(), std::move(result));
  run.results->Close();
  run.messages->Close();
  run.cancel();
}

}  // namespace tavix::agent
