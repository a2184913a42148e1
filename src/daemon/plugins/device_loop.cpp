/*
 * Keeps a device registered with the marketplace and carries out the operations it hands back.
 * After the instance id is settled, each cycle sends a heartbeat with the current inventory and,
 * when no operation runs, asks for one and starts a thread for it. That thread replays a journaled
 * result or does the work while a second thread keeps reporting, then writes the journal before it
 * sends the final report. A one-slot queue tells the loop that the thread is done, so it can be
 * joined and the next operation claimed without waiting out the tick.
 */
#include "daemon/plugins/device_loop.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/queue.h"
#include "base/strings.h"
#include "base/thread_name.h"
#include "base/uuid.h"
#include "cli/api_client.h"
#include "cli/config_file.h"
#include "cli/path_segment.h"
#include "cli/stored_token.h"
#include "platform/sysinfo.h"
#include "plugins/archive.h"
#include "plugins/manifest.h"
#include "plugins/remote.h"
#include "plugins/resolve.h"
#include "redact/redact.h"

namespace tavix::daemon {

namespace {

constexpr std::string_view kHeartbeatPath = "/devices/heartbeat";
constexpr Duration kHeartbeatLimit = std::chrono::seconds(25);
constexpr Duration kClaimLimit = std::chrono::seconds(25);
constexpr Duration kReportLimit = std::chrono::seconds(20);

// Only the canonical 36-character form: the id names a journal file.
bool canonicalUUID(std::string_view text) { return text.size() == 36 && ParseUUID(text).has_value(); }

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Stops at the first field that fails, so on an error the output may be partly filled and must not
// be used. A missing or null target leaves the output's target as it was.
Error FromJSON(const Json& j, PluginOperation& out) {
  if (!j.is_object()) return NewError("plugin operation is not an object");
  for (auto [key, field] : {std::pair<const char*, std::string*>{"id", &out.ID},
                            {"action", &out.Action},
                            {"artifact_id", &out.ArtifactID},
                            {"lease_token", &out.LeaseToken}}) {
    if (Error err = ReadField(j, key, *field)) return err;
  }
  if (Error err = ReadField(j, "replace_local", out.ReplaceLocal)) return err;
  if (const Json* target = FindKey(j, "target"); target && !target->is_null()) {
    if (Error err = plugins::FromJSON(*target, out.Target)) return err;
  }
  return {};
}

// Serves both as the request body and as the journal file, so its keys must stay in step with the
// FromJSON that reads the journal back.
OrderedJson ToJSON(const PluginOperationReport& r) {
  OrderedJson j = OrderedJson::object();
  j["instance_id"] = r.InstanceID;
  j["lease_token"] = r.LeaseToken;
  j["status"] = r.Status;
  j["phase"] = r.Phase;
  j["error"] = r.Error;
  j["result"] = plugins::ToJSON(r.Result);
  return j;
}

// Does not judge the status text; the journal replay itself accepts only "completed" and "failed".
Error FromJSON(const Json& j, PluginOperationReport& out) {
  if (!j.is_object()) return NewError("plugin operation report is not an object");
  for (auto [key, field] : {std::pair<const char*, std::string*>{"instance_id", &out.InstanceID},
                            {"lease_token", &out.LeaseToken},
                            {"status", &out.Status},
                            {"phase", &out.Phase},
                            {"error", &out.Error}}) {
    if (Error err = ReadField(j, key, *field)) return err;
  }
  if (const Json* result = FindKey(j, "result"); result && !result->is_null()) {
    if (Error err = plugins::FromJSON(*result, out.Result)) return err;
  }
  return {};
}

namespace {

// One run of the loop: the settings, the store and the instance id.
class DeviceLoop {
 public:
  DeviceLoop(const PluginDeviceSettings& s, plugins::Manager store) : s_(s), store_(std::move(store)) {}

  void run(const Context& ctx);

 private:
  std::string devicePath() const { return JoinPath(store_.Root(), "device.json"); }
  // The id goes into the path as it is, so callers must have passed it through canonicalUUID
  // first.
  std::string journalPath(const std::string& opID) const {
    return JoinPath(store_.Root(), "operations", opID + ".json");
  }
  Error ensureInstanceID();
  std::vector<plugins::Installed> inventory(const cli::CLIConfig& cfg) const;
  OrderedJson heartbeatBody(const cli::CLIConfig& cfg) const;
  void cycle(const Context& ctx, std::optional<std::jthread>& op, Queue<bool>& opDone);
  void executePluginOperation(const Context& root, std::shared_ptr<cli::APIClient> client, PluginOperation op);

