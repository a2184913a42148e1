// What tests seed and read of the workspace index.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/workspaces/workspaces.h"

namespace tavix::daemon {

class WorkspacesTestAccess {
 public:
  explicit WorkspacesTestAccess(Workspaces& w) : w_(w) {}

  // Tracks a workspace with these runtimes, as a sync would after registering it.
  void Watch(const std::string& workspaceID, const std::vector<Runtime>& runtimes) {
    std::lock_guard lk(w_.mu_);
    auto ws = std::make_unique<workspaceState>();
    ws->workspaceID = workspaceID;
    for (const auto& rt : runtimes) {
      ws->runtimeIDs.push_back(rt.ID);
      w_.runtimeIndex_[rt.ID] = rt;
    }
    w_.workspaces_[workspaceID] = std::move(ws);
  }

  // Stops tracking a workspace and its runtimes, as a sync would after losing it.
  void Unwatch(const std::string& workspaceID) {
    std::lock_guard lk(w_.mu_);
    auto it = w_.workspaces_.find(workspaceID);
    if (it == w_.workspaces_.end()) return;
    for (const auto& id : it->second->runtimeIDs) w_.runtimeIndex_.erase(id);
    w_.workspaces_.erase(it);
  }

  std::vector<std::string> WatchedWorkspaces() const {
    std::lock_guard lk(w_.mu_);
    std::vector<std::string> ids;
    for (const auto& [id, ws] : w_.workspaces_) ids.push_back(id);
    return ids;
  }

  std::vector<std::string> RuntimeIDsOf(const std::string& workspaceID) const {
    std::lock_guard lk(w_.mu_);
    auto it = w_.workspaces_.find(workspaceID);
    if (it == w_.workspaces_.end()) return {};
    return it->second->runtimeIDs;
  }

  std::size_t IndexSize() const {
    std::lock_guard lk(w_.mu_);
    return w_.runtimeIndex_.size();
  }

 private:
  Workspaces& w_;
};

}  // namespace tavix::daemon
