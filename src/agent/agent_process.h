// An agent program run as a child for one task: its three standard streams are pipes,
// it leads a process group of its own, and it is bound to the run's context. When
// that context ends, standard input and output are closed (which wakes a blocked
// reader or writer) and the group gets SIGTERM; Wait then sends SIGKILL to the group
// when the grace has passed, so nothing of the run is left behind.
//
// A finished agent does not hold its run up: once the child has exited, its output
// gets exitGrace to reach its end; a descendant that keeps the pipes open beyond that
// (a background child, even one in a session of its own) does not, because the group
// is killed and the output ends for the reader. Once the child has given its final
// answer (Answered), it gets exitGrace to exit before it is stopped, and that stop is
// not its failure. Whatever the agent leaves in its group is killed when it exits, and
// so is every descendant that left the group: the child's environment carries a mark
// of this run (agent_strays.h), which they inherit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/diagnostics.h"
#include "agent/pipe_io.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/pooled_thread.h"
#include "base/process.h"
#include "base/queue.h"

namespace tavix::agent {

// Told, on the thread that starts or ends it, when an agent's process group starts
// (running true) and when the process object that leads it goes (false; the group has
// been killed by then). The daemon keeps this in its state directory so that a later
// start can end the groups of a daemon that was killed outright.
using AgentGroupObserver = std::function<void(pid_t pgid, bool running)>;
// Replaces the process-wide observer; nullptr for none.
void SetAgentGroupObserver(std::shared_ptr<const AgentGroupObserver> observer);

struct agentProcessSpec {
  std::string program;  // a path or a name found on PATH
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;  // empty: ours
  // Receives the child's standard error as it comes; may be null.
  std::shared_ptr<Writer> stderrSink;
  Duration killGrace = std::chrono::seconds(5);  // SIGTERM to SIGKILL
  Duration waitDelay = std::chrono::seconds(10);  // longest wait for stderr after the exit
  // How long the output may stay open after the child exited, and how long a child
  // that gave its final answer may take to exit.
  Duration exitGrace = std::chrono::seconds(2);
  // In a process that asked for short scheduler slices (the daemon), the child starts
  // with one, which lets it run at once on a busy machine; after this long it is given
  // the default back, with what it started meanwhile, so that the agent's own work (and
  // what it starts from then on) is scheduled as the user's programs are.
  Duration startupSlice = std::chrono::seconds(1);
};

// Threads: a copier moves standard error into the sink, an exit waiter learns (without
// reaping) that the child ended, and a watcher acts when the run context ends, the
// child exited or its answer came. All are joined by Wait or the destructor. The pipes are PipeEnds,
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

  // The child gave its final answer (its result event): it gets exitGrace to exit by
  // itself; then it is stopped, its output ends for the reader, and Wait reports no
  // error for the stop. Any thread may call it.
  void Answered() { answered_.Notify(); }

  // Closes standard input and output, waits for the child (stopping its group when
  // the run context ends first), then gives standard error at most waitDelay to reach
  // its end. Empty for a zero exit, else an ExitError or the ProcessError of a stopped
  // run. Calling it again returns the same.
  tavix::Error Wait();

 private:
  agentProcess(Subprocess proc, Context runCtx, const agentProcessSpec& spec, std::string mark,
               std::uint64_t markFrom);
  void copyStderr();
  void watch();
  void afterExit();
  void stopThreads();

  Subprocess proc_;
  const pid_t pgid_;  // the child leads its own group
  const std::string mark_;  // the run's mark entry in the child's environment ("" when none)
  const std::uint64_t markFrom_;  // processStartClockNow() just before the spawn
  Context runCtx_;
  Context waitCtx_;  // a child of runCtx_ that Stop ends
  CancelFunc stop_;
  std::shared_ptr<Writer> stderrSink_;
  Duration waitDelay_;
  Duration exitGrace_;
  Duration startupSlice_;
  std::unique_ptr<PipeEnd> in_, out_, err_;
  WakeupSignal finished_;     // the child has been reaped
  WakeupSignal stderrDone_;   // the copier reached the end of standard error
  WakeupSignal exited_;       // the child ended (it may not be reaped yet)
  WakeupSignal answered_;     // the child gave its final answer
  Context exitWatchCtx_;      // ends the exit waiter at stopThreads
  CancelFunc endExitWatch_;
  std::atomic<bool> stoppedAfterAnswer_{false};  // set by the watcher, read by Wait
  bool waited_ = false;       // Wait's caller only
  tavix::Error waitErr_;      // Wait's caller only
  PooledThread copier_, exitWaiter_, watcher_;  // last: joined before the members above go
};

}  // namespace tavix::agent
