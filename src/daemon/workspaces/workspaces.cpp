// The index of watched workspaces and registered runtimes as the rest of the daemon
// reads it.
#include "daemon/workspaces/workspaces.h"

#include <algorithm>

namespace tavix::daemon {

const Error ErrNoRuntimesToRegister = NewError("no agent runtimes could be registered");

// The clock is read from deps_, not from the parameter, which the move has already emptied. This
// relies on deps_ being declared before reconcile_, since members are initialised in declaration
// order.
Workspaces::Workspaces(WorkspacesDeps deps)
    : deps_(std::move(deps)), reconcile_([clock = deps_.clock] { return clock->Now(); }) {}

std::shared_ptr<repoCacheBackend> Workspaces::repoCache() const {
  return deps_.repoCache ? deps_.repoCache() : nullptr;
}

std::vector<std::string> Workspaces::allRuntimeIDs() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  // Ids come out grouped by workspace in key order, and in registration order within each group.
  for (const auto& [id, ws] : workspaces_) ids.insert(ids.end(), ws->runtimeIDs.begin(), ws->runtimeIDs.end());
  return ids;
}

// A linear scan of every list rather than a lookup in runtimeIndex_, whose records are not
// consulted here.
std::string Workspaces::workspaceIDForRuntime(const std::string& runtimeID) const {
  std::lock_guard lk(mu_);
  for (const auto& [id, ws] : workspaces_) {
    if (std::find(ws->runtimeIDs.begin(), ws->runtimeIDs.end(), runtimeID) != ws->runtimeIDs.end()) return id;
  }
  return {};
}

// Returns a copy, so the caller can go on using the record after mu_ is released and the index
// changes.
std::optional<Runtime> Workspaces::findRuntime(const std::string& runtimeID) const {
  std::lock_guard lk(mu_);
  auto it = runtimeIndex_.find(runtimeID);
  if (it == runtimeIndex_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, std::vector<std::string>>> Workspaces::runtimeIDsByWorkspace() const {
  std::lock_guard lk(mu_);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [id, ws] : workspaces_) out.emplace_back(id, ws->runtimeIDs);
  return out;
}

}  // namespace tavix::daemon