  PluginDeviceSettings s_;
  plugins::Manager store_;
  // Written only by ensureInstanceID, before the first cycle; afterwards it is just read, which is
  // why the operation thread uses it without a lock.
  std::string instanceID_;
};

// Reuses the stored id when the file holds a JSON string in canonical form; a missing, unreadable
// or malformed file gets a new id. Reading and writing happen under one hold of the store's lock,
// so two holders of that lock cannot each create an id.
Error DeviceLoop::ensureInstanceID() {
  return store_.WithLock([this]() -> Error {
    if (auto data = ReadRegularFile(devicePath(), plugins::kMaxStoreFileBytes)) {
      if (auto j = ParseJSON(*data); j && j->is_string() && canonicalUUID(j->get<std::string>())) {
        instanceID_ = j->get<std::string>();
        return {};
      }
    }
    // Random, not time-ordered: the id is sent with every heartbeat and should not
    // tell when this instance first ran.
    auto id = NewUUIDv4();
    if (!id) return id.error();
    std::string text = FormatUUID(*id);
    // The member is set only after the write succeeds, so an id that is not on disk is never
    // announced.
    if (Error err = plugins::WriteJSON(devicePath(), OrderedJson(text))) return err;
    instanceID_ = text;
    return {};
  });
}

std::vector<plugins::Installed> DeviceLoop::inventory(const cli::CLIConfig& cfg) const {
  // When the store cannot list its plugins, the heartbeat still goes out with the local ones.
  std::vector<plugins::Installed> records = store_.PublicInventory().value_or(std::vector<plugins::Installed>{});
  std::vector<std::pair<std::string, std::string>> local;  // name, manifest path
  std::set<std::string> seen;
  for (const auto& [name, entry] : cfg.LocalRunProviders) {
    local.emplace_back(name, entry.ManifestPath);
    seen.insert(name);
  }
  std::string dir = JoinPath(store_.StateDir, "localrun-providers");
  // A configured entry wins over a directory of the same name, because its manifest path may point
  // elsewhere.
  for (const std::string& name : plugins::localRunProviderDirectoryNames(store_.StateDir)) {
    if (!seen.count(name)) local.emplace_back(name, JoinPath(dir, name, "provider.json"));
  }
  for (const auto& entry : local) {
    const std::string& name = entry.first;
    const std::string& path = entry.second;
    if (!plugins::ValidName(name)) continue;
    // A store record takes precedence over a local plugin of the same name, so each local name
    // adds at most one record.
    bool listed = std::any_of(records.begin(), records.end(), [&name](const auto& r) { return r.Name == name; });
    if (listed) continue;
    auto manifest = plugins::ReadManifest(path);
    if (!manifest) continue;
    plugins::Installed r;
    r.Name = name;
    r.Version = manifest->Version;
    r.Source = "local";
    records.push_back(std::move(r));
  }
  // Applies to store and local records alike; without a configuration entry the record keeps the
  // flag it came with.
  for (auto& r : records) {
    auto entry = cfg.LocalRunProviders.find(r.Name);
    if (entry != cfg.LocalRunProviders.end()) r.Disabled = !entry->second.Enabled;
  }
  return records;
}

OrderedJson DeviceLoop::heartbeatBody(const cli::CLIConfig& cfg) const {
  OrderedJson inv = OrderedJson::array();
  for (const auto& r : inventory(cfg)) inv.push_back(plugins::ToJSON(r));
  OrderedJson j = OrderedJson::object();
  // Of these names executePluginOperation tells apart only "uninstall" and "check"; install and
  // upgrade take the same path.
  j["actions"] = OrderedJson::array({"check", "install", "upgrade", "uninstall"});
  j["instance_id"] = instanceID_;
  j["device_name"] = s_.deviceName;
  j["profile"] = s_.profile.empty() ? "default" : s_.profile;
  j["os"] = platform::OSName();
  j["arch"] = platform::ArchName();
  j["cli_version"] = s_.cliVersion;
  j["protocol"] = std::string(kPluginDeviceProtocol);
  j["inventory"] = std::move(inv);
  return j;
}

struct DeviceHeartbeatReply {
  std::string DeviceID;
};

// One heartbeat and at most one claim. Any failure just returns, and the next tick tries again.
// The configuration is loaded anew each time, so a changed token or plugin list takes effect
// without a restart.
void DeviceLoop::cycle(const Context& ctx, std::optional<std::jthread>& op, Queue<bool>& opDone) {
  auto cfg = cli::LoadCLIConfigForInstance(s_.env, s_.profile, s_.configPath);
  if (!cfg) return;
  const std::string token = cli::storedTokenFor(*cfg, s_.serverBaseURL);  // only the issuing server's
  if (TrimSpace(token).empty()) return;
  auto client = cli::NewAPIClient(s_.serverBaseURL, "", token, s_.env);
  client->HTTPClient = client->HTTPClient.WithTimeout(s_.requestLimit);
  client->Version = s_.cliVersion;
  std::string base = std::string(plugins::kMarketplacePath);

  std::string deviceID;
  {
    auto [hbCtx, cancel] = WithTimeout(ctx, kHeartbeatLimit);
    Json reply;
    Error err = client->PostJSON(hbCtx, base + std::string(kHeartbeatPath), heartbeatBody(*cfg), &reply);
    cancel();
    if (err) return;
    if (Error rerr = ReadField(reply, "device_id", deviceID); rerr || deviceID.empty()) return;
  }
  // Tested after the heartbeat, so the device stays announced during a long operation and only the
  // claim is skipped.
  if (op) return;  // one operation at a time
  Json reply;
  {
    auto [claimCtx, cancel] = WithTimeout(ctx, kClaimLimit);
    Error err = client->PostJSON(claimCtx, base + "/devices/" + cli::pathSegment(deviceID) + "/claim",
                                 OrderedJson{{"instance_id", instanceID_}}, &reply);
    cancel();
    if (err) return;
  }
  const Json* operation = FindKey(reply, "operation");
  if (!operation || operation->is_null()) return;
  PluginOperation parsed;
  if (FromJSON(*operation, parsed)) return;
  // The context, client and operation are captured by value because the locals of this cycle are
  // gone while the thread runs. The queue is captured by reference and belongs to run, which joins
  // the thread before the queue is destroyed.
  op.emplace([this, ctx, client, parsed, &opDone] {
    SetThreadName("plugin operation");
    executePluginOperation(ctx, client, parsed);
    opDone.TrySend(true);
  });
}

void DeviceLoop::run(const Context& ctx) {
  bool warned = false;
  while (Error err = ensureInstanceID()) {
    // Said once: the lock held by a command is passing, a device id file that cannot
    // be replaced (a FIFO, say) stays until the user removes it.
    if (!warned && err.Message() != plugins::kLockHeldMessage) {
      s_.logger.Warn("plugin device id unavailable", {{"error", err}});
      warned = true;
    }
    if (SleepContext(ctx, s_.deviceIDRetry)) return;
  }
  // One slot is enough: a new operation starts only after the signal of the previous one was
  // received. Declared before the thread so that it outlives it.
  Queue<bool> opDone(1);
  std::optional<std::jthread> op;
  while (!ctx.Done()) {
    cycle(ctx, op, opDone);
    // Waits for the end of the operation or for the tick, whichever comes first.
    auto [waitCtx, cancel] = WithTimeout(ctx, s_.tick);
    auto ended = opDone.Recv(waitCtx);
    cancel();
    if (ended) op.reset();  // the thread has finished its work; this joins it
  }
  // The thread uses this object and the queue, so it must be joined before returning. It is the
  // ended context, not the thread's stop request, that interrupts its work.
  op.reset();
}

void DeviceLoop::executePluginOperation(const Context& root, std::shared_ptr<cli::APIClient> client,
                                        PluginOperation op) {
  if (!canonicalUUID(op.ID) || !canonicalUUID(op.LeaseToken)) return;
  // Bounds the work only. Reports derive their context from the root, so the outcome of an
  // operation that ran out of time can still be sent.
  auto [opCtx, endOp] = WithTimeout(root, s_.operationLimit);
  if (op.Action != "uninstall") op.Target.Source = trimTrailingSlashes(client->BaseURL);

  std::mutex mu;
  PluginOperationReport report{instanceID_, op.LeaseToken, "running",
                               op.Action == "uninstall" ? "uninstalling" : "downloading", "", {}};
  std::string reportPath = std::string(plugins::kMarketplacePath) + "/operations/" + cli::pathSegment(op.ID) + "/report";
  // Copies the report under the lock and posts it without, so a slow request does not hold up a
  // phase change. The caller must not hold the mutex, which is not recursive. The flag only
  // decides whether a failure is logged.
  auto send = [&](bool final) {
    OrderedJson body;
    {
      std::lock_guard lock(mu);
      body = ToJSON(report);
    }
    auto [ctx, cancel] = WithTimeout(root, kReportLimit);
    Error err = client->PostJSON(ctx, reportPath, body);
    cancel();
    if (err && final) s_.logger.Debug("plugin result remains in local journal", {{"operation_id", op.ID}});
    return err;
  };

  if (auto data = ReadRegularFile(journalPath(op.ID), plugins::kMaxStoreFileBytes)) {
    PluginOperationReport stored;
    if (auto j = ParseJSON(*data); j && !FromJSON(*j, stored) &&
                                   (stored.Status == "completed" || stored.Status == "failed")) {
      // The journal holds the lease token of the earlier attempt; the report has to go out under
      // the lease of this one.
      stored.InstanceID = instanceID_;
      stored.LeaseToken = op.LeaseToken;
      {
        std::lock_guard lock(mu);
        report = stored;
      }
      (void)send(true);
      endOp();
      return;
    }
  }

  // Derived from the operation's context, so the lease keeper also ends when the operation's time
  // limit passes.
  auto [leaseCtx, stopLease] = WithCancel(opCtx);
  std::jthread lease([&, leaseCtx = leaseCtx] {
    SetThreadName("plugin lease");
    while (!SleepContext(leaseCtx, s_.leaseInterval)) (void)send(false);
  });
  (void)send(false);

  plugins::InstallOutcome outcome;
  if (op.Action == "uninstall") {
    outcome = store_.Uninstall(op.Target.Name, s_.profile, s_.configPath, op.Target);
  } else if (!plugins::ValidName(op.Target.Name)) {
    // Set by hand because the store is not called here, so that the failed report still names the
    // plugin.
    outcome.Record.Name = op.Target.Name;
    outcome.Err = NewError("invalid or built-in plugin name");
  } else {
    plugins::Remote remote{client};
    auto pkg = remote.Download(opCtx, op.ArtifactID);
    if (!pkg) {
      outcome.Err = pkg.error();
    } else {
      // Guards a local plugin against being replaced unasked. A check is exempt, and so is a name
      // for which the store already has a manifest.
      if (op.Action != "check" && !op.ReplaceLocal && !store_.ManifestPath(op.Target.Name)) {
        auto cfg = cli::LoadCLIConfigForInstance(s_.env, s_.profile, s_.configPath);
        // Without the configuration it is unknown whether a local plugin exists, so the operation
        // fails instead of going ahead.
        if (!cfg) {
          outcome.Err = cfg.error();
        } else if (cfg->LocalRunProviders.count(op.Target.Name) ||
                   PathExists(JoinPath(store_.StateDir, "localrun-providers", op.Target.Name, "provider.json"))) {
          outcome.Err = NewError("local plugin exists; explicitly choose marketplace takeover");
        }
      }
      if (!outcome.Err) {
        // Each phase change is reported at once instead of waiting for the lease interval. The
        // lock is released before the send, which takes it again.
        outcome = store_.Prepare(opCtx, *pkg, op.Target, op.Action == "check", [&](const std::string& phase) {
          {
            std::lock_guard lock(mu);
            report.Phase = phase;
          }
          (void)send(false);
        });
      }
    }
  }

  // Tests the root and not the operation's context: an operation that merely exceeded its own
  // limit goes on to be journaled and reported.
  if (root.Done()) {
    // The daemon is stopping: the outcome is its own interruption, not the
    // operation's. Nothing is journaled, so the operation handed out again after the
    // restart runs anew.
    stopLease();
    // Assigning an empty thread joins the old one. The cancel has to come first, or the join would
    // wait until the operation's context ended.
    lease = std::jthread();
    endOp();
    return;
  }
  OrderedJson finalBody;
  {
    std::lock_guard lock(mu);
    report.Result = outcome.Record;
    report.Phase = "complete";
    report.Status = outcome.Err ? "failed" : "completed";
    // The message goes to the journal as well as to the server, so it is redacted before either
    // sees it.
    report.Error = outcome.Err ? redact::Text(outcome.Err.Message()) : "";
    finalBody = ToJSON(report);
  }
  // Written before the send, so that a report lost on the way can be replayed when the operation
  // is handed out again. A failed write is only logged, and the report is still sent.
  if (Error err = plugins::WriteJSON(journalPath(op.ID), finalBody)) {
    s_.logger.Warn("unable to persist plugin result", {{"operation_id", op.ID}, {"error", err}});
  }
  (void)send(true);
  stopLease();
  // The keeper runs on through the final send; a report it sends meanwhile already carries the
  // final state, since both copy the same record.
  lease = std::jthread();
  endOp();
}

}  // namespace

void pluginMarketplaceLoop(const PluginDeviceSettings& settings, const Context& ctx) {
  auto store = plugins::NewManager(settings.env, settings.profile, settings.configPath, settings.cliVersion);
  if (!store) return;
  store->ExtraCAFile = settings.extraCAFile;
  // The temporary object lives until run returns, by which time the operation thread that points
  // to it has been joined.
  DeviceLoop(settings, std::move(*store)).run(ctx);
}

}  // namespace tavix::daemon
