// The supplier side of runtime sharing: the daemon's glue between the server's sharing
// control plane and the share endpoint on the local network. Every refresh reads
// `share-endpoint.json`, pulls the upstream keys the server relays, asks for the
// supplier's offering, merges both into the configuration the endpoint serves, keeps
// the upstreams' model lists current, starts, keeps or stops the endpoint's listener
// and reports the offering's live state to the server. The endpoint gets its two
// services that need the server from here: share-token introspection and usage
// reporting.
//
// Threads. A refresh runs on the caller of Start (the first one), on the loop's thread
// every 30 s and on a worker per Refresh; `mu_` is held for the whole of each, so
// refreshes never overlap, and by close and dropIntrospectionCache. The endpoint calls
// the introspector, the usage reporter and the persist function on its request
// threads, without `mu_`. A listener that a refresh retires drains on a thread of its
// own (`drainers_`, under `mu_`): it takes nothing new at once, and the requests it is
// serving may finish within the drain bound before it is closed; close cuts them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "daemon/share/config.h"
#include "daemon/share/limits.h"
#include "daemon/share/listener.h"
#include "daemon/share/secret_relay.h"
#include "daemon/share/server.h"
#include "net/http_client.h"

namespace tavix::daemon {

// One request to the share control plane for a workspace (the daemon client's
// ShareRequest): `body` null sends none, `out` null reads no answer.
using ShareRequestFunc = std::function<Error(const Context& ctx, std::string_view workspaceID,
                                             std::string_view method, std::string_view path,
                                             const OrderedJson* body, Json* out)>;

// What the supplier needs of the daemon.
struct SupplierDeps {
  Logger logger = DefaultLogger();
  // The instance's state directory, which holds `share-endpoint.json`.
  std::string profileDir;
  // The daemon's local health port: the endpoint's port follows from it.
  int healthPort = 0;
  // The user's home directory, where the Codex program keeps its login; "" unknown.
  std::string homeDir;
  ShareRequestFunc shareRequest;
  // The ids of the daemon's workspaces, sorted.
  std::function<std::vector<std::string>()> workspaceIDs;
  // The machine's private IPv4 addresses, in the system's order; unset:
  // PrivateInterfaceAddresses.
  std::function<std::vector<std::string>()> lanAddresses;
  // The times of the model-discovery cache and the loop's waits; unset: the system clock.
  std::shared_ptr<Clock> clock;
  // The upstreams' model listings go through it.
  net::HttpClient modelsClient;
  // How long a retired listener's requests may go on.
  Duration drainBound = std::chrono::seconds(60);
  Duration refreshInterval = std::chrono::seconds(30);
};

// The endpoint's share-token check against the server.
class SupplierIntrospector : public shareendpoint::Introspector {
 public:
  SupplierIntrospector(ShareRequestFunc request, std::string workspaceID)
      : request_(std::move(request)), workspaceID_(std::move(workspaceID)) {}
  Result<shareendpoint::Introspection> Introspect(const std::string& token) override;

 private:
  ShareRequestFunc request_;
  std::string workspaceID_;
};

// The endpoint's usage reports: running totals per task, consumer, model and
// upstream, one entry per report. A total is updated under `mu_` and posted outside
// it, so that one slow report holds up no other; reports of the same key are posted
// in order (each key's own lock is held through its post), and a report that fails is
// taken back out of the total, so later reports do not carry its tokens.
class SupplierUsageReporter : public shareendpoint::UsageReporter {
 public:
  SupplierUsageReporter(ShareRequestFunc request, std::string workspaceID, Logger logger)
      : request_(std::move(request)), workspaceID_(std::move(workspaceID)), logger_(std::move(logger)) {}
  void Report(const std::string& taskID, const std::string& consumerUserID, const std::string& model,
              const std::string& upstreamName, const shareendpoint::Usage& usage) override;

 private:
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  struct Total {
    std::mutex posting;  // held through the post of this key's report
    shareendpoint::Usage usage;
  };
  ShareRequestFunc request_;
  std::string workspaceID_;
  Logger logger_;
  std::mutex mu_;  // guards totals_ and every Total's usage
  std::map<Key, std::shared_ptr<Total>> totals_;
};

// The private IPv4 addresses as the endpoints an offering advertises
// ("http://<address>:<port>", duplicates kept); empty when there are none.
std::vector<std::string> SupplierLANEndpoints(const std::vector<std::string>& addresses, int port);

// The endpoint's port when the configuration names none: the default instance's
// health port 19514 gives 47821, and others follow it (truncating remainder).
int PreferredSharePort(int configuredPort, int healthPort);

class SupplierRuntime {
 public:
  explicit SupplierRuntime(SupplierDeps deps);
  ~SupplierRuntime();  // close
  SupplierRuntime(const SupplierRuntime&) = delete;
  SupplierRuntime& operator=(const SupplierRuntime&) = delete;

