// Live task input: while a Codex turn of an issue task runs, people may keep writing
// to the agent. The server queues that input for the task; this component polls for
// it during the turn, hands each input to the backend's live-input handler, journals
// the outcome on disk before and after the hand-over, and acknowledges it. A
// daemon-wide replay loop re-acknowledges every outcome whose acknowledgement did not
// get through, so the server learns the fate of each input across restarts.
//
// LiveInput owns the receipt journal (".task-input-receipts" under the workspaces
// root: one "<input id>.json" per unacknowledged outcome) and the poller threads. It
// calls the server through the REST client and waits on the daemon's Clock (the poll
// tick, the replay interval, the age of a receipt); request and handler time limits
// are real time.
//
// Threads.
//  - One poller per live-input session (startTaskInput). The thread is owned by the
//    returned stop function: its first call cancels the poller and joins it (closing
//    poll included); when the last copy of the function is dropped without a call, it
//    stops the same way. The handler runs on the poller, so the inputs of one session
//    are handled strictly one after another. Do not call the stop function from the
//    handler.
//  - replayTaskInputReceipts runs on a loop thread that the daemon's Run starts and
//    joins.
//
// Locks: none. The deps are fixed at construction and only read after; each poller's
// state is its thread's alone; the journal's files are written only by pollers
// (atomic rename, so a reader never sees half a file) and deleted by the poller or
// the replay loop, which leaves files younger than 60 s to the poller.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/serverlink/client.h"

namespace tavix::daemon {

// The backend's live-input handler: (context, input id, text) → "accepted",
// "not_sent" or "uncertain". The same shape as the backends' handler type.
using TaskInputHandler = std::function<std::string(const Context&, const std::string&, const std::string&)>;

// The journal's directory under the workspaces root.
inline constexpr const char* kTaskInputReceiptsDir = ".task-input-receipts";

struct LiveInputDeps {
  std::string workspacesRoot;  // absolute; the journal lives directly under it
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Client> client;
  Logger logger;
};

class LiveInput {
 public:
  explicit LiveInput(LiveInputDeps deps);
  LiveInput(const LiveInput&) = delete;
  LiveInput& operator=(const LiveInput&) = delete;

  // Polls the server every second for live input to the turn (threadID, turnID) of
  // the task until `ctx` ends, the server closes the queue, a step fails or an input
  // ends "uncertain"; then sends one closing poll. Returns the stop function (safe
  // from any thread, more than once; the first call returns once the poller is over).
  std::function<void()> startTaskInput(const Context& ctx, const std::string& taskID, const std::string& threadID,
                                       const std::string& turnID, TaskInputHandler handler) const;

  // Writes the receipt of one input durably; the input id must parse as a UUID.
  Error saveTaskInputReceipt(const std::string& taskID, const std::string& inputID, const std::string& sessionID,
                             const std::string& status) const;
  // Acknowledges the receipt; once the server's record equals it, deletes its file.
  Error ackTaskInput(const Context& ctx, const std::string& taskID, const std::string& inputID,
                     const std::string& sessionID, const std::string& status) const;
  // A pass at once and one every 30 s until ctx ends: every receipt at least 60 s old
  // is acknowledged again with the status it holds.
  void replayTaskInputReceipts(const Context& ctx) const;

  // "<journal>/<canonical input id>.json"; an input id that is no UUID is an error.
  Result<std::string> taskInputReceiptPath(const std::string& inputID) const;

  struct core;

 private:
  std::shared_ptr<const core> core_;  // shared with the pollers, which may outlive a call
};

}  // namespace tavix::daemon
