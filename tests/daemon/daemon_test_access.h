// The daemon object's private state as the daemon's tests read and seed it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/control/local_routes_test_access.h"
#include "daemon/daemon.h"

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
    std::lock_guard lk(d_.mu_);
    auto ws = std::make_unique<workspaceState>();
    ws->workspaceID = workspaceID;
    for (const auto& rt : runtimes) {
      ws->runtimeIDs.push_back(rt.ID);
      d_.runtimeIndex_[rt.ID] = rt;
    }
    d_.workspaces_[workspaceID] = std::move(ws);
  }

  // Stops tracking a workspace and its runtimes, as a sync would after losing it.
  void Unwatch(const std::string& workspaceID) {
    std::lock_guard lk(d_.mu_);
    auto it = d_.workspaces_.find(workspaceID);
    if (it == d_.workspaces_.end()) return;
    for (const auto& id : it->second->runtimeIDs) d_.runtimeIndex_.erase(id);
    d_.workspaces_.erase(it);
  }
  // What the daemon does after every change of its runtime set.
  void NotifyRuntimeSet() { d_.runtimeSet_->notify(); }

  std::vector<std::string> WatchedWorkspaces() const {
    std::lock_guard lk(d_.mu_);
    std::vector<std::string> ids;
    for (const auto& [id, ws] : d_.workspaces_) ids.push_back(id);
    return ids;
  }

  std::vector<std::string> RuntimeIDsOf(const std::string& workspaceID) const {
    std::lock_guard lk(d_.mu_);
    auto it = d_.workspaces_.find(workspaceID);
    if (it == d_.workspaces_.end()) return {};
    return it->second->runtimeIDs;
  }

  std::size_t IndexSize() const {
    std::lock_guard lk(d_.mu_);
    return d_.runtimeIndex_.size();
  }

  void SetRestartBinary(std::string path) {
    std::lock_guard lk(d_.restartMu_);
    d_.restartBinary_ = std::move(path);
  }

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

  // One tick of the agent rediscovery loop.
  Duration DiscoveryStep(SysTime tick, Duration backoff, SysTime& nextAttempt) {
    return d_.agentDiscoveryStep(Context::Background(), tick, backoff, nextAttempt);
  }

 private:
  Daemon& d_;
};

}  // namespace tavix::daemon
