#include "daemon/share/supplier.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "daemon/share/private_net.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using shareendpoint::Config;
using shareendpoint::ModelOverride;
using shareendpoint::Provider;

constexpr auto kConfigTimeout = 10s;
constexpr auto kSyncTimeout = 10s;
constexpr auto kIntrospectTimeout = 10s;
constexpr auto kUsageTimeout = 10s;
constexpr int kSupplierPortLow = 47800;
constexpr int kSupplierPortHigh = 47999;

std::string textOf(const Json& object, const char* key) {
  const Json* v = FindKey(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool boolOf(const Json& object, const char* key) {
  const Json* v = FindKey(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::int64_t> intOf(const Json& object, const char* key) {
  const Json* v = FindKey(object, key);
  if (!v) return std::nullopt;
  return HeldInteger(*v);
}

OrderedJson textList(const std::vector<std::string>& items) {
  OrderedJson list = OrderedJson::array();
  for (const std::string& s : items) list.push_back(s);
  return list;
}

}  // namespace

// The supplier's part of the answer of "/api/daemon/share/config".
struct SupplierRuntime::Offering {
  bool enabled = false;
  std::string workspaceID;
  std::int64_t version = 0;
  std::int64_t dailyLimit = 0;
  int rpm = 0;
  std::string whitelistMode;
  std::vector<std::string> whitelist;
  std::string explicitAddress;
  std::vector<ModelOverride> models;  // offering_models, in the answer's order
  std::vector<RemoteShareUpstream> upstreams;

  // None when the answer carries no offering object.
  static std::optional<Offering> From(const Json& answer) {
    const Json* o = answer.is_object() ? FindKey(answer, "offering") : nullptr;
    if (!o || !o->is_object()) return std::nullopt;
    Offering out;
    out.enabled = boolOf(*o, "enabled");
    out.workspaceID = textOf(*o, "workspace_id");
    out.version = intOf(*o, "config_version").value_or(0);
    out.dailyLimit = intOf(*o, "default_daily_token_limit").value_or(0);
    out.rpm = static_cast<int>(intOf(*o, "default_rpm").value_or(0));
    out.whitelistMode = textOf(*o, "whitelist_mode");
    if (const Json* ids = FindKey(*o, "whitelist_user_ids"); ids && ids->is_array()) {
      for (const Json& id : *ids) {
        if (id.is_string()) out.whitelist.push_back(id.get<std::string>());
      }
    }
    if (const Json* r = FindKey(*o, "reachability"); r && r->is_object()) {
      out.explicitAddress = textOf(*r, "explicit_address");
    }
    if (const Json* models = FindKey(answer, "offering_models"); models && models->is_array()) {
      for (const Json& m : *models) {
        if (!m.is_object()) continue;
        ModelOverride mo;
        mo.Model = textOf(m, "model");
        mo.Enabled = boolOf(m, "enabled");
        mo.DailyTokenLimitOverride = intOf(m, "daily_token_limit_override");
        if (auto rpm = intOf(m, "rpm_override")) mo.RPMOverride = static_cast<int>(*rpm);
        out.models.push_back(std::move(mo));
      }
    }
    if (const Json* ups = FindKey(answer, "upstreams")) out.upstreams = ParseRemoteUpstreams(*ups);
    return out;
  }
};

// A retired listener finishing the requests it serves.
struct SupplierRuntime::Drainer {
  std::unique_ptr<shareendpoint::ShareListener> listener;
  std::shared_ptr<shareendpoint::Server> server;
  std::mutex mu;
  std::condition_variable cv;
  bool cut = false;  // under mu: close the listener now
  std::atomic<bool> done{false};
  std::thread thread;

  void Run(Duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(mu);
    // The endpoint's in-flight count has no signal of its own; a short look every
    // few milliseconds costs nothing next to the answers it waits for.
    while (!cut && server->Serving().count > 0 && std::chrono::steady_clock::now() < deadline) {
      cv.wait_for(lock, 20ms);
    }
    lock.unlock();
    listener->Stop();
    done.store(true);
  }
  void Cut() {
    {
      std::lock_guard lock(mu);
      cut = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

Result<shareendpoint::Introspection> SupplierIntrospector::Introspect(const std::string& token) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kIntrospectTimeout);
  OrderedJson body;
  body["token"] = token;
  Json out;
  Error err = request_(ctx, workspaceID_, "POST", "/api/daemon/share/tokens/introspect", &body, &out);
  cancel();
  if (err) return Fail(err);
  shareendpoint::Introspection verdict;
  const bool active = out.is_object() && boolOf(out, "active");
  const std::string expires = out.is_object() ? textOf(out, "expires_at") : std::string();
  auto at = ParseRFC3339(expires);
  if (active && !at) return Fail(NewError("invalid token expiration"));
  verdict.Active = active;
  if (out.is_object()) {
    verdict.WorkspaceID = textOf(out, "workspace_id");
    verdict.ConsumerUserID = textOf(out, "consumer_user_id");
    verdict.TaskID = textOf(out, "task_id");
  }
  if (at) verdict.ExpiresAt = *at;
  return verdict;
}

void SupplierUsageReporter::Report(const std::string& taskID, const std::string& consumerUserID,
                                   const std::string& model, const std::string& upstreamName,
                                   const shareendpoint::Usage& usage) {
  if (usage.Total() == 0) return;
  std::shared_ptr<Total> total;
  {
    std::lock_guard lock(mu_);
    auto& slot = totals_[Key{taskID, consumerUserID, model, upstreamName}];
    if (!slot) slot = std::make_shared<Total>();
    total = slot;
  }
  std::lock_guard posting(total->posting);
  shareendpoint::Usage sum;
  {
    std::lock_guard lock(mu_);
    total->usage.Add(usage);
    sum = total->usage;
  }
  OrderedJson entry;
  entry["side"] = "provide";
  entry["task_id"] = taskID;
  entry["counterparty_user_id"] = consumerUserID;
  entry["model"] = model;
  entry["upstream_name"] = upstreamName;
  entry["input_tokens"] = sum.InputTokens;
  entry["output_tokens"] = sum.OutputTokens;
  entry["cache_read_tokens"] = sum.CacheReadTokens;
  OrderedJson body;
  body["entries"] = OrderedJson::array({entry});
  auto [ctx, cancel] = WithTimeout(Context::Background(), kUsageTimeout);
  Error err = request_(ctx, workspaceID_, "POST", "/api/daemon/share/usage", &body, nullptr);
  cancel();
  if (!err) return;
  logger_.Warn("share supplier usage report failed", {{"error", err}});
  std::lock_guard lock(mu_);
  total->usage.InputTokens -= usage.InputTokens;
  total->usage.OutputTokens -= usage.OutputTokens;
  total->usage.CacheReadTokens -= usage.CacheReadTokens;
}

std::vector<std::string> SupplierLANEndpoints(const std::vector<std::string>& addresses, int port) {
  std::vector<std::string> out;
  for (const std::string& a : addresses) {
    if (!shareendpoint::IsPrivateIPv4(a)) continue;
    // An IPv4-mapped address is advertised in its IPv4 form.
    const std::string v4 = HasPrefix(a, "::ffff:") ? a.substr(7) : a;
    out.push_back("http://" + v4 + ":" + std::to_string(port));
  }
  return out;
}

int PreferredSharePort(int configuredPort, int healthPort) {
  if (configuredPort != 0) return configuredPort;
  return (healthPort - 19314) % 200 + 47821;
}

SupplierRuntime::SupplierRuntime(SupplierDeps deps) : deps_(std::move(deps)) {}

SupplierRuntime::~SupplierRuntime() { close(); }

std::vector<std::string> SupplierRuntime::lanAddresses() const {
  return deps_.lanAddresses ? deps_.lanAddresses() : shareendpoint::PrivateInterfaceAddresses();
}

std::vector<std::string> SupplierRuntime::bindableAddresses() const {
  // Each address is bound once, however often the system lists it.
  std::vector<std::string> addresses;
  for (const std::string& a : lanAddresses()) {
    if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
  }
  return addresses;
}

std::optional<SupplierRuntime::Listening> SupplierRuntime::listening() const {
  std::lock_guard lock(mu_);
  if (!server_ || !listener_) return std::nullopt;
  return Listening{listener_->Port(), workspaceID_, version_, server_};
}

std::size_t SupplierRuntime::drainingCount() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(drainers_.begin(), drainers_.end(), [](const auto& d) { return !d->done.load(); }));
}

void SupplierRuntime::reapDrainersLocked() {
  std::erase_if(drainers_, [](const std::unique_ptr<Drainer>& d) {
    if (!d->done.load()) return false;
    if (d->thread.joinable()) d->thread.join();
    return true;
  });
}

void SupplierRuntime::stopLocked() {
  if (listener_) {
    // Nothing new reaches the retired listener from here on, and its port is free
    // for the next one; what it serves now may finish within the bound.
    listener_->StopAccepting();
    if (server_ && server_->Serving().count > 0 && !closed_) {
      auto d = std::make_unique<Drainer>();
      d->listener = std::move(listener_);
      d->server = server_;
      Drainer* raw = d.get();
      d->thread = std::thread([raw, bound = deps_.drainBound] { raw->Run(bound); });
      drainers_.push_back(std::move(d));
    } else {
      listener_->Stop();
    }
    listener_.reset();
  }
  server_.reset();
  workspaceID_.clear();
  version_ = 0;
  configHash_.clear();
}

void SupplierRuntime::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  stopLocked();
  for (auto& d : drainers_) d->Cut();
  drainers_.clear();
}

void SupplierRuntime::dropIntrospectionCache() {
  std::lock_guard lock(mu_);
  if (server_) server_->DropCache();
}

bool SupplierRuntime::startEndpointLocked(const Config& config, std::int64_t version, const std::string& hash) {
  const std::string& ws = config.WorkspaceID;
  auto server = std::make_shared<shareendpoint::Server>(
      config, std::make_shared<SupplierIntrospector>(deps_.shareRequest, ws));
  server->WorkspaceID = ws;
  server->Log = deps_.logger;
  auto& limiter = limiters_[ws];
  if (!limiter) limiter = std::make_shared<shareendpoint::Limiter>();
  server->Limits = limiter;
  auto& reporter = reporters_[ws];
  if (!reporter) reporter = std::make_shared<SupplierUsageReporter>(deps_.shareRequest, ws, deps_.logger);
  server->Report = reporter;
  server->PersistConfig = [dir = deps_.profileDir](const Config& c) { return shareendpoint::Save(dir, c); };

  const int preferred = PreferredSharePort(config.Port, deps_.healthPort);
  if (preferred < kSupplierPortLow || preferred > kSupplierPortHigh) {
    deps_.logger.Warn("invalid share supplier port");
    return false;
  }
  const std::vector<std::string> addresses = bindableAddresses();
  // A socket that stops accepting on its own is told of, and left as it is: the
  // runtime's record of its listener stays, and a later refresh that restarts the
  // endpoint (a changed configuration, a sync the server refuses) replaces it.
  auto exited = [log = deps_.logger](const Error& err) {
    log.Warn("share supplier listener exited", {{"error", err}});
  };
  auto listened = shareendpoint::Listen(server, preferred, addresses, exited);
  if (!listened) {
    deps_.logger.Warn("share supplier bind failed", {{"error", listened.error()}});
    return false;
  }
  listener_ = std::move(*listened);
  server_ = std::move(server);
  workspaceID_ = ws;
  version_ = version;
  configHash_ = hash;
  deps_.logger.Info("share supplier listening", {{"port", static_cast<std::int64_t>(listener_->Port())}});
  return true;
}

void SupplierRuntime::syncShareOfferingState(const Context& ctx, std::int64_t version,
                                             const std::map<std::string, std::string>& providerStatus,
                                             const Config& config) {
  OrderedJson body;
  if (server_ && listener_) {
    const auto serving = server_->Serving();
    // What the listener is bound to, never what the machine holds now: an address
    // that came since the last bind is not listened on.
    const std::vector<std::string> endpoints = SupplierLANEndpoints(listener_->Addresses(), listener_->Port());
    body["lan_endpoints"] = endpoints.empty() ? OrderedJson(nullptr) : textList(endpoints);
    body["models_fingerprint"] = server_->ModelsFingerprint();
    body["serving_count"] = serving.count;
    body["serving_consumer_ids"] = textList(serving.consumers);
  } else {
    body["lan_endpoints"] = nullptr;
    body["models_fingerprint"] = "";
    body["serving_count"] = 0;
    body["serving_consumer_ids"] = nullptr;
  }
  body["seen_config_version"] = version;
  OrderedJson providers = OrderedJson::array();
  OrderedJson keyed = OrderedJson::array();
  for (const Provider& p : config.Providers) {
    if (p.UpstreamID.empty()) continue;
    OrderedJson entry;
    entry["upstream_id"] = p.UpstreamID;
    entry["name"] = p.Name;
    entry["base_url"] = p.BaseURL;
    entry["models"] = p.Models.empty() ? OrderedJson(nullptr) : textList(p.Models);
    auto st = providerStatus.find(p.UpstreamID);
    entry["status"] = st == providerStatus.end() ? std::string() : st->second;
    providers.push_back(std::move(entry));
    keyed.push_back(p.UpstreamID);
  }
  body["providers"] = std::move(providers);
  body["key_configured_upstream_ids"] = std::move(keyed);

  auto [timed, cancel] = WithTimeout(ctx, kSyncTimeout);
  Json answer;
  Error err = deps_.shareRequest(timed, config.WorkspaceID, "POST", "/api/daemon/share/offering/sync", &body, &answer);
  cancel();
  if (err || (answer.is_object() && boolOf(answer, "pending_share_config"))) {
    stopLocked();
    deps_.logger.Warn("share supplier sync failed; listener closed", {{"workspace_id", config.WorkspaceID}});
  }
}

void SupplierRuntime::noteLent(const char* what, const std::string& workspaceID,
                               const std::vector<std::string>& upstreams) {
  std::vector<std::string> fresh;
  for (const std::string& name : upstreams) {
    if (lentLogged_.insert(std::string(what) + "\n" + workspaceID + "\n" + name).second) fresh.push_back(name);
  }
  if (fresh.empty()) return;
  // What the machine lends is told once a run, by workspace and upstream, never by key.
  const std::string message = std::string(what) == "keys"
                                  ? "share supplier: upstream keys relayed by the server are stored and lent"
                                  : "share supplier: this machine's Codex login is lent";
  deps_.logger.Warn(message, {{"workspace_id", workspaceID}, {"upstreams", JoinStrings(fresh, ",")}});
}

void SupplierRuntime::refresh(const Context& ctx, const std::function<void()>& begun) {
  std::lock_guard lock(mu_);
  if (begun) begun();
  if (closed_) return;
  reapDrainersLocked();
  const Logger& log = deps_.logger;
  const std::string& dir = deps_.profileDir;

  // 1-2: the keys relayed for the file's workspace, or for every workspace of the
  // daemon while the file names none.
  std::vector<std::string> candidates;
  {
    shareendpoint::Loaded first = shareendpoint::Load(dir);
    if (first.err || first.config.WorkspaceID.empty()) {
      if (deps_.workspaceIDs) candidates = deps_.workspaceIDs();
    } else {
      candidates = {first.config.WorkspaceID};
    }
  }
  const std::set<std::string> forced = pullShareSecrets(ctx, candidates);

  // 3-4
  shareendpoint::Loaded loaded = shareendpoint::Load(dir);
  if (loaded.err) {
    stopLocked();
    log.Warn("share supplier config rejected", {{"error", loaded.err}});
    return;
  }
  Config cfg = std::move(loaded.config);
  if (!cfg.Enabled) {
    stopLocked();
    return;
  }

  // 5
  Json answer;
  Error err;
  {
    auto [timed, cancel] = WithTimeout(ctx, kConfigTimeout);
    err = deps_.shareRequest(timed, cfg.WorkspaceID, "GET", "/api/daemon/share/config", nullptr, &answer);
    cancel();
  }
  std::optional<Offering> offering;
  if (!err) offering = Offering::From(answer);
  if (!offering || offering->workspaceID != cfg.WorkspaceID) {
    stopLocked();
    log.Warn("share supplier disabled: config unavailable", {{"workspace_id", cfg.WorkspaceID}});
    return;
  }

  // 6
  if (!offering->enabled) {
    const bool ran = static_cast<bool>(server_);
    stopLocked();
    if (ran) log.Warn("share supplier paused: offering disabled", {{"workspace_id", cfg.WorkspaceID}});
  }

  // 7
  cfg.DefaultDailyTokenLimit = offering->dailyLimit;
  cfg.DefaultRPM = offering->rpm;
  cfg.WhitelistMode = offering->whitelistMode;
  cfg.WhitelistUserIDs = offering->whitelist;
  cfg.ExplicitAddress = offering->explicitAddress;

  // 8
  const std::size_t before = cfg.Providers.size();
  std::erase_if(cfg.Providers, [&](const Provider& p) {
    if (p.UpstreamID.empty()) return false;
    return std::none_of(offering->upstreams.begin(), offering->upstreams.end(),
                        [&](const RemoteShareUpstream& u) { return u.ID == p.UpstreamID; });
  });
  bool changed = cfg.Providers.size() != before;

  // 9
  CodexImport codex = SourceCodexCredentials(cfg, offering->upstreams, deps_.homeDir);
  changed = changed || codex.changed;
  noteLent("codex", cfg.WorkspaceID, codex.lentTo);

  // 10
  std::map<std::string, std::string> providerStatus;
  const SysTime now = deps_.clock ? deps_.clock->Now() : SystemClock()->Now();
  for (Provider& p : cfg.Providers) {
    const bool force = !p.UpstreamID.empty() && forced.count(p.UpstreamID) > 0;
    auto [status, listChanged] =
        DiscoverProviderModels(ctx, modelDiscovery_, now, p, force, deps_.modelsClient, log);
    if (!p.UpstreamID.empty()) providerStatus[p.UpstreamID] = status;
    changed = changed || listChanged;
  }

  // 11: the overrides saved are those of the file.
  if (changed) {
    if (Error saved = shareendpoint::Save(dir, cfg)) log.Warn("share config persist failed", {{"error", saved}});
  }

  if (offering->enabled) {
    // 13: the offering's enabled models, as overrides in provider and model order.
    std::map<std::string, ModelOverride> table;
    for (const ModelOverride& m : offering->models) {
      if (!m.Enabled) continue;
      ModelOverride o = m;
      o.Enabled = true;
      table[m.Model] = o;
    }
    cfg.ModelOverrides.clear();
    for (const Provider& p : cfg.Providers) {
      for (const std::string& model : p.Models) {
        if (auto it = table.find(model); it != table.end()) cfg.ModelOverrides.push_back(it->second);
      }
    }
    // 14
    const bool serveNothing = cfg.ModelOverrides.empty();
    if (serveNothing) stopLocked();
    // 15
    if (Error invalid = cfg.Validate()) {
      stopLocked();
      log.Warn("share supplier limits rejected", {{"error", invalid}});
      return;
    }
    const std::string hash = Sha256Hex(MarshalGo(shareendpoint::ToJSON(cfg)));
    // 16, and a listener whose addresses the machine no longer holds as they were
    // (a lease renewed with another address, a move to another network) is bound
    // anew to those it holds now.
    bool moved = false;
    if (!serveNothing && server_ && listener_) {
      std::vector<std::string> bound = listener_->Addresses(), found = bindableAddresses();
      std::sort(bound.begin(), bound.end());
      std::sort(found.begin(), found.end());
      if (bound != found) {
        moved = true;
        log.Info("share supplier addresses changed; rebinding the listener",
                 {{"bound", JoinStrings(listener_->Addresses(), ",")}, {"found", JoinStrings(found, ",")}});
      }
    }
    if (!serveNothing && (!server_ || workspaceID_ != cfg.WorkspaceID || version_ != offering->version ||
                          configHash_ != hash || moved)) {
      stopLocked();
      if (!startEndpointLocked(cfg, offering->version, hash)) return;
    }
  }
  // 17
  syncShareOfferingState(ctx, offering->version, providerStatus, cfg);
}

ShareSupplier::ShareSupplier(SupplierDeps deps, Context root, Spawn spawn)
    : runtime_(std::move(deps)), root_(std::move(root)), spawn_(std::move(spawn)) {}

void ShareSupplier::start() {
  if (!PathExists(shareendpoint::ConfigPath(runtime_.deps().profileDir))) {
    runtime_.deps().logger.Debug("share supplier: no sharing configuration; the first refresh is the loop's");
    return;
  }
  runtime_.refresh(root_);
}

void ShareSupplier::loop(const Context& ctx) {
  std::shared_ptr<Clock> clock = runtime_.deps().clock ? runtime_.deps().clock : SystemClock();
  while (!clock->Sleep(ctx, runtime_.deps().refreshInterval)) runtime_.refresh(ctx);
  runtime_.close();
}

void ShareSupplier::Refresh() {
  runtime_.dropIntrospectionCache();
  {
    std::lock_guard lock(pendingMu_);
    if (pending_) return;
    pending_ = true;
  }
  std::weak_ptr<ShareSupplier> self = weak_from_this();
  spawn_("share supplier refresh", [self] {
    auto s = self.lock();
    if (!s) return;
    s->runtime_.refresh(s->root_, [&s] {
      std::lock_guard lock(s->pendingMu_);
      s->pending_ = false;
    });
  });
}

}  // namespace tavix::daemon
