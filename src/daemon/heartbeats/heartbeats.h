// The runtimes' heartbeats: an HTTP heartbeat for every registered runtime, the
// record of the WebSocket acknowledgements that make an HTTP tick unnecessary, and
// what one acknowledgement (from either transport) makes the daemon do: apply the
// server's feature-flag snapshot (which opens the claim gate), keep the profile's
// update source in step, log the version notice, start the code-wiki sync of the
// runtime's workspace and hand the acknowledgement's jobs to the server jobs.
//
// Heartbeats owns the acknowledgement record, the runtimes' tick schedule and the
// thread that runs it. It
// calls the server through the REST client and the rest of the daemon only through
// HeartbeatsDeps: the runtime set and its watcher, the runtime-gone recovery, the
// server jobs, and the daemon's services (daemon_services.h: the claim gate's opener,
// the root context and the short tasks).
//
// Threads. heartbeatLoop runs on a loop thread of the daemon, follows the runtime set
// into the schedule and owns one scheduler thread ("heartbeats", runSchedule), joined
// when it ends: every runtime's ticks run there, each runtime on its own ticker (first
// tick spread over an interval, missed ticks not made up, its own run of failures), so
// an idle daemon holds one thread for its heartbeats however many runtimes it has.
// runRuntimeHeartbeat is the same ticker for one runtime on the caller's thread.
// handleHeartbeatActions runs on the scheduler, a runtime loop or the WebSocket
// reader; the code-wiki sync and the runtime-gone recovery it starts are the daemon's
// short tasks (daemonServices::goAsync).
//
// Locks:
//  - wsHBMu_ (shared): wsHBLastAck_. Never held across a call out.
//  - schedMu_: schedule_ and wakeScheduler_. Never held across a tick or a wait; the
//    wake-up (a cancel of the scheduler's wait) is the only call made under it.
//  - wikiSyncs_->mu: wikiSyncs_->running, the workspaces whose code-wiki sync runs now
//    (shared with the short tasks, which outlive no daemon but may outlive a tick).
//  - codeWikiSync_ and the deps are fixed before the loops start and only read after.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signals.h"
#include "daemon/ports/daemon_services.h"
#include "daemon/ports/heartbeat_runtimes.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/heartbeat.h"
#include "daemon/serverlink/ws_dispatch.h"

namespace tavix::daemon {

struct HeartbeatsDeps {
  // The configured interval (zero: 15 s), the running version for the version notice,
  // and where the profile's CLI configuration lives.
  Duration heartbeatInterval = Duration::zero();
  std::string cliVersion;
  std::string serverBaseURL;
  std::string profile;
  std::string configPath;
  Env env;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Client> client;
  Logger logger;
  // The runtime index: the registered runtimes and the changes of that set, the
  // workspace of a runtime, the recovery of a runtime the server no longer knows
  // (heartbeat_runtimes.h). Outlives the heartbeats.
  heartbeatRuntimes* runtimes = nullptr;
  // The daemon (daemon_services.h): its short tasks; its root context, which ends when
  // the daemon stops, so the code-wiki syncs run under it rather than under the
  // heartbeat that started them; the claim gate, opened once the first flag snapshot
  // was applied. Outlives the heartbeats.
  daemonServices* services = nullptr;
  // Starts the server jobs of one acknowledgement.
  std::function<void(const Context& ctx, const std::string& runtimeID, const DaemonHeartbeatAckPayload& ack)>
      startServerJobs;
};

class Heartbeats final : public wsHeartbeats {
 public:
  explicit Heartbeats(HeartbeatsDeps deps);
  Heartbeats(const Heartbeats&) = delete;
  Heartbeats& operator=(const Heartbeats&) = delete;

  // The HTTP heartbeats of every registered runtime until the context ends, following
  // the runtime-set watcher.
  void heartbeatLoop(const Context& ctx);
  // The ticker of one runtime on the calling thread until the context ends.
  void runRuntimeHeartbeat(const Context& ctx, const std::string& runtimeID);
  // One HTTP tick; true only for a transient failure while the context was live.
  bool runHeartbeatTick(const Context& ctx, const std::string& runtimeID);

  // The WebSocket acknowledgements: recorded by the link's reader, all forgotten when
  // a connection ends, one forgotten when its runtime is dropped.
  void recordWSHeartbeatAck(const std::string& runtimeID) override;
  void clearWSHeartbeatAcks();
  void forgetWSHeartbeatAck(const std::string& runtimeID);
  // Twice the heartbeat interval (15 s when unset).
  Duration wsHeartbeatFreshness() const;
  bool wsHeartbeatRecentlyAcked(const std::string& runtimeID) const;

  // Applies one acknowledgement, from either transport: the server's flag snapshot
  // (which opens the claim gate), the update source, the version notice and the
  // server jobs, each started as a short task.
  void handleHeartbeatActions(const Context& ctx, const std::string& runtimeID,
                              const DaemonHeartbeatAckPayload* ack);
  // The same for an acknowledgement that came over the socket, under the root context
  // of Deps: its jobs are tied to no one heartbeat and live until the daemon stops.
  void handleHeartbeatActions(const std::string& runtimeID, const DaemonHeartbeatAckPayload& ack) override {
    handleHeartbeatActions(deps_.services ? deps_.services->rootContext() : Context::Background(), runtimeID, &ack);
  }
  // Stores the server's update-manifest URL in the profile's CLI configuration.
  Error updateCLIConfig(const std::string& manifestURL);
  // Brings a workspace's code wiki up to date; every acknowledgement starts it, detached
  // from the heartbeat, for the runtime's workspace unless that workspace's sync still
  // runs. Unset, nothing is synced. Set before the loops start.
  using codeWikiSyncFunc = std::function<void(const Context& ctx, const std::string& workspaceID)>;
  void setCodeWikiSync(codeWikiSyncFunc fn);

 private:
  // One runtime's ticker in the schedule.
  // Times on the clock's steady reading: a step of the wall clock neither stops the
  // beats nor bunches them.
  struct RuntimeBeat {
    SteadyTime due;       // of its next tick
    SteadyTime lastTick;  // when its last tick started
    int failures = 0;  // transient failures in a row
    bool first = true; // no tick yet
  };
  // Runs the schedule's ticks as they fall due, until the context ends.
  void runSchedule(const Context& ctx);
  // Counts a tick's outcome into the runtime's run of failures; the second transient
  // failure in a row drops the idle connections.
  void noteTickOutcome(bool transientFailure, int& failures);
  // Starts the code-wiki sync of the workspace as a short task, unless one runs.
  void startCodeWikiSync(const std::string& workspaceID);

  struct runningSyncs {
    std::mutex mu;
    std::set<std::string> running;  // workspace ids
  };

  const HeartbeatsDeps deps_;
  const Logger& logger_;
  codeWikiSyncFunc codeWikiSync_;  // fixed before the loops start
  const std::shared_ptr<runningSyncs> wikiSyncs_ = std::make_shared<runningSyncs>();

  mutable std::shared_mutex wsHBMu_;
  std::map<std::string, SteadyTime> wsHBLastAck_;  // on the steady reading

  std::mutex schedMu_;
  std::map<std::string, RuntimeBeat> schedule_;
  std::function<void()> wakeScheduler_;  // set while the scheduler waits
};

}  // namespace tavix::daemon
