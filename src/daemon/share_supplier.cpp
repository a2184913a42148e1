// The daemon's supplier side of runtime sharing: Run starts it once the first share
// configuration refresh is done, and every later refresh of the share configuration
// refreshes it too (daemon/share/supplier.h does the work).
#include <algorithm>

#include "cli/config_file.h"
#include "daemon/daemon.h"
#include "daemon/share/supplier.h"

namespace tavix::daemon {

// Collects the keys of the workspace-to-runtimes map and sorts them, so the order of the list does
// not depend on the map's own iteration order.
std::vector<std::string> Daemon::shareWorkspaceIDs() const {
  std::vector<std::string> ids;
  for (const auto& [id, runtimes] : workspaces_->runtimeIDsByWorkspace()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void Daemon::startShareSupplier(const Context& root) {
  std::string dir = stateDir_;
  // With no state directory set, one is resolved from the profile and config path. If that fails
  // the supplier is not created, and refreshShareSupplier finds nothing to refresh.
  if (dir.empty()) {
    auto resolved = cli::StateDirForInstance(env_, cfg_.Profile, cfg_.ConfigPath);
    if (!resolved) {
      logger_.Warn("share supplier profile unavailable", {{"error", resolved.error()}});
      return;
    }
    dir = *resolved;
  }
  SupplierDeps deps;
  deps.logger = logger_;
  deps.profileDir = dir;
  deps.healthPort = static_cast<int>(cfg_.HealthPort);
  deps.homeDir = env_.Get("HOME");
  // The request callback holds its own reference to the client, not to the daemon, so the client
  // lives as long as the callback does.
  std::shared_ptr<Client> client = client_;
  deps.shareRequest = [client](const Context& ctx, std::string_view ws, std::string_view method,
                               std::string_view path, const OrderedJson* body, Json* out) {
    return client->ShareRequest(ctx, ws, method, path, body, out);
  };
  // This callback and the goAsync one hold a bare `this`, so the daemon must outlive the
  // supplier's use of them.
  deps.workspaceIDs = [this] { return shareWorkspaceIDs(); };
  deps.clock = clock_;
  auto supplier = std::make_shared<ShareSupplier>(std::move(deps), root,
                                                  [this](std::string name, std::function<void()> fn) {
                                                    goAsync(std::move(name), std::move(fn));
                                                  });
  {
    // Stored before start(), so a refresh arriving during the start already finds the supplier.
    std::lock_guard lock(shareSupplierMu_);
    shareSupplier_ = supplier;
  }
  supplier->start();
  startLoop("share supplier", [supplier](const Context& c) { supplier->loop(c); });
}

void Daemon::refreshShareSupplier() {
  std::shared_ptr<ShareSupplier> supplier;
  {
    // The pointer is copied under the lock and used after it, so a slow Refresh does not hold the
    // mutex and the copy keeps the supplier alive meanwhile.
    std::lock_guard lock(shareSupplierMu_);
    supplier = shareSupplier_;
  }
  if (supplier) supplier->Refresh();
}

}  // namespace tavix::daemon
