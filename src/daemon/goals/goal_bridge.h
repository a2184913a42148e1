// The goal execution bridge: ties one goal run (Codex in goal mode) to the server for
// its whole length. It watches the server's copy of the goal and turns a change of the
// desired status into a "paused" control for the backend; forwards the backend's goal
// snapshots as numbered checkpoints, one at a time and in order, coalescing those that
// arrive while one is in flight and retrying transient failures without holding the
// agent up; and turns whatever makes further control impossible into one fatal error
// the backend receives and the runner reads at the end.
//
// Threads: the control watcher (polls every 2 s on the Clock) and the checkpoint worker
// (sends, backing off 1, 2, 4, then 10 s on the Clock), both started by create and
// owned here; stopCheckpoints joins the worker, close (also run by the destructor)
// joins both. The backend's goal loop calls checkpoint and reads the two queues; the
// runner calls the ending operations, from one thread.
// Lock table: mu_ guards sequence_, pending_, latest_, failures_, closed_, fatal_ and
// autoPauseReason_; no request is made while it is held. The queues (controls_,
// checkpointErrors_, wake_) lock themselves; every send on them is an offer that drops
// when full. joinMu_ serialises the joins of the ending operations.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/task.h"
#include "protocol/wire_records.h"

namespace tavix::daemon {

// "goal checkpoint acknowledgement mismatch": the server's reply did not confirm the
// checkpoint; never retried.
extern const Error errGoalCheckpointAcknowledgement;

// The control plane reason of an automatic pause.
inline constexpr std::string_view kGoalControlPlaneUnavailable = "goal_control_plane_unavailable";

// A failure worth sending the same checkpoint again for: a transient request failure
// that is neither the acknowledgement mismatch nor an answer that did not decode.
bool isTransientGoalCheckpointError(const Error& err);
// The wait after the n-th consecutive failure: 1 s, 2 s, 4 s, then 10 s.
Duration goalCheckpointBackoff(int failures);

// The checkpoint confirmed by the server's reply, else errGoalCheckpointAcknowledgement;
// a request failure as it came.
Result<IssueGoalExecution> sendGoalCheckpoint(const Client& client, const Context& ctx, const Task& task,
                                              const protocol::IssueGoalCheckpoint& checkpoint);
// sendGoalCheckpoint at most twice, 1 s (on the clock) after a transient failure.
Error sendFinalGoalCheckpoint(const Client& client, Clock& clock, const Context& ctx, const Task& task,
                              const protocol::IssueGoalCheckpoint& checkpoint);

class goalExecutionBridge {
 public:
  struct Deps {
    std::shared_ptr<const Client> client;
    std::shared_ptr<Clock> clock;
    Logger logger;
  };

  // Fetches the goal; it must still be the claimed execution ("goal execution changed
  // before launch"). Starts the two threads; a goal that is not "active" finds
  // "paused" queued before the backend first looks.
  static Result<std::unique_ptr<goalExecutionBridge>> create(Deps deps, const Context& ctx, std::string workDir,
                                                             std::string codexHome, const Task& task);
  ~goalExecutionBridge();
  goalExecutionBridge(const goalExecutionBridge&) = delete;
  goalExecutionBridge& operator=(const goalExecutionBridge&) = delete;

  // The backend's wiring; the runner fills OnProcessStopped (and OnProcessStarted).
  std::shared_ptr<agent::GoalExecution> options();
  // The backend's checkpoint hook; never waits on the network.
  Error checkpoint(const Context& ctx, const agent::GoalSnapshot& snapshot);
  // The checkpoint of the task's end (next sequence number), not queued.
  protocol::IssueGoalCheckpoint prepareCheckpoint(const agent::GoalSnapshot& snapshot, bool stopped,
                                                  const std::string& output, const std::string& errorText);
  // Ends checkpoint delivery (an undelivered one is abandoned) and joins the worker.
  void stopCheckpoints();
  // The first fatal error, or none.
  Error checkpointError() const;
  // Why the bridge paused the goal on its own, as the task's output says it; "" when it
  // did not.
  std::string autoPauseReasonText() const;
  // Ends both threads and joins them.
  void close();

 private:
  goalExecutionBridge(Deps deps, std::string workDir, std::string codexHome, const Task& task,
                      std::int64_t sequence);

  void runControlWatcher();
  void runCheckpointWorker();
  protocol::IssueGoalCheckpoint newCheckpointLocked(const agent::GoalSnapshot& snapshot);
  void failCheckpoint(Error err);
  void requestPause(std::string reason);

  Deps deps_;
  Task task_;
  std::string workDir_;
  std::string codexHome_;
  std::shared_ptr<Queue<std::string>> controls_ = std::make_shared<Queue<std::string>>(1);
  std::shared_ptr<Queue<Error>> checkpointErrors_ = std::make_shared<Queue<Error>>(1);
  Queue<int> wake_{1};
  Context watchCtx_;
  CancelFunc cancel_;
  Context checkpointCtx_;
  CancelFunc checkpointCancel_;

  mutable std::mutex mu_;
  std::int64_t sequence_ = 0;
  std::optional<protocol::IssueGoalCheckpoint> pending_;
  std::optional<agent::GoalSnapshot> latest_;
  int failures_ = 0;
  bool closed_ = false;
  Error fatal_;
  std::string autoPauseReason_;

  std::mutex joinMu_;
  std::thread watcher_;
  std::thread worker_;
};

}  // namespace tavix::daemon
