// Pruning of the repository cache's bare clones after task directories went away:
// stale worktree records are dropped, agent branches that no worktree has checked out
// are deleted, and a clone that lost branches gets reflog expiry and git gc.
//
// An agent branch whose tip holds commits that no other ref reaches is not destroyed:
// its tip is first kept under refs/tavix-gc-backup/<branch>, and the branch is left in
// place when that backup cannot be written. Runs on the caller's thread; each clone's
// sequence holds the repository cache's lock of that clone (through the deps).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"

namespace tavix::daemon::gc {

inline constexpr Duration gitCmdTimeout = std::chrono::seconds(30);
inline constexpr Duration gitMaintenanceTimeout = std::chrono::minutes(10);
inline constexpr std::string_view kBackupRefPrefix = "refs/tavix-gc-backup/";

struct RepoPruneDeps {
  Logger logger;
  // The cache's per-clone lock; empty: no lock.
  std::function<Error(const std::string& barePath, const std::function<Error()>& fn)> withRepoLock;
  std::string gitProgram = "git";
  std::vector<std::string> gitEnv;  // the process environment when empty
};

struct RepoPruneResult {
  int deleted = 0;   // agent branches deleted
  int backedUp = 0;  // of those, kept under a backup ref first
};

// Whether `path` holds both HEAD and objects.
bool isBareRepo(const std::string& path);

// Walks <root>/.repos/<workspace>/<clone> and prunes every bare clone.
RepoPruneResult pruneRepoWorktrees(const std::string& workspacesRoot, const RepoPruneDeps& deps);

// The sequence for one clone; the caller holds the clone's lock.
RepoPruneResult pruneWorktreeLocked(const std::string& barePath, const RepoPruneDeps& deps);

}  // namespace tavix::daemon::gc
