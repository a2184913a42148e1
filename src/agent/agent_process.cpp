#include "agent/agent_process.h"

#include <signal.h>
#include <unistd.h>

#include <tuple>

namespace tavix::agent {

namespace {

// Our own copy of one of the child's pipe ends, so that its lifetime is ours alone.
std::unique_ptr<PipeEnd> takePipe(int fd) { return std::make_unique<PipeEnd>(fd >= 0 ? ::dup(fd) : -1); }

}  // namespace

tavix::Result<std::unique_ptr<agentProcess>> agentProcess::Start(const Context& runCtx, const agentProcessSpec& spec) {
  SubprocessSpec sub;
  sub.program = spec.program;
  sub.args = spec.args;
  sub.env = spec.env;
  sub.dir = spec.dir;
  sub.stdinMode = Stdio::Pipe();
  sub.stdoutMode = Stdio::Pipe();
  sub.stderrMode = Stdio::Pipe();
  sub.killGrace = spec.killGrace;
  sub.ownProcessGroup = true;
  auto proc = Subprocess::Start(sub);
  if (!proc) return Fail(proc.error());
  return std::unique_ptr<agentProcess>(new agentProcess(std::move(*proc), runCtx, spec));
}

agentProcess::agentProcess(Subprocess proc, Context runCtx, const agentProcessSpec& spec)
    : proc_(std::move(proc)), runCtx_(std::move(runCtx)), stderrSink_(spec.stderrSink), waitDelay_(spec.waitDelay) {
  std::tie(waitCtx_, stop_) = WithCancel(runCtx_);
  in_ = takePipe(proc_.StdinFd());
  out_ = takePipe(proc_.StdoutFd());
  err_ = takePipe(proc_.StderrFd());
  proc_.CloseStdin();
  proc_.CloseStdout();
  proc_.CloseStderr();
  copier_ = std::jthread([this] { copyStderr(); });
  watcher_ = std::jthread([this] { watch(); });
}

agentProcess::~agentProcess() {
  in_->Close();
  out_->Close();
  if (!waited_) {
    // Kill rather than wait: nobody is going to read what the child says any more.
    proc_.SignalGroup(SIGKILL);
    (void)proc_.Wait(Context::Background());
  }
  stopThreads();
}

void agentProcess::stopThreads() {
  finished_.Notify();
  err_->Close();
  if (watcher_.joinable()) watcher_.join();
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
  auto r = Select(runCtx_, {finished_.Case()});
  if (r) return;  // the run is over before its context ended
  in_->Close();
  out_->Close();
  proc_.SignalGroup(SIGTERM);
}

tavix::Error agentProcess::Wait() {
  if (waited_) return waitErr_;
  waited_ = true;
  in_->Close();
  out_->Close();
  auto status = proc_.Wait(waitCtx_);
  finished_.Notify();
  waitErr_ = status ? exitErrorFor(*status) : status.error();
  // What is still in the stderr pipe comes out now; a descendant that holds the pipe
  // open does not hold the run up for longer than waitDelay.
  (void)SelectFor(Context::Background(), waitDelay_, {stderrDone_.Case()});
  stopThreads();
  return waitErr_;
}

}  // namespace tavix::agent
