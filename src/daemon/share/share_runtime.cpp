/*
 * Fetches each workspace's share directory from the server, turns it into an ordered supplier list
 * for a shared-billing task, and sends what the router learns back to the server. A refresh
 * decodes the answer and stores it in `configs_`; shareEntries later picks suppliers from a copy
 * of it, and applySharedBillingEnv opens a router session with them and returns the cleanup that
 * closes it. While sessions are open, the router calls back through Issue, Report and ReportUsage.
 * A shared task can start only after BindRouter has succeeded and its workspace's directory has
 * been fetched; otherwise it is refused with an error.
 */
#include "daemon/share/share_runtime.h"

#include <algorithm>
#include <chrono>

#include "base/int_bounds.h"
#include "base/strings.h"
#include "net/url.h"
#include "protocol/record_json.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

constexpr auto kRefreshTimeout = 10s;
constexpr auto kIssueTimeout = 10s;
constexpr auto kProbeReportTimeout = 5s;
constexpr auto kUsageReportTimeout = 10s;
constexpr auto kProbeInterval = 30s;

const std::string kConfigPath = "/api/daemon/share/config";

// One candidate during supplier selection.
struct source {
  std::string id;
  std::string model;
  std::string mapped;
  int seq = 0;
};

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The parts are joined with a NUL byte so that different splits of the same characters stay apart:
// task "t1" with supplier "2x" and task "t12" with supplier "x" give different keys, where plain
// joining would merge their totals.
std::string usageKey(const sharerouter::Usage& u) {
  std::string key = u.WorkspaceID;
  for (const std::string* part : {&u.TaskID, &u.SupplierUserID, &u.Model}) {
    key.push_back('\0');
    key += *part;
  }
  return key;
}

// The member's advertised address: the explicit one, else its first LAN endpoint
// when it is reachable on the local network, else none.
std::string memberAddress(const ShareMember& m) {
  // An explicit address wins even when the member is not marked as reachable on the LAN. The
  // result is not checked here and may be empty; shareEntries passes it through validShareAddress
  // before use.
  if (!m.ExplicitAddress.empty()) return m.ExplicitAddress;
  if (m.LAN && !m.LANEndpoints.empty()) return m.LANEndpoints.front();
  return {};
}

Error readMember(const Json& j, ShareMember& m) {
  if (Error err = protocol::CheckRecordJSON(j, "share member")) return err;
  if (Error err = protocol::FirstError({ReadField(j, "user_id", m.UserID), ReadField(j, "models", m.Models),
                                        ReadField(j, "lan_endpoints", m.LANEndpoints)})) {
    return err;
  }
  // A member without reachability is still a good record: it keeps LAN false and no explicit
  // address, so memberAddress returns nothing and shareEntries passes over it.
  const Json* reach = FindKey(j, "reachability");
  if (reach == nullptr || reach->is_null()) return {};
  if (Error err = protocol::CheckRecordJSON(*reach, "share reachability")) return err;
  return protocol::FirstError({ReadField(*reach, "lan", m.LAN), ReadField(*reach, "explicit_address", m.ExplicitAddress)});
}

Error readStep(const Json& j, ShareComboStep& s) {
  if (Error err = protocol::CheckRecordJSON(j, "share combo step")) return err;
  return protocol::FirstError({ReadField(j, "seq", s.Seq), ReadField(j, "supplier_user_id", s.SupplierUserID),
                               ReadField(j, "model", s.Model), ReadField(j, "mapped_model", s.MappedModel)});
}

// Decodes into a list of its own and moves it to `out` only when every item was read, so a bad
// item leaves `out` as it was, as does a missing or null key. Errors carry the position: a bad
// third step in the first combo is reported under both combos[0] and entries[2].
template <class T, class Read>
Error readList(const Json& object, std::string_view key, std::vector<T>& out, Read read) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return Errorf("json: cannot unmarshal {} into field \"{}\" of type list", v->type_name(), key);
  std::vector<T> items(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    if (Error err = read((*v)[i], items[i])) return Wrapf(err, "{}[{}]", key, i);
  }
  out = std::move(items);
  return {};
}

Error readCombo(const Json& j, ShareCombo& c) {
  if (Error err = protocol::CheckRecordJSON(j, "share combo")) return err;
  if (Error err = protocol::FirstError({ReadField(j, "id", c.ID), ReadField(j, "enabled", c.Enabled)})) return err;
  return readList(j, "entries", c.Entries, readStep);
}

}  // namespace

