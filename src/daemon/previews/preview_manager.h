// The previews of one daemon: long-running local commands, as a rule development web
// servers, that agents and users start through the daemon's local API for a working
// directory, so that they outlive the process that asked for them and can be listed,
// inspected, restarted, stopped and collected.
//
// PreviewManager owns the preview directory (one JSON state file and one log file per
// preview; the files are the only record, so they survive a daemon restart), the child
// processes it started (each the leader of a session and process group of its own),
// one waiter thread per child that reaps it when it ends and one log thread per child
// that copies its output into its log.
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
// reaps; a preview reads "stopped" only once its process is gone. A descendant that
// left the group (a session of its own, a server that daemonises itself) still
// carries the preview's mark in its environment and is ended with it, at a stop, at
// the leader's own end and with the manager. Whatever is left when the manager is
// destroyed is killed and reaped: nothing outlives the daemon.
//
// Logs. A preview's output reaches its log through a pipe that the log thread reads;
// once the log holds logMaxBytes it becomes "<log>.1" (the one before is dropped) and
// a fresh log begins, so a preview's logs never take more than twice that. A tail is
// read from the end of the files and holds at most kPreviewMaxTailBytes.
//
// Health. A probe of a health URL never runs under mu_: an operation that needs
// health probes the previews whose last result is older than the health interval
// before it takes mu_, each on a prober thread of its own (one probe per preview at a
// time, bounded by the probe time-out), and waits only for previews that have no
// result yet; a stale result is used while its next probe runs. A refresh reads the
// result kept in health_. So one health URL that never answers holds no other
// operation, and a listing probes each preview at most once.
//
// Threads and locks. mu_ serialises every read and write of the state files and
// guards children_; operations hold it throughout (the stop grace included), except
// Restart and Logs, which hold it only while they load, and the probes, which run
// without it. healthMu_ guards health_ and is taken after mu_ when both are held
// (prober threads take only healthMu_). A waiter thread blocks on its child's end
// without the lock and takes mu_ to reap it and record the exit; a refresh that finds
// a child ended reaps it itself, under mu_, so the record never lags behind. waiters_
// owns the waiter and log threads, probers_ the prober threads; waitersCtx_ ends them
// at destruction. It calls only the clock, the logger and the health URLs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/owned_threads.h"
#include "base/process.h"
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
  // How long a probe's result stands before the next probe of that preview.
  Duration healthInterval = std::chrono::seconds(2);
  // A log that reaches this size is moved to "<log>.1" and a new one begun.
  std::int64_t logMaxBytes = 8 << 20;
  std::string bootID;  // "" reads the machine's
};

inline constexpr Duration kPreviewIdleLimit = std::chrono::hours(2);
inline constexpr Duration kPreviewGCInterval = std::chrono::minutes(15);
inline constexpr Duration kPreviewStartingWindow = std::chrono::seconds(30);
inline constexpr std::int64_t kPreviewDefaultTail = 65536;
// The most a log tail holds, whatever was asked.
inline constexpr std::int64_t kPreviewMaxTailBytes = 1 << 20;
// The environment entry that marks every process of one preview.
inline constexpr std::string_view kPreviewMarkName = "TAVIX_PREVIEW_MARK";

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
  // The last `tail` bytes of the log (kPreviewDefaultTail for 0 or below, at most
  // kPreviewMaxTailBytes).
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
  // What is known of one preview's health: the last probe's result and whether a
  // probe runs now. `generation` tells a probe of an earlier process or URL, whose
  // result is dropped.
  struct HealthProbe {
    std::string url;
    std::int64_t pid = 0;
    std::uint64_t generation = 0;
    std::optional<bool> healthy;  // nullopt until the first probe answers
    SysTime probedAt{};
    std::chrono::steady_clock::time_point at{};
    bool inFlight = false;
  };

  Result<Preview> loadLocked(const std::string& id);
  std::vector<Preview> loadAllLocked(Error& err);
  Error saveLocked(const Preview& p);
  std::string statePath(const std::string& id) const;
  Result<Preview> startProcessLocked(const std::string& key, const PreviewStartRequest& req);
  void refreshStatusLocked(const Context& ctx, Preview& p);
  Error stopLocked(Preview& p);
  // The refreshed records in `out` when it is given.
  Error gcLocked(const Context& ctx, SysTime now, bool stopIdle, std::vector<Preview>* out = nullptr);
  // Probes, without mu_, the health of the records whose last result is stale, and
  // waits for those that have none yet (or until ctx ends).
  void probeStale(const Context& ctx, const std::vector<Preview>& records);
  std::vector<Preview> loadAllUnlocked();
  void forgetHealth(const std::string& id);
  // Ends what is left of a preview's processes outside its group.
  static void endMarked(const std::string& mark, std::uint64_t startedFrom);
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
  const Duration healthInterval_;
  const std::int64_t logMaxBytes_;
  const std::string bootID_;
  const std::string runID_;  // this manager's run, written into every record it starts

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Child>> children_;  // preview id to its process
  Context waitersCtx_ = Context::Background();
  CancelFunc endWaiters_;
  std::mutex healthMu_;
  std::condition_variable healthCv_;
  std::map<std::string, HealthProbe> health_;  // preview id to its health
  std::uint64_t healthGeneration_ = 0;
  OwnedThreads probers_;
  OwnedThreads waiters_;  // last: joined before the children go
};

// The last `tail` bytes of a log, taken from its end: the bytes of the log before it
// ("<path>.1") come first when the log itself is shorter, and are the whole tail
// while the log is turning (moved there, the fresh one not yet made). 0 or below means
// kPreviewDefaultTail; more than kPreviewMaxTailBytes means that many.
Result<std::string> readTail(const std::string& path, std::int64_t tail);

}  // namespace tavix::daemon
