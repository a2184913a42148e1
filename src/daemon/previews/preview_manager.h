// The previews of one daemon: long-running local commands, as a rule development web
// servers, that agents and users start through the daemon's local API for a working
// directory, so that they outlive the process that asked for them and can be listed,
// inspected, restarted, stopped and collected.
//
// PreviewManager owns the preview directory (one JSON state file and one log file per
// preview; the files are the only record, so they survive a daemon restart), the child
// processes it started (each the leader of a session and process group of its own)
// and one waiter thread per child that reaps it when it ends.
//
// Process identity. A record names its process by pid, the process's start time,
// the machine's boot and the run of the manager that started it. Only this run's own
// unreaped children are ever signalled through a record, so a pid that the system gave
// to something else is never hit; records of an earlier boot or daemon run read as
// stopped. endLeftovers, run once the daemon owns its port, ends the groups an earlier
// daemon of this instance left running, each verified by its leader's start time
// under the same boot before any signal.
//
// Stopping sends SIGTERM to the group, waits the stop grace (2 s), then SIGKILL, and
// reaps; a preview reads "stopped" only once its process is gone. Whatever is left
// when the manager is destroyed is killed and reaped: nothing outlives the daemon.
//
// Threads and locks. mu_ serialises every read and write of the state files and
// guards children_; operations hold it throughout (health probes and the stop grace
// included), except Restart and Logs, which hold it only while they load. A waiter
// thread blocks on its child's end without the lock and takes mu_ to reap it and
// record the exit; a refresh that finds a child ended reaps it itself, under mu_, so
// the record never lags behind. waiters_ owns the waiter threads; waitersCtx_ ends
// them at destruction. It calls only the clock, the logger and the health URLs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/owned_threads.h"
#include "base/process.h"
#include "daemon/clock.h"
#include "daemon/previews/preview_record.h"

namespace tavix::daemon {

struct PreviewManagerDeps {
  std::string dir;  // the preview directory, ".previews" below the workspaces root
  std::string daemonID;
  Logger logger;
  std::shared_ptr<Clock> clock;  // empty: the system clock
  // Between SIGTERM and SIGKILL when a preview is stopped.
  Duration stopGrace = std::chrono::seconds(2);
  Duration probeTimeout = std::chrono::seconds(2);
  std::string bootID;  // "" reads the machine's
};

inline constexpr Duration kPreviewIdleLimit = std::chrono::hours(2);
inline constexpr Duration kPreviewGCInterval = std::chrono::minutes(15);
inline constexpr Duration kPreviewStartingWindow = std::chrono::seconds(30);
inline constexpr std::int64_t kPreviewDefaultTail = 65536;

class PreviewManager {
 public:
  explicit PreviewManager(PreviewManagerDeps deps);
  ~PreviewManager();
  PreviewManager(const PreviewManager&) = delete;
  PreviewManager& operator=(const PreviewManager&) = delete;

  Result<PreviewStartResponse> Start(const Context& ctx, PreviewStartRequest req);
  Result<PreviewStartResponse> Restart(const Context& ctx, const std::string& id);
  // Every stored preview, refreshed, newest start first.
  Result<std::vector<Preview>> List(const Context& ctx);
  Result<Preview> Status(const Context& ctx, const std::string& id);
  Result<Preview> Stop(const std::string& id);
  // Stops every live preview; the failures joined, one per line.
  Error StopAll(const Context& ctx);
  // The last `tail` bytes of the log (kPreviewDefaultTail for 0 or below).
  Result<PreviewLogsResponse> Logs(const std::string& id, std::int64_t tail);
  // Refreshes every record and stops the previews idle for more than kPreviewIdleLimit.
  Error GC(const Context& ctx);
  // GC every kPreviewGCInterval on the clock until ctx ends.
  void RunGC(const Context& ctx);
  // Ends the verified process groups that records of an earlier daemon run still name
  // and marks those records stopped; the number of groups ended.
  int endLeftovers();

 private:
  struct Child;

  Result<Preview> loadLocked(const std::string& id);
  std::vector<Preview> loadAllLocked(Error& err);
  Error saveLocked(const Preview& p);
  std::string statePath(const std::string& id) const;
  Result<Preview> startProcessLocked(const std::string& key, const PreviewStartRequest& req);
  void refreshStatusLocked(const Context& ctx, Preview& p);
  Error stopLocked(Preview& p);
  Error gcLocked(const Context& ctx, SysTime now, bool stopIdle);
  // The live child a record names, else null; a child found ended is reaped and its
  // record updated.
  std::shared_ptr<Child> liveChildLocked(Preview& p);
  void reapLocked(const std::string& id, const std::shared_ptr<Child>& child);
  void waitForExit(const std::string& id, const std::shared_ptr<Child>& child);
  bool ownRecord(const Preview& p) const;
  bool probeHealthy(const Context& ctx, const std::string& url) const;

  const std::string dir_;
  const std::string daemonID_;
  const Logger logger_;
  const std::shared_ptr<Clock> clock_;
  const Duration stopGrace_;
  const Duration probeTimeout_;
  const std::string bootID_;
  const std::string runID_;  // this manager's run, written into every record it starts

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Child>> children_;  // preview id to its process
  Context waitersCtx_ = Context::Background();
  CancelFunc endWaiters_;
  OwnedThreads waiters_;  // last: joined before the children go
};

// The bytes of a file from `tail` bytes before its end (the whole file when shorter);
// 0 or below means kPreviewDefaultTail.
Result<std::string> readTail(const std::string& path, std::int64_t tail);

}  // namespace tavix::daemon