// On failure `out` may already hold the parts read before the error, so callers should decode into
// a fresh object, as refreshShareWorkspace does.
Error FromJSON(const Json& j, ShareDirectory& out) {
  if (Error err = protocol::CheckRecordJSON(j, "share directory")) return err;
  if (Error err = ReadField(j, "config_version", out.ConfigVersion)) return err;
  if (Error err = readList(j, "directory", out.Directory, readMember)) return err;
  return readList(j, "combos", out.Combos, readCombo);
}

bool validShareAddress(std::string_view raw) {
  auto u = net::ParseURL(raw);
  if (!u) return false;
  // The scheme is compared in lower case, so HTTP and https in any spelling pass; an empty address
  // fails here at the latest, since it has no scheme.
  const std::string scheme = ToLower(u->Scheme);
  if (scheme != "http" && scheme != "https") return false;
  if (u->Host.empty() || u->HasUser) return false;
  return u->RawQuery.empty() && !u->ForceQuery && !u->HasFragment;
}

// The router receives `this` while `mu_` and the maps, declared after `router_`, are not yet
// constructed, so it must not call back before this constructor ends. The clock default has to be
// filled in before it is handed to the router.
ShareRuntime::ShareRuntime(ShareRuntimeDeps deps) : deps_(std::move(deps)), router_(this) {
  if (!deps_.clock) deps_.clock = SystemClock();
  router_.Clock = deps_.clock;
  router_.Probe = this;
  router_.Usage = this;
}

// Stops the server while all members still exist. Members are destroyed in reverse order, so `mu_`
// and the maps that the callbacks use would otherwise go before `http_`.
ShareRuntime::~ShareRuntime() { StopRouter(); }

Context ShareRuntime::rootContext() const {
  if (deps_.services) return deps_.services->rootContext();
  return Context::Background();
}

bool ShareRuntime::BindRouter(int preferredPort) {
  Result<sharerouter::Listening> bound = sharerouter::Listen(router_, preferredPort);
  if (!bound) {
    deps_.logger.Warn("share router not bound; shared billing tasks will fail closed", {{"error", bound.error()}});
    return false;
  }
  {
    std::lock_guard lock(mu_);
    port_ = bound->port;
  }
  // `http_` is not guarded by `mu_`, unlike the port, so BindRouter and StopRouter must not run at
  // the same time.
  http_ = std::move(bound->http);
  deps_.logger.Info("share router listening", {{"addr", "127.0.0.1:" + std::to_string(bound->port)}});
  return true;
}

void ShareRuntime::StopRouter() {
  if (http_) http_->Stop();
}

int ShareRuntime::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

void ShareRuntime::setSupplierRefresh(std::function<void()> refresh) {
  std::lock_guard lock(mu_);
  supplierRefresh_ = std::move(refresh);
}

// Returns a copy, so the caller can walk the directory without the lock while a refresh replaces
// the stored one.
std::optional<ShareDirectory> ShareRuntime::directory(const std::string& workspaceID) const {
  std::lock_guard lock(mu_);
  auto it = configs_.find(workspaceID);
  if (it == configs_.end()) return std::nullopt;
  return it->second;
}

void ShareRuntime::refreshShareConfig(bool withSupplier) {
  router_.InvalidateTokens();
  // The callback is copied out and run without `mu_`: it may take long, and if it came back into a
  // method that locks `mu_`, holding the lock here would deadlock.
  std::function<void()> supplier;
  if (withSupplier) {
    std::lock_guard lock(mu_);
    supplier = supplierRefresh_;
  }
  if (supplier) supplier();
  const std::vector<std::string> ids = deps_.workspaceIDs ? deps_.workspaceIDs() : std::vector<std::string>{};
  const Context root = rootContext();
  for (const std::string& id : ids) {
    // Each workspace gets its own deadline, so a slow one does not use up the time of those after
    // it; three that time out can hold the caller for about 30 s.
    auto [ctx, cancel] = WithTimeout(root, kRefreshTimeout);
    Error err = refreshShareWorkspace(ctx, id);
    cancel();
    if (err) deps_.logger.Warn("share directory refresh failed", {{"workspace_id", id}, {"error", err}});
  }
}

void ShareRuntime::shareProbeLoop(const Context& ctx) {
  // The pause is counted from the end of a round, so a round that takes 12 s puts about 42 s
  // between two starts.
  while (!deps_.clock->Sleep(ctx, kProbeInterval)) {
    refreshShareConfig();
    router_.ProbeSessions(ctx);
  }
}

