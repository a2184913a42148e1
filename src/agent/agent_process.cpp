#include "agent/agent_process.h"
#include "base/thread_name.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <tuple>

#include "agent/agent_strays.h"
#include "base/sched_slice.h"

namespace tavix::agent {

namespace {

// Our own copy of one of the child's pipe ends, so that its lifetime is ours alone.
std::unique_ptr<PipeEnd> takePipe(int fd) { return std::make_unique<PipeEnd>(fd >= 0 ? ::dup(fd) : -1); }

std::atomic<std::shared_ptr<const AgentGroupObserver>> groupObserver;

void tellGroupObserver(pid_t pgid, bool running) {
  if (std::shared_ptr<const AgentGroupObserver> o = groupObserver.load(); o && *o && pgid > 0) (*o)(pgid, running);
}

}  // namespace

void SetAgentGroupObserver(std::shared_ptr<const AgentGroupObserver> observer) { groupObserver.store(std::move(observer)); }

tavix::Result<std::unique_ptr<agentProcess>> agentProcess::Start(const Context& runCtx, const agentProcessSpec& spec) {
  // A run stopped before its agent started (the daemon's stop came while it was being
  // prepared) starts none: an agent spawned now would only be killed again.
  if (Error stopped = runCtx.Err()) return Fail(Wrap(stopped, "run stopped before its agent started"));
  SubprocessSpec sub;
  sub.program = spec.program;
  sub.args = spec.args;
  sub.env = spec.env;
  std::string mark = newAgentRunMark();
  if (!mark.empty()) sub.env->push_back(mark);
  // Before the spawn: the agent and everything it starts are younger.
  const std::uint64_t markFrom = processStartClockNow();
  sub.dir = spec.dir;
  sub.keepSlice = true;  // given the default by the watcher after startupSlice
  sub.stdinMode = Stdio::Pipe();
  sub.stdoutMode = Stdio::Pipe();
  sub.stderrMode = Stdio::Pipe();
  sub.killGrace = spec.killGrace;
  sub.ownProcessGroup = true;
  auto proc = Subprocess::Start(sub);
  if (!proc) return Fail(proc.error());
  return std::unique_ptr<agentProcess>(new agentProcess(std::move(*proc), runCtx, spec, std::move(mark), markFrom));
}

agentProcess::agentProcess(Subprocess proc, Context runCtx, const agentProcessSpec& spec, std::string mark,
                           std::uint64_t markFrom)
    : proc_(std::move(proc)),
      pgid_(proc_.Pid()),
      mark_(std::move(mark)),
      markFrom_(markFrom),
      runCtx_(std::move(runCtx)),
      stderrSink_(spec.stderrSink),
      waitDelay_(spec.waitDelay),
      exitGrace_(spec.exitGrace),
      startupSlice_(spec.startupSlice) {
  std::tie(waitCtx_, stop_) = WithCancel(runCtx_);
  std::tie(exitWatchCtx_, endExitWatch_) = WithCancel(Context::Background());
  in_ = takePipe(proc_.StdinFd());
  out_ = takePipe(proc_.StdoutFd());
  err_ = takePipe(proc_.StderrFd());
  proc_.CloseStdin();
  proc_.CloseStdout();
  proc_.CloseStderr();
  copier_ = PooledThread([this] { SetThreadName("agent stderr"); copyStderr(); });
  exitWaiter_ = PooledThread([this] { SetThreadName("agent exit");
    if (proc_.WaitExit(exitWatchCtx_)) exited_.Notify();
  });
  watcher_ = PooledThread([this] { SetThreadName("agent watch"); watch(); });
  tellGroupObserver(pgid_, true);
}

agentProcess::~agentProcess() {
  in_->Close();
  out_->Close();
  if (!waited_) {
    // Kill rather than wait: nobody is going to read what the child says any more.
    proc_.SignalGroup(SIGKILL);
    (void)proc_.Wait(Context::Background());
    (void)killMarkedProcesses(mark_, markFrom_);
  }
  stopThreads();
  tellGroupObserver(pgid_, false);
}

void agentProcess::stopThreads() {
  finished_.Notify();
  endExitWatch_();
  err_->Close();
  if (watcher_.joinable()) watcher_.join();
  if (exitWaiter_.joinable()) exitWaiter_.join();
  if (copier_.joinable()) copier_.join();
}

void agentProcess::copyStderr() {
  char buf[16384];
  for (;;) {
    auto n = err_->Read(Context::Background(), buf, sizeof buf);
    if (!n || *n == 0) break;
    if (stderrSink_) (void)stderrSink_->Write(std::string_view(buf, *n));
  }
  stderrDone_.Notify();
}

void agentProcess::watch() {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::optional<TimePoint> answerDeadline;
  std::optional<TimePoint> sliceEnd;
  if (ProcessSliceRequested()) sliceEnd = std::chrono::steady_clock::now() + startupSlice_;
  for (;;) {
    std::optional<TimePoint> until = answerDeadline;
    if (sliceEnd && (!until || *sliceEnd < *until)) until = sliceEnd;
    tavix::Result<std::size_t> r =
        until ? SelectUntil(runCtx_, *until, {finished_.Case(), exited_.Case(), answered_.Case()})
              : Select(runCtx_, {finished_.Case(), exited_.Case(), answered_.Case()});
    if (!r) {
      // The run's context ended first.
      in_->Close();
      out_->Close();
      proc_.SignalGroup(SIGTERM);
      return;
    }
    if (*r == 0) return;  // reaped: the run is over
    if (*r == 1) return afterExit();
    if (*r == 2) {
      if (!answerDeadline) answerDeadline = std::chrono::steady_clock::now() + exitGrace_;
      continue;
    }
    if (sliceEnd && std::chrono::steady_clock::now() >= *sliceEnd) {
      GiveDefaultSliceToTree(proc_.Pid());
      sliceEnd.reset();
      continue;
    }
    if (!answerDeadline || std::chrono::steady_clock::now() < *answerDeadline) continue;
    // The child answered and is still running after the grace: its work is done, so
    // it is stopped, and the reader is not left waiting on output that may never end.
    stoppedAfterAnswer_.store(true);
    stop_();
    out_->Finish();
    err_->Finish();
    return;
  }
}

void agentProcess::afterExit() {
  // The reader reaching the end of the output calls Wait, which reaps the child.
  tavix::Result<std::size_t> r = SelectFor(runCtx_, exitGrace_, {finished_.Case()});
  if (r && *r == 0) return;
  // A descendant holds the pipes open: the group is ended, and the output ends for the
  // reader even if something outside the group still holds it.
  (void)proc_.SignalGroup(SIGKILL);
  (void)killMarkedProcesses(mark_, markFrom_);
  out_->Finish();
  err_->Finish();
}

tavix::Error agentProcess::Wait() {
  if (waited_) return waitErr_;
  waited_ = true;
  in_->Close();
  out_->Close();
  // What the agent left running in its group has nobody to report to once it has
  // ended; the group id is still reserved by the unreaped leader.
  if (proc_.WaitExit(waitCtx_)) (void)proc_.SignalGroup(SIGKILL);
  auto status = proc_.Wait(waitCtx_);
  // The group is gone; what left it (a child in a session of its own) goes too.
  (void)killMarkedProcesses(mark_, markFrom_);
  finished_.Notify();
  waitErr_ = status ? exitErrorFor(*status) : status.error();
  if (stoppedAfterAnswer_.load()) waitErr_ = {};  // stopped by us after its answer
  // What is still in the stderr pipe comes out now; a descendant that holds the pipe
  // open does not hold the run up for longer than waitDelay.
  (void)SelectFor(Context::Background(), waitDelay_, {stderrDone_.Case()});
  stopThreads();
  return waitErr_;
}

}  // namespace tavix::agent