  // One refresh; every failure is logged, none returned. `begun` runs once the
  // refresh holds the lock, before it reads anything.
  void refresh(const Context& ctx, const std::function<void()>& begun = {});
  // Stops the listener (and every draining one) and takes no refresh any more.
  void close();
  // Forgets the endpoint's cached token verdicts; waits while a refresh runs.
  void dropIntrospectionCache();

  // What the running listener serves; none when stopped.
  struct Listening {
    int port = 0;
    std::string workspaceID;
    std::int64_t version = 0;
    std::shared_ptr<shareendpoint::Server> server;
  };
  std::optional<Listening> listening() const;
  // Listeners retired and still draining.
  std::size_t drainingCount() const;
  const SupplierDeps& deps() const { return deps_; }

 private:
  struct Offering;
  struct Drainer;

  void stopLocked();
  bool startEndpointLocked(const shareendpoint::Config& config, std::int64_t version, const std::string& hash);
  void syncShareOfferingState(const Context& ctx, std::int64_t version,
                              const std::map<std::string, std::string>& providerStatus,
                              const shareendpoint::Config& config);
  void reapDrainersLocked();
  std::vector<std::string> lanAddresses() const;
  // The machine's private addresses now, each once: what a listener is bound to.
  std::vector<std::string> bindableAddresses() const;

  // Secret relay (secret_relay.cpp's part of the runtime).
  std::set<std::string> pullShareSecrets(const Context& ctx, const std::vector<std::string>& candidates);
  void noteLent(const char* what, const std::string& workspaceID, const std::vector<std::string>& upstreams);

  const SupplierDeps deps_;
  mutable std::mutex mu_;  // held for a whole refresh; guards every field below
  bool closed_ = false;
  std::string configHash_;  // of the configuration the running listener serves; "" when stopped
  std::shared_ptr<shareendpoint::Server> server_;
  std::unique_ptr<shareendpoint::ShareListener> listener_;
  std::string workspaceID_;
  std::int64_t version_ = 0;
  ModelDiscoveryCache modelDiscovery_;
  // Kept per workspace across restarts of the listener: request windows and daily
  // budgets must not start again from zero because a setting changed, and running
  // totals reported to the server must never go back.
  std::map<std::string, std::shared_ptr<shareendpoint::Limiter>> limiters_;
  std::map<std::string, std::shared_ptr<SupplierUsageReporter>> reporters_;
  // What was lent and logged once: "<what>\n<workspace>\n<upstream>".
  std::set<std::string> lentLogged_;
  std::vector<std::unique_ptr<Drainer>> drainers_;
};

// The daemon's supplier side as the daemon starts it: the runtime, its 30-second loop
// and the refreshes that the share configuration's refresh asks for. Made with
// make_shared: its workers hold it weakly.
class ShareSupplier : public std::enable_shared_from_this<ShareSupplier> {
 public:
  // Runs `fn` on a thread the daemon owns and joins.
  using Spawn = std::function<void(std::string name, std::function<void()> fn)>;

  ShareSupplier(SupplierDeps deps, Context root, Spawn spawn);

  // The first refresh, on the caller's thread, so that the daemon's start has the
  // endpoint up when sharing is configured. A machine that has never shared (no
  // `share-endpoint.json`) skips it, and its start waits for nothing: the loop's
  // refreshes find any keys the server relays to it later.
  void start();
  // The loop: a refresh every interval until `ctx` ends, then close.
  void loop(const Context& ctx);
  // Drops the endpoint's cached token verdicts and refreshes on a worker, without
  // waiting for it. A refresh asked for while one waits to begin is that one.
  void Refresh();

  SupplierRuntime& runtime() { return runtime_; }

 private:
  SupplierRuntime runtime_;
  Context root_;
  Spawn spawn_;
  std::mutex pendingMu_;
  bool pending_ = false;  // a worker's refresh has not begun yet
};

}  // namespace tavix::daemon