Error ShareRuntime::refreshShareWorkspace(const Context& ctx, const std::string& workspaceID) {
  Json answer;
  if (Error err = deps_.client->ShareRequest(ctx, workspaceID, "GET", kConfigPath, nullptr, &answer)) return err;
  ShareDirectory fresh;
  if (Error err = FromJSON(answer, fresh)) return Wrap(err, "decode share directory");
  // An enabled combo counts as sharing even when the directory is empty; disabled combos alone do
  // not.
  const bool sharing = !fresh.Directory.empty() ||
                       std::any_of(fresh.Combos.begin(), fresh.Combos.end(), [](const ShareCombo& c) { return c.Enabled; });
  // Counted before `fresh` is moved into the map, since its contents cannot be relied on
  // afterwards.
  const std::size_t members = fresh.Directory.size();
  bool announce = false;
  {
    std::lock_guard lock(mu_);
    configs_[workspaceID] = std::move(fresh);
    // The insertion reports true only the first time, and entries are not removed, so sharing that
    // is switched off and on again is not announced twice by the same object.
    if (sharing) announce = announced_.insert(workspaceID).second;
  }
  router_.InvalidateTokens();
  // Model traffic of this member's shared-billing tasks may now go to teammates'
  // machines: said once per workspace where a person reads it.
  if (announce) {
    deps_.logger.Warn("runtime sharing is on in this workspace: shared-billing tasks use teammates' share endpoints",
                      {{"workspace_id", workspaceID}, {"members", static_cast<std::int64_t>(members)}});
  }
  return {};
}

Result<std::vector<sharerouter::Entry>> ShareRuntime::shareEntries(const Task& task) const {
  if (!task.Agent || task.Agent->BillingAccount != "shared") return Fail(NewError("not shared billing"));
  const AgentData& agent = *task.Agent;
  std::optional<ShareDirectory> dir = directory(task.WorkspaceID);
  if (!dir) return Fail(NewError("share directory unavailable"));

  std::vector<source> sources;
  // A combo takes precedence over a shared model. If it is unknown or disabled the task fails; it
  // does not fall back to the model.
  if (!agent.BillingSharedComboID.empty()) {
    auto combo = std::find_if(dir->Combos.begin(), dir->Combos.end(), [&](const ShareCombo& c) {
      return c.ID == agent.BillingSharedComboID && c.Enabled;
    });
    if (combo == dir->Combos.end()) return Fail(NewError("shared combo unavailable"));
    for (const ShareComboStep& s : combo->Entries) sources.push_back({s.SupplierUserID, s.Model, s.MappedModel, s.Seq});
  } else if (!agent.BillingSharedModel.empty()) {
    for (const ShareMember& m : dir->Directory) {
      for (const std::string& model : m.Models) {
        if (model == agent.BillingSharedModel) sources.push_back({m.UserID, model, "", 0});
      }
    }
  } else {
    return Fail(NewError("shared source missing"));
  }
  // Stability matters: steps with equal numbers keep their listed order, so A(2), B(1), C(1)
  // becomes B, C, A. Suppliers found by model all have 0 and stay in directory order.
  std::stable_sort(sources.begin(), sources.end(), [](const source& a, const source& b) { return a.seq < b.seq; });

  std::vector<sharerouter::Entry> entries;
  for (const source& s : sources) {
    for (const ShareMember& m : dir->Directory) {
      if (m.UserID != s.id) continue;
      // Listing either the requested or the mapped model is enough. A record that fails this or
      // the address check is skipped, and the search goes on to a later record with the same user
      // id; the first usable one ends it.
      if (!contains(m.Models, s.model) && !(!s.mapped.empty() && contains(m.Models, s.mapped))) continue;
      const std::string address = memberAddress(m);
      if (!validShareAddress(address)) continue;
      entries.push_back(sharerouter::Entry{s.id, s.model, s.mapped, TrimRight(address, "/"), false});
      break;
    }
  }
  if (entries.empty()) return Fail(NewError("no usable share supplier"));
  return entries;
}

