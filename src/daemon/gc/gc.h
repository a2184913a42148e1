// Garbage collection of the workspaces root: removes the task directories whose server
// object is finished, orphans that lost their metadata or their object, the artifact
// directories (node_modules and the like) of directories that stay, the stale worktree
// records and agent branches of the bare clones, expired traces and, through a seam,
// expired Codex session stores.
//
// Owner and threads. `Daemon` owns one GarbageCollector and runs gcLoop on one loop
// thread of its own (started on the root context, joined by the daemon's stop). Every
// pass runs on that thread from start to end; passes never overlap. runGC may also be
// called directly (tests, benchmarks) as long as no two calls run at once.
//
// Locks. The collector has no mutable state of its own between passes, so it holds
// no lock. It takes, through its deps: the reservation of an environment root
// (EnvRootPins, released before the next directory), the repository cache's lock of a
// bare clone for that clone's whole pruning sequence, and the client's batch lock
// inside GetIssueGCChecks. Never two at once.
//
// What it may call: the REST client's GC checks, the pins, the repository lock, the
// trace store and the Codex store pruner, all through GarbageCollectorDeps; git in
// the bare clones; the file system under the workspaces root.
//
// Safety rules kept on every path:
//  - only entries whose names look like ids are workspaces; dot-directories under the
//    root (the daemon's own caches) and inside a workspace are never visited;
//  - only directories the daemon made are task directories: they carry the task-root
//    marker (execenv/markers.h), or, made before the marker existed, are named by a
//    whole task id in canonical UUID form; any other directory is never removed, nor
//    is the workspace directory around it unless a pass emptied it of task directories;
//  - only the API's own not-found (a 404 with a JSON body) says a server object is
//    gone; a plain 404 (a server without the check's route) keeps the directory;
//  - a link is never followed and never removed through: task directories, workspace
//    directories and artifact directories must be real directories, and a removal
//    re-checks that the target still lies inside the root;
//  - a root a running task holds is never removed (checked, then reserved);
//  - counters count what was really removed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "daemon/execenv/gc_meta.h"
#include "daemon/serverlink/client.h"
#include "daemon/trace/store.h"
#include "daemon/ports/gc_pins.h"

namespace tavix::daemon::gc {

// The settings the collection reads (the Config fields of the same names).
struct GCSettings {
  bool GCEnabled = true;
  Duration GCInterval = std::chrono::hours(2);
  Duration GCTTL = std::chrono::hours(24);
  Duration GCOrphanTTL = std::chrono::hours(72);
  Duration GCArtifactTTL = std::chrono::hours(12);
  std::vector<std::string> GCArtifactPatterns{"node_modules", ".next", ".turbo"};
  Duration GCCodexSessionTTL = std::chrono::hours(14 * 24);
  Duration GCTraceTTL = std::chrono::hours(7 * 24);
  std::string WorkspacesRoot;
  std::string Profile;
};

struct GarbageCollectorDeps {
  GCSettings settings;
  std::shared_ptr<Clock> clock;  // empty: the system clock
  Logger logger;
  // The server's GC checks; a collector without a client decides nothing that needs
  // the server (such directories stay).
  std::shared_ptr<Client> client;
  // The pins of the running tasks (gc_pins.h); outlive the collector. None: no task
  // ever holds a root, and no Codex session store is expired.
  Pins* pins = nullptr;
  // The repository cache's per-clone lock; empty: pruning runs without a lock.
  std::function<Error(const std::string& barePath, const std::function<Error()>& fn)> withRepoLock;
  // The git program and the environment its children get (the process's when empty).
  std::string gitProgram = "git";
  std::vector<std::string> gitEnv;
  // The trace store; expiry runs only when it is the JSON Lines store.
  std::shared_ptr<trace::TraceStore> traceStore;
  // Removes Codex session stores older than the retention, each under a reservation
  // taken with `reserve` (the pins'); returns (stores removed, bytes freed). Empty: no
  // expiry.
  std::function<std::pair<int, std::int64_t>(const std::string& profile, Duration retention, SysTime now,
                                              const std::function<Reservation(const std::string&)>& reserve)>
      pruneCodexSessionStores;
};

enum class gcAction : int {
  gcActionSkip = 0,
  gcActionClean = 1,
  gcActionOrphan = 2,
  gcActionCleanArtifacts = 3,
};

// The counters of one pass. cleaned and orphaned count directories really removed;
// a removal that failed counts as skipped.
struct gcStats {
  int cleaned = 0;
  int orphaned = 0;
  int skipped = 0;
  int artifactDirs = 0;
  int artifactRemoved = 0;
  int storesReclaimed = 0;
  std::int64_t bytesReclaimed = 0;
  std::map<std::string, int> byPattern;
  int branchesDeleted = 0;
  int branchesBackedUp = 0;
};

struct issueGCCandidate {
  std::string taskDir;
  execenv::GCMeta meta;
};

// How many issue ids one batch check carries.
inline constexpr std::size_t issueGCBatchSize = 500;
// The wait before the first pass.
inline constexpr Duration kGCFirstPassDelay = std::chrono::seconds(30);
// The least interval, and the least rest between the end of one pass and the next.
inline constexpr Duration kGCMinInterval = std::chrono::minutes(1);

class GarbageCollector {
 public:
  explicit GarbageCollector(GarbageCollectorDeps deps);

  // Runs passes until the context ends: the first after 30 s, then one per interval
  // (at least kGCMinInterval, and at least that long after the previous pass ended).
  void gcLoop(const Context& ctx);
  // One pass; its counters.
  gcStats runGC(const Context& ctx);

 private:
  void gcWorkspace(const Context& ctx, const std::string& wsDir, gcStats& stats);
  int gcWorkspaceIssues(const Context& ctx, const std::string& workspaceID,
                        const std::vector<issueGCCandidate>& candidates, gcStats& stats);
  gcAction shouldCleanTaskDir(const Context& ctx, const std::string& taskDir);
  gcAction shouldCleanTaskDirForKind(const Context& ctx, const std::string& taskDir, const execenv::GCMeta& meta);
  gcAction gcDecisionIssue(const Context& ctx, const std::string& taskDir, const execenv::GCMeta& meta);
  gcAction gcDecisionChat(const Context& ctx, const std::string& taskDir, const execenv::GCMeta& meta);
  gcAction gcDecisionAutopilotRun(const Context& ctx, const std::string& taskDir, const execenv::GCMeta& meta);
  gcAction gcDecisionQuickCreate(const Context& ctx, const std::string& taskDir, const execenv::GCMeta& meta);
  gcAction gcDecisionChannel(const Context& ctx, const std::string& taskDir, const execenv::GCMeta& meta);
  gcAction gcDecisionIssueResult(const std::string& taskDir, const execenv::GCMeta& meta, const std::string& id,
                                 bool found, const std::string& status, std::optional<SysTime> updatedAt);
  gcAction orphanByMTime(const std::string& taskDir, std::string_view reason);
  int applyGCAction(const std::string& taskDir, gcAction action, gcStats& stats);
  bool cleanTaskDir(const std::string& taskDir);
  void gcTraces();
  bool artifactCleanupEnabled() const;
  bool isActive(const std::string& root) const;
  SysTime now() const;

  GarbageCollectorDeps deps_;
  const GCSettings& cfg_;
};

// The local-directory rule: a task that worked in the user's own directory never
// loses that directory whole.
gcAction applyLocalDirectoryRule(gcAction action, bool localDirectory);

}  // namespace tavix::daemon::gc
