// The daemon's share glue, consumer side: the share state built with the daemon, the
// router bound at start, the refresh at start and every 30 s, and the task runner's
// shared-billing service over it.
#include "daemon/daemon.h"

namespace tavix::daemon {
namespace {

// The task runner's view of the share state.
class shareBillingService final : public TaskRunner::sharedBillingService {
 public:
  explicit shareBillingService(std::shared_ptr<ShareRuntime> share) : share_(std::move(share)) {}
  Error refreshShareWorkspace(const Context& ctx, const std::string& workspaceID) override {
    return share_->refreshShareWorkspace(ctx, workspaceID);
  }
  Result<std::function<void()>> applySharedBillingEnv(const Context&, const Task& task, const std::string& provider,
                                                      std::map<std::string, std::string>& env) override {
    return share_->applySharedBillingEnv(env, provider, task);
  }

 private:
  std::shared_ptr<ShareRuntime> share_;
};

}  // namespace

void Daemon::buildShareRuntime() {
  ShareRuntimeDeps deps;
  deps.client = client_;
  deps.clock = clock_;
  deps.logger = logger_;
  // Set by Run before the router serves or any refresh runs.
  deps.services = this;
  deps.workspaceIDs = [this] {
    std::vector<std::string> ids;
    for (const auto& [id, runtimes] : workspaces_->runtimeIDsByWorkspace()) ids.push_back(id);
    return ids;
  };
  share_ = std::make_shared<ShareRuntime>(std::move(deps));
  taskRunner_->setSharedBillingService(std::make_shared<shareBillingService>(share_));
  serverJobs_->updateServerJobServices([this](serverJobServices& s) { s.refreshShareConfig = [this] { refreshShareConfig(); }; });
  share_->setSupplierRefresh([this] { refreshShareSupplier(); });
}

void Daemon::refreshShareConfig() { share_->refreshShareConfig(); }

void Daemon::shareProbeLoop(const Context& ctx) { share_->shareProbeLoop(ctx); }

void Daemon::bindShareRouter() {
  // A local bind only: nothing is asked of the server, and a daemon whose band is
  // taken runs on without the router.
  if (!share_->BindRouter(sharerouter::kRouterFirstPort)) return;
  startLoop("share router", [share = share_](const Context& c) {
    c.Wait();
    share->StopRouter();
  });
}

void Daemon::startShareRefresh() {
  // The first refresh runs beside the start rather than in it: the start and the
  // first claims wait for no share directory (a shared-billing task fetches its own
  // workspace's directory before it starts anyway).
  // It leaves the supplier side alone: a machine without a sharing file pulls no
  // secrets at start, and one with it refreshes in startShareSupplier.
  goAsync("share config refresh", [share = share_] { share->refreshShareConfig(false); });
  startLoop("share probe", [this](const Context& c) { shareProbeLoop(c); });
}

}  // namespace tavix::daemon