Result<std::function<void()>> ShareRuntime::applySharedBillingEnv(std::map<std::string, std::string>& env,
                                                                  const std::string& provider, const Task& task) {
  if (!task.Agent || task.Agent->BillingAccount != "shared") return std::function<void()>([] {});
  if (provider != "claude" && provider != "codex") {
    return Fail(NewError("shared billing supports Claude or Codex only"));
  }
  const int routerPort = port();
  if (routerPort == 0) return Fail(NewError("share router unavailable"));
  Result<std::vector<sharerouter::Entry>> entries = shareEntries(task);
  if (!entries) return Fail(entries.error());
  // With no model set on the agent there is no fixed name to hold the entries to, so each is
  // marked to match any.
  if (task.Agent->Model.empty()) {
    for (sharerouter::Entry& e : *entries) e.MatchAny = true;
  }
  // Every refusal comes before or at this call, and nothing after it returns an error, so a failed
  // start leaves no session without a cleanup.
  Result<std::string> credential = router_.SetSource(task.WorkspaceID, task.ID, *entries);
  if (!credential) return Fail(credential.error());

  // Holds its own copies of the workspace and the list because it may run after this method has
  // returned.
  auto probe = [this, workspace = task.WorkspaceID, list = *entries] {
    router_.ProbeEntries(rootContext(), workspace, list);
  };
  if (deps_.services) {
    deps_.services->goAsync("share probe of a new session", std::move(probe));
  } else {
    probe();
  }

  const std::string baseURL = "http://127.0.0.1:" + std::to_string(routerPort);
  if (provider == "codex") {
    env[kCodexGatewayBaseURL] = baseURL;
    env[kCodexGatewayKey] = *credential;
    env[kGatewayTaskID] = task.ID;
  } else {
    env[kClaudeGatewayBaseURL] = baseURL;
    env[kClaudeGatewayKey] = *credential;
  }
  // The cleanup uses this object, so it must be called before the runtime is destroyed.
  return std::function<void()>([this, credential = *credential] { router_.RemoveSource(credential); });
}

Result<std::string> ShareRuntime::Issue(const std::string& workspaceID, const std::string& taskID,
                                        const std::string& supplierUserID) {
  // A context of its own: no task or daemon cancellation cuts an issue short.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kIssueTimeout);
  const OrderedJson body = {{"task_id", taskID}, {"supplier_user_id", supplierUserID}};
  Json answer;
  Error err = deps_.client->ShareRequest(ctx, workspaceID, "POST", "/api/daemon/share/tokens", &body, &answer);
  cancel();
  if (err) return Fail(err);
  std::string token;
  if (!answer.is_object()) return Fail(Errorf("json: cannot unmarshal {} into share token answer", answer.type_name()));
  if (Error e = ReadField(answer, "token", token)) return Fail(e);
  return token;
}

void ShareRuntime::Report(const sharerouter::ProbeResult& result) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kProbeReportTimeout);
  const OrderedJson body = {{"supplier_user_id", result.SupplierUserID},
                            {"model", result.Model},
                            {"reachable", result.Reachable},
                            {"latency_ms", result.LatencyMs}};
  (void)deps_.client->ShareRequest(ctx, result.WorkspaceID, "POST", "/api/daemon/share/probe", &body, nullptr);
  cancel();
}

void ShareRuntime::ReportUsage(const sharerouter::Usage& usage) {
  // The shared slot lets the posting lock be taken after `mu_` is released. The order is posting
  // first, then `mu_`; waiting for posting with `mu_` held would block the whole runtime for the
  // length of a request.
  std::shared_ptr<UsageTotal> slot;
  {
    std::lock_guard lock(mu_);
    auto& held = usageTotals_[usageKey(usage)];
    if (!held) held = std::make_shared<UsageTotal>();
    slot = held;
  }
  // Concurrent answers of one task, supplier and model: a larger total never reaches
  // the server ahead of a smaller one.
  std::lock_guard posting(slot->posting);
  sharerouter::Usage total;
  {
    std::lock_guard lock(mu_);
    sharerouter::Usage& t = slot->usage;
    t.WorkspaceID = usage.WorkspaceID;
    t.TaskID = usage.TaskID;
    t.SupplierUserID = usage.SupplierUserID;
    t.Model = usage.Model;
    t.Tokens.Add(usage.Tokens);
    // The copy is what gets posted, outside `mu_`. Answers of 100 and then 50 input tokens are
    // sent as 100 and 150, so if the first post fails the second still brings the server to 150.
    total = t;
  }
  // Running totals, not increments: a lost report is made good by the next one.
  OrderedJson entry = {{"side", "consume"},
                       {"task_id", total.TaskID},
                       {"counterparty_user_id", total.SupplierUserID},
                       {"model", total.Model},
                       {"input_tokens", total.Tokens.InputTokens},
                       {"output_tokens", total.Tokens.OutputTokens},
                       {"cache_read_tokens", total.Tokens.CacheReadTokens}};
  const OrderedJson body = {{"entries", OrderedJson::array({entry})}};
  auto [ctx, cancel] = WithTimeout(Context::Background(), kUsageReportTimeout);
  Error err = deps_.client->ShareRequest(ctx, total.WorkspaceID, "POST", "/api/daemon/share/usage", &body, nullptr);
  cancel();
  if (err) deps_.logger.Warn("shared usage report failed", {{"task_id", total.TaskID}, {"error", err}});
}

}  // namespace tavix::daemon
