// An agent program run as a child for one task: its three standard streams are pipes,
// it leads a process group of its own, and it is bound to the run's context. When
// that context ends, standard input and output are closed (which wakes a blocked
// reader or writer) and the group gets SIGTERM; Wait then sends SIGKILL to the group
// when the grace has passed, so nothing of the run is left behind.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/diagnostics.h"
#include "agent/pipe_io.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/process.h"
#include "base/queue.h"

namespace tavix::agent {

struct agentProcessSpec {
  std::string program;  // a path or a name found on PATH
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;  // empty: ours
  // Receives the child's standard error as it comes; may be null.
  std::shared_ptr<Writer> stderrSink;
  Duration killGrace = std::chrono::seconds(5);  // SIGTERM to SIGKILL
  Duration waitDelay = std::chrono::seconds(10);  // longest wait for stderr after the exit
};

// Threads: a copier moves standard error into the sink, a watcher acts when the run
// context ends. Both are joined by Wait or the destructor. The pipes are PipeEnds,
// safe to use from any thread; Wait must be called by one thread.
class agentProcess {
 public:
  static tavix::Result<std::unique_ptr<agentProcess>> Start(const Context& runCtx, const agentProcessSpec& spec);
  agentProcess(const agentProcess&) = delete;
  agentProcess& operator=(const agentProcess&) = delete;
  // A child still running is killed with its group and reaped.
  ~agentProcess();

  pid_t Pid() const { return proc_.Pid(); }
  PipeEnd& Stdin() { return *in_; }
  PipeEnd& Stdout() { return *out_; }

  // Makes Wait stop the child (SIGTERM to its group, SIGKILL after the grace) instead
  // of waiting for it to end by itself: for a run whose output can no longer be read.
  void Stop() { stop_(); }

  // Closes standard input and output, waits for the child (stopping its group when
  // the run context ends first), then gives standard error at most waitDelay to reach
  // its end. Empty for a zero exit, else an ExitError or the ProcessError of a stopped
  // run. Calling it again returns the same.
  tavix::Error Wait();

 private:
  agentProcess(Subprocess proc, Context runCtx, const agentProcessSpec& spec);
  void copyStderr();
  void watch();
  void stopThreads();

  Subprocess proc_;
  Context runCtx_;
  Context waitCtx_;  // a child of runCtx_ that Stop ends
  CancelFunc stop_;
  std::shared_ptr<Writer> stderrSink_;
  Duration waitDelay_;
  std::unique_ptr<PipeEnd> in_, out_, err_;
  WakeupSignal finished_;     // the child has been reaped
  WakeupSignal stderrDone_;   // the copier reached the end of standard error
  bool waited_ = false;       // Wait's caller only
  tavix::Error waitErr_;      // Wait's caller only
  std::jthread copier_, watcher_;  // last: joined before the members above go
};

}  // namespace tavix::agent
