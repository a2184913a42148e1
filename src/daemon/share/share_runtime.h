// The consumer side of runtime sharing in the daemon: the one share router on
// 127.0.0.1, each workspace's share directory as the server last gave it (who offers
// which models at which address, and the named supplier lists, "combos"), and the
// running usage totals of the tasks it served. For a shared-billing task it works out
// which suppliers the task may use and in which order, opens the task's router
// session and hands the agent program the router's address and credential through
// its environment. It also implements the router's three interfaces against the
// server's share control plane: share tokens, probe verdicts and usage.
//
// Threads: `mu_` guards the port, the directories, the usage totals and the set of
// workspaces already announced; it is held only for map reads and writes, never
// during a request to the server. Each usage total has a lock of its own that is held
// from its update through its post, so that the totals of one key reach the server in
// the order they grew. Full refreshes may run at once (the periodic loop,
// heartbeat acknowledgements, WebSocket frames): the directory stored last wins. The
// router has its own lock. Issue runs on the router's request threads, Report on the
// probing thread (the probe of a new session is a short task of the daemon,
// daemonServices::goAsync), ReportUsage on the request thread after the answer was
// relayed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "daemon/ports/daemon_services.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/task.h"
#include "daemon/share/router.h"

namespace tavix::daemon {

// One member of a workspace's share directory.
struct ShareMember {
  std::string UserID;
  std::vector<std::string> Models;
  bool LAN = false;                    // reachability.lan
  std::string ExplicitAddress;         // reachability.explicit_address
  std::vector<std::string> LANEndpoints;
};
// One step of a combo.
struct ShareComboStep {
  int Seq = 0;
  std::string SupplierUserID;
  std::string Model;        // what the task asks for
  std::string MappedModel;  // what the supplier is asked for instead, when set
};
struct ShareCombo {
  std::string ID;
  bool Enabled = false;
  std::vector<ShareComboStep> Entries;
};
// The answer of GET /api/daemon/share/config, as the consumer reads it.
struct ShareDirectory {
  std::int64_t ConfigVersion = 0;
  std::vector<ShareMember> Directory;
  std::vector<ShareCombo> Combos;
};
Error FromJSON(const Json& j, ShareDirectory& out);

// A supplier's base URL is usable: http or https, a host, no user information, query
// or fragment (a path is allowed).
bool validShareAddress(std::string_view raw);

// The router credential and address variables of shared-billing agents.
inline constexpr const char* kClaudeGatewayBaseURL = "TAVIX_CLAUDE_GATEWAY_BASE_URL";
inline constexpr const char* kClaudeGatewayKey = "TAVIX_CLAUDE_GATEWAY_KEY";
inline constexpr const char* kCodexGatewayBaseURL = "TAVIX_CODEX_GATEWAY_BASE_URL";
inline constexpr const char* kCodexGatewayKey = "TAVIX_CODEX_GATEWAY_KEY";
inline constexpr const char* kGatewayTaskID = "TAVIX_GATEWAY_TASK_ID";

struct ShareRuntimeDeps {
  std::shared_ptr<Client> client;
  std::shared_ptr<Clock> clock;  // empty: the system clock
  Logger logger = DefaultLogger();
  // The daemon's root context (a background context before Run) and its short tasks,
  // on threads it owns (the probe of a new session), daemon_services.h; outlives the
  // share runtime. None: a background context, and the probe runs on the caller's
  // thread.
  daemonServices* services = nullptr;
  // The ids of the workspaces the daemon serves now.
  std::function<std::vector<std::string>()> workspaceIDs;
};

class ShareRuntime final : public sharerouter::TokenIssuer,
                           public sharerouter::ProbeReporter,
                           public sharerouter::UsageReporter {
 public:
  explicit ShareRuntime(ShareRuntimeDeps deps);
  ~ShareRuntime() override;
  ShareRuntime(const ShareRuntime&) = delete;
  ShareRuntime& operator=(const ShareRuntime&) = delete;

  sharerouter::Router& router() { return router_; }

  // Binds the router on 127.0.0.1 from `preferredPort` upward and serves it, logging
  // "share router listening" with its address; on failure logs the warning "share
  // router not bound; shared billing tasks will fail closed" and leaves the port 0.
  // Returns whether it bound. StopRouter closes it (also from the destructor).
  bool BindRouter(int preferredPort = sharerouter::kRouterFirstPort);
  void StopRouter();
  // The router's port; 0 while it is not bound.
  int port() const;

  // The supplier side's refresh, run by every full refresh; unset: none.
  void setSupplierRefresh(std::function<void()> refresh);

  // Drops the router's cached share tokens, asks the supplier side to refresh, and
  // refreshes every served workspace's directory in turn (10 s each, on the root
  // context); a failure is logged as "share directory refresh failed" and the
  // workspace keeps its old directory.
  // withSupplier false: the start's own refresh, which runs before the supplier side
  // has started and must not set it off.
  void refreshShareConfig(bool withSupplier = true);
  // Every 30 s (the first tick 30 s after the start) a full refresh and a probe of
  // every open session, until the context ends.
  void shareProbeLoop(const Context& ctx);
  // Fetches one workspace's directory and stores it whole; a failure leaves the old
  // one in force. Every success drops the router's cached share tokens.
  Error refreshShareWorkspace(const Context& ctx, const std::string& workspaceID);
  // The suppliers of a shared-billing task, in the order the router tries them.
  Result<std::vector<sharerouter::Entry>> shareEntries(const Task& task) const;
  // For a shared-billing task: opens its router session, starts a probe of its
  // suppliers, and sets the gateway variables of `provider` in `env`; the cleanup
  // closes the session. Any other task: nothing changes and the cleanup does
  // nothing. On failure no session stays open.
  Result<std::function<void()>> applySharedBillingEnv(std::map<std::string, std::string>& env,
                                                      const std::string& provider, const Task& task);

  // The directory stored for a workspace, if any.
  std::optional<ShareDirectory> directory(const std::string& workspaceID) const;

  // The router's interfaces.
  Result<std::string> Issue(const std::string& workspaceID, const std::string& taskID,
                            const std::string& supplierUserID) override;
  void Report(const sharerouter::ProbeResult& result) override;
  void ReportUsage(const sharerouter::Usage& usage) override;

 private:
  Context rootContext() const;

  ShareRuntimeDeps deps_;
  sharerouter::Router router_;
  std::unique_ptr<net::HttpServer> http_;  // the router's server once bound

  mutable std::mutex mu_;
  int port_ = 0;
  std::map<std::string, ShareDirectory> configs_;
  struct UsageTotal {
    std::mutex posting;  // held from the total's update through its post
    sharerouter::Usage usage;
  };
  std::map<std::string, std::shared_ptr<UsageTotal>> usageTotals_;
  std::set<std::string> announced_;  // workspaces whose sharing was logged as on
  std::function<void()> supplierRefresh_;
};

}  // namespace tavix::daemon
