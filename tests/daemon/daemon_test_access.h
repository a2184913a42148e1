// The daemon object's private state as the daemon's tests read and seed it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/control/local_routes_test_access.h"
#include "daemon/daemon.h"
#include "daemon/jobs/self_updater_test_access.h"
#include "daemon/workspaces/workspaces_test_access.h"

namespace tavix::daemon {

class DaemonTestAccess {
 public:
  explicit DaemonTestAccess(Daemon& d) : d_(d) {}

  bool HasTraceStore() const { return d_.traceStore_ != nullptr; }
  bool HasRepoCache() const { return d_.repoCache_ != nullptr; }
  bool Ready() const { return d_.ready_.load(); }
  std::int64_t ActiveTasks() const { return d_.claims_->activeTasks(); }

  // Tracks a workspace with these runtimes, as a sync would after registering it.
  void Watch(const std::string& workspaceID, const std::vector<Runtime>& runtimes) {
    WorkspacesTestAccess(*d_.workspaces_).Watch(workspaceID, runtimes);
  }

  // Stops tracking a workspace and its runtimes, as a sync would after losing it.
  void Unwatch(const std::string& workspaceID) { WorkspacesTestAccess(*d_.workspaces_).Unwatch(workspaceID); }
  // What the daemon does after every change of its runtime set.
  void NotifyRuntimeSet() { d_.workspaces_->runtimeSet().notify(); }

  std::vector<std::string> WatchedWorkspaces() const {
    return WorkspacesTestAccess(*d_.workspaces_).WatchedWorkspaces();
  }

  std::vector<std::string> RuntimeIDsOf(const std::string& workspaceID) const {
    return WorkspacesTestAccess(*d_.workspaces_).RuntimeIDsOf(workspaceID);
  }

  std::size_t IndexSize() const { return WorkspacesTestAccess(*d_.workspaces_).IndexSize(); }

  void SetRestartBinary(std::string path) { SelfUpdaterTestAccess(*d_.selfUpdater_).SetRestartBinary(std::move(path)); }

  // The control port and secret as Run would have bound and made them.
  void SetControl(int port, std::string secret) {
    std::lock_guard lk(d_.controlMu_);
    d_.controlPort_ = port;
    d_.controlSecret_ = std::move(secret);
  }

  // Which of the per-task records the local routes read hold the task.
  using TaskRecords = LocalRoutesTestAccess::TaskRecords;
  TaskRecords RecordsOf(const std::string& taskID) const {
    return LocalRoutesTestAccess(*d_.localRoutes_).RecordsOf(taskID);
  }

 private:
  Daemon& d_;
};

}  // namespace tavix::daemon
