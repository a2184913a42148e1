// The agent catalogue's state and what it offers the server as runtimes: the agent
// programs found on this machine that pass their version gate, and the workspace's
// custom runtime profiles whose command can run here. Also the adoption of an agent
// program that moved.
#include "daemon/runtimes/agent_catalog.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "agent/agent.h"
#include "agent/version.h"
#include "base/fs.h"
#include "daemon/runtimes/agent_names.h"
#include "daemon/runtimes/profile_gate.h"
#include "daemon/state/login_shell.h"
#include "platform/app_bundles.h"
#include "base/thread_name.h"

namespace tavix::daemon {

namespace {

// Turns agent programs and custom profiles into the runtime descriptors offered to the server, and
// later answers which executable to launch for them. Built-in agents are probed in parallel; each
// probe resolves the path, looks for the program again if it has vanished, and applies the version
// gate. Adopted paths and detected versions are kept for later calls, so agentPath benefits from
// what a probe found. Profiles leave a launch record that customProfileLaunchForRuntime reads, so
// they must be appended before such a lookup can succeed. Each shared map has its own lock, and
// none is held while a program is being probed.
constexpr std::size_t kMaxConcurrentProbes = 8;
constexpr Duration kProbeRetryPause = std::chrono::milliseconds(500);
constexpr Duration kSlowProbe = std::chrono::seconds(1);
// Bridges older than this have known faults; the server suggests an upgrade.
constexpr std::string_view kZcodeBridgeRecommendedVersion = "0.42.5";
constexpr Duration kProfileFetchTimeout = std::chrono::seconds(30);

const char* boolText(bool b) { return b ? "true" : "false"; }

// The deps with every empty seam replaced by the process-wide one.
AgentCatalogDeps withDefaults(AgentCatalogDeps deps) {
  // Only the clock and the program lookup get a default; the other deps, fetchRuntimeProfiles
  // among them, are used as the caller passed them.
  if (!deps.clock) deps.clock = SystemClock();
  if (!deps.programs) deps.programs = machineAgentPrograms();
  return deps;
}

class machinePrograms final : public agentProgramLookup {
 public:
  AgentMap probeAgentCLIs(const Env& env) const override { return DefaultAgentDiscovery().probeAgentCLIs(env); }
  std::optional<std::string> reresolveAgentCommand(const Env& env, std::string_view command) const override {
    return DefaultAgentDiscovery().reresolveAgentCommand(env, command);
  }
  std::string zcodeDesktopApp(const Env& env) const override { return defaultZcodeDesktopApp(env); }
  bool zcodeBridgeAvailable(const Env& env) const override { return defaultZcodeBridgeAvailable(env); }
};

}  // namespace

std::shared_ptr<const agentProgramLookup> machineAgentPrograms() {
  static const auto programs = std::make_shared<const machinePrograms>();
  return programs;
}

// The first folder that holds the application wins, in the order the platform lists them. An empty
// string means it was not found.
std::string defaultZcodeDesktopApp(const Env& env) {
  for (const std::string& folder : platform::ApplicationFolders(env)) {
    std::string app = JoinPath(folder, "ZCode.app");
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable folder from throwing; it simply counts
    // as not holding the application.
    if (std::filesystem::is_directory(app, ec)) return app;
  }
  return {};
}

// Checks only that the command can be resolved; the bridge is not started, so a true answer says
// nothing about whether it works.
bool defaultZcodeBridgeAvailable(const Env& env) {
  return DefaultAgentDiscovery().reresolveAgentCommand(env, "zcode-acp-server").has_value();
}

AgentCatalog::AgentCatalog(AgentCatalogDeps deps) : deps_(withDefaults(std::move(deps))) {
  agentsAvailable_.store(std::make_shared<const AgentMap>(deps_.agents));
}

std::shared_ptr<const AgentMap> AgentCatalog::agents() const { return agentsAvailable_.load(); }

// Returns nothing only for a provider absent from the catalogue. A known provider yields a path
// even when no executable is there, since resolveAgentEntry falls back to the configured entry.
// The call can block, because a vanished path leads to a new search and a version probe.
std::optional<std::string> AgentCatalog::agentPath(const Context& ctx, const std::string& provider) {
  // Holding the shared pointer keeps this map alive for the whole lookup, even if a newer one is
  // published meanwhile.
  std::shared_ptr<const AgentMap> available = agents();
  const AgentMap& map = available ? *available : deps_.agents;
  auto it = map.find(provider);
  if (it == map.end()) return std::nullopt;
  return resolveAgentEntry(ctx, provider, it->second).first.Path;
}

void AgentCatalog::setAgentVersion(const std::string& provider, const std::string& version) {
  std::unique_lock lk(versionsMu_);
  agentVersions_[provider] = version;
}

std::string AgentCatalog::agentVersion(const std::string& provider) const {
  std::shared_lock lk(versionsMu_);
  auto it = agentVersions_.find(provider);
  return it == agentVersions_.end() ? std::string() : it->second;
}

Result<std::string> AgentCatalog::detectVersion(const Context& ctx, const std::string& path) const {
  return agent::DetectVersion(ctx, path, probeChildEnv(deps_.env), deps_.versionLimits);
}

std::string AgentCatalog::runtimeDisplayName(const std::string& baseName) const {
  return runtimeNameWithDevice(baseName, deps_.deviceName);
}

void AgentCatalog::setSkippedAgents(std::map<std::string, std::string> skipped) {
  std::unique_lock lk(skippedAgentsMu_);
  skippedAgents_ = std::move(skipped);
}

// Gives a copy made under the lock, or nothing at all when no agent was skipped, so callers never
// receive an empty map.
std::optional<std::map<std::string, std::string>> AgentCatalog::skippedAgentsSnapshot() const {
  std::shared_lock lk(skippedAgentsMu_);
  if (skippedAgents_.empty()) return std::nullopt;
  return skippedAgents_;
}

// Workers probe the entries of one fixed snapshot of the catalogue, and the descriptors are built
// afterwards on the calling thread. Agents that fail are left out of the result and appear with
// their reason in skippedAgentsSnapshot.
std::vector<runtimeDescriptor> AgentCatalog::detectBuiltinRuntimes(const Context& ctx) {
  std::shared_ptr<const AgentMap> available = agents();
  std::vector<std::pair<std::string, AgentEntry>> entries(available->begin(), available->end());

  std::mutex resultsMu;  // guards found and skipped
  std::vector<std::pair<std::string, std::string>> found;  // provider, version
  std::map<std::string, std::string> skipped;
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // The atomic counter hands each index to exactly one worker. With ten entries and eight
    // workers, indexes 8 and 9 go to whichever workers finish first, and any value from 10 upwards
    // ends a worker.
    for (std::size_t i = next++; i < entries.size(); i = next++) {
      const auto& [provider, entry] = entries[i];
      probeResult r = probeBuiltinRuntime(ctx, provider, entry);
      // Locked only after the probe has returned, so the slow part stays parallel and just the
      // recording is serial.
      std::lock_guard lk(resultsMu);
      if (r.ok) {
        found.emplace_back(provider, r.version);
      } else {
        skipped[provider] = r.skipReason;
      }
    }
  };
  {
    // The enclosing block is essential: each jthread joins when the vector is destroyed, so the
    // code after it may read found and skipped without the lock.
    std::vector<std::jthread> probes;
    // Three entries start three threads, twenty start eight, and none start none.
    const std::size_t n = std::min(kMaxConcurrentProbes, entries.size());
    for (std::size_t i = 0; i < n; ++i) {
      probes.emplace_back([&worker] {
        SetThreadName("agent probe");
        worker();
      });
    }
  }  // every probe ends here
  // Replaces the whole map, so an agent that passes this time loses its old reason.
  setSkippedAgents(skipped);
  // Workers finish in no fixed order; sorting by provider makes the descriptor order repeatable.
  std::sort(found.begin(), found.end());

  std::vector<runtimeDescriptor> out;
  bool haveZcode = false;
  const std::string desktopApp = deps_.programs->zcodeDesktopApp(deps_.env);
  for (const auto& [provider, version] : found) {
    runtimeDescriptor d{{"status", "online"},
                        {"name", runtimeDisplayName(providerDisplayName(provider))},
                        {"type", provider},
                        {"version", version}};
    if (provider == "zcode") {
      haveZcode = true;
      const bool bridge = deps_.programs->zcodeBridgeAvailable(deps_.env);
      d["zcode_desktop_app_present"] = boolText(!desktopApp.empty());
      d["zcode_bridge_present"] = boolText(bridge);
      // Suggested only for a bridge that is present: 0.42.4 sets it, 0.42.5 does not.
      d["zcode_bridge_upgrade_recommended"] =
          boolText(bridge && agent::versionLessThan(version, kZcodeBridgeRecommendedVersion));
    }
    out.push_back(std::move(d));
  }
  // The desktop application without its bridge: the server can tell the user what to
  // install.
  if (!haveZcode && !desktopApp.empty() && !deps_.programs->zcodeBridgeAvailable(deps_.env)) {
    out.push_back({{"type", "zcode"},
                   {"version", ""},
                   {"status", "online"},
                   {"zcode_desktop_app_present", "true"},
                   {"zcode_bridge_present", "false"},
                   {"name", runtimeDisplayName(providerDisplayName("zcode"))}});
  }
  return out;
}

// Makes at most two attempts and returns either a version with ok set or a reason for skipping.
// Success also records the version for agentVersion.
AgentCatalog::probeResult AgentCatalog::probeBuiltinRuntime(const Context& ctx, const std::string& provider,
                                                            const AgentEntry& entry) {
  Error lastErr;
  int attempts = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // If the pause is cut short, the loop ends with one attempt counted and the first error still
    // in lastErr, which the final warning and the skip reason use.
    if (attempt > 0 && deps_.clock->Sleep(ctx, kProbeRetryPause)) break;
    ++attempts;
    const auto started = std::chrono::steady_clock::now();
    // Resolved anew on each attempt, so a program that moved during the pause can still be found.
    // The remembered version is ignored because the probe asks the program itself.
    auto [resolved, knownVersion] = resolveAgentEntry(ctx, provider, entry);
    (void)knownVersion;
    auto version = detectVersion(ctx, resolved.Path);
    if (version) {
      // A version that is too old is a final answer, so it returns at once instead of using the
      // second attempt.
      if (Error err = agent::CheckMinVersion(provider, *version)) {
        deps_.logger.Warn("skip registering runtime: version too old",
                     {{"name", provider}, {"version", *version}, {"error", err}});
        return {{}, err.Message(), false};
      }
      setAgentVersion(provider, *version);
      deps_.logger.Debug("agent version detected", {{"name", provider}, {"version", *version}, {"path", resolved.Path}});
      return {*version, {}, true};
    }
    lastErr = version.error();
    // Only quick failures are worth repeating: one after 0.2 seconds is tried again following the
    // half-second pause, while one that took a second or longer ends the loop, so a hanging
    // program is not waited for twice.
    if (std::chrono::steady_clock::now() - started >= kSlowProbe) break;
    if (attempt == 0) {
      deps_.logger.Debug("agent version probe failed; retrying",
                    {{"name", provider}, {"attempt", 1}, {"error", lastErr}});
    }
  }
  deps_.logger.Warn("skip registering runtime", {{"name", provider}, {"attempts", attempts}, {"error", lastErr}});
  return {{}, agent::versionDetectionSkipReason(lastErr), false};
}

// Tries the adopted path first, then the configured one, and searches again only if both are gone
// and a command name is known. The returned entry is a copy in which only Path may differ.
std::pair<AgentEntry, std::string> AgentCatalog::resolveAgentEntry(const Context& ctx, const std::string& provider,
                                                             const AgentEntry& entry) {
  {
    std::shared_lock lk(resolvedPathsMu_);
    auto it = resolvedPaths_.find(provider);
    // An adopted path keeps priority while its executable exists, even if the configured one has
    // come back.
    if (it != resolvedPaths_.end() && agentExecutablePresent(deps_.env, it->second.path)) {
      AgentEntry healed = entry;
      healed.Path = it->second.path;
      return {healed, it->second.version};
    }
  }
  if (!agentExecutablePresent(deps_.env, entry.Path) && !entry.Command.empty()) {
    // The shared lock above must be released by now, because healAgentPath takes the same mutex
    // exclusively to store its result and would otherwise deadlock.
    std::optional<healedAgent> healed =
        healGroup_.Do(provider, [&] { return healAgentPath(ctx, provider, entry.Command); });
    if (healed && !healed->path.empty()) {
      AgentEntry out = entry;
      out.Path = healed->path;
      return {out, healed->version};
    }
  }
  // The last resort returns the configured path even if nothing is there, with the last detected
  // version or an empty string; the launch or probe that follows then reports the failure.
  return {entry, agentVersion(provider)};
}

// Looks the command up again and adopts the new path only once it has passed version detection and
// the minimum version. Any failure returns nothing and stores nothing, so a later call searches
// afresh.
std::optional<healedAgent> AgentCatalog::healAgentPath(const Context& ctx, const std::string& provider,
                                                 const std::string& command) {
  {
    std::shared_lock lk(resolvedPathsMu_);
    auto it = resolvedPaths_.find(provider);
    // Checked again because another caller may have adopted a path since resolveAgentEntry looked;
    // this saves a second search and probe.
    if (it != resolvedPaths_.end() && agentExecutablePresent(deps_.env, it->second.path)) return it->second;
  }
  std::optional<std::string> newPath = deps_.programs->reresolveAgentCommand(deps_.env, command);
  if (!newPath || newPath->empty()) return std::nullopt;
  auto version = detectVersion(ctx, *newPath);
  if (!version) {
    deps_.logger.Warn("re-resolved agent executable failed version detection; keeping pinned path",
                 {{"provider", provider}, {"command", command}, {"new_path", *newPath}, {"error", version.error()}});
    return std::nullopt;
  }
  if (Error err = agent::CheckMinVersion(provider, *version)) {
    deps_.logger.Warn("re-resolved agent executable is below the minimum supported version; not adopting it",
                 {{"provider", provider},
                  {"command", command},
                  {"new_path", *newPath},
                  {"version", *version},
                  {"error", err}});
    return std::nullopt;
  }
  healedAgent healed{*newPath, *version};
  {
    std::unique_lock lk(resolvedPathsMu_);
    // Path and version are stored as one record, so a reader of this map never pairs the new path
    // with an old version.
    resolvedPaths_[provider] = healed;
  }
  setAgentVersion(provider, *version);
  deps_.logger.Info("re-resolved agent executable after pinned path vanished (in-place upgrade)",
               {{"provider", provider}, {"command", command}, {"new_path", *newPath}, {"version", *version}});
  return healed;
}

// Appends to both lists without clearing them, so built-in runtimes already there are kept. A
// failed fetch is not an error for the caller: the lists stay as they were and the returned
// signature is empty.
std::string AgentCatalog::appendProfileRuntimes(const Context& ctx, const std::string& workspaceID,
                                          std::vector<runtimeDescriptor>& runtimes,
                                          std::vector<runtimeDescriptor>& failedProfiles) {
  // The timeout covers only the fetch; the version probes below run under the caller's own
  // context.
  auto [fetchCtx, cancel] = WithTimeout(ctx, kProfileFetchTimeout);
  auto resp = deps_.fetchRuntimeProfiles(fetchCtx, workspaceID);
  cancel();
  if (!resp) {
    deps_.logger.Info("skip custom runtime profiles: fetch failed (continuing with built-in runtimes)",
                 {{"workspace_id", workspaceID}, {"error", resp.error()}});
    return {};
  }
  for (const RuntimeProfile& p : resp->RuntimeProfiles) {
    // An incomplete profile is only logged, whereas an unsupported family or an unresolved command
    // is also reported through failedProfiles.
    if (p.CommandName.empty() || p.ProtocolFamily.empty()) {
      deps_.logger.Warn("skip custom runtime profile: missing command_name or protocol_family",
                   {{"workspace_id", workspaceID}, {"profile_id", p.ID}, {"display_name", p.DisplayName}});
      continue;
    }
    if (!agent::IsSupportedType(p.ProtocolFamily)) {
      deps_.logger.Warn("skip custom runtime profile: unsupported protocol_family",
                   {{"workspace_id", workspaceID},
                    {"profile_id", p.ID},
                    {"display_name", p.DisplayName},
                    {"protocol_family", p.ProtocolFamily}});
      failedProfiles.push_back({{"profile_id", p.ID},
                                {"command_name", p.CommandName},
                                {"reason", "unsupported protocol_family: " + p.ProtocolFamily}});
      continue;
    }
    ProfileCommand cmd = resolveProfileCommand(deps_.env, workspaceID, p, deps_.profileCommandOverrides, deps_.logger);
    if (cmd.path.empty()) {
      failedProfiles.push_back({{"profile_id", p.ID}, {"command_name", p.CommandName}, {"reason", cmd.failureReason}});
      continue;
    }
    std::string version;
    // Unlike a built-in agent, a profile is still registered when its version cannot be read, and
    // no minimum version is applied to it.
    if (auto v = detectVersion(ctx, cmd.path)) {
      version = *v;
    } else {
      deps_.logger.Debug("custom runtime profile: version probe failed (registering with empty version)",
                    {{"workspace_id", workspaceID}, {"profile_id", p.ID}, {"path", cmd.path}, {"error", v.error()}});
    }
    // Stored before the descriptor is added, so the launch details exist by the time a runtime
    // registered from it is looked up.
    recordProfileLaunch(p.ID, cmd.path, version, p.FixedArgs);
    deps_.logger.Info("registering custom runtime profile", {{"workspace_id", workspaceID},
                                                         {"profile_id", p.ID},
                                                         {"protocol_family", p.ProtocolFamily},
                                                         {"command_path", cmd.path}});
    runtimes.push_back({{"status", "online"},
                        {"name", runtimeDisplayName(p.DisplayName)},
                        {"type", p.ProtocolFamily},
                        {"version", version},
                        {"profile_id", p.ID}});
  }
  // Computed over every fetched profile, including those skipped above, so it describes the
  // server's set and not what could run here.
  return profileSetSignature(resp->RuntimeProfiles);
}

// An empty ID or path is ignored and leaves an earlier record in place; otherwise the newest
// record for a profile replaces the old one.
void AgentCatalog::recordProfileLaunch(const std::string& profileID, const std::string& path,
                                       const std::string& version, const std::vector<std::string>& fixedArgs) {
  if (profileID.empty() || path.empty()) return;
  std::lock_guard lk(profileLaunchMu_);
  profileLaunchSpecs_[profileID] = profileLaunchSpec{path, version, fixedArgs};
}

// Goes from runtime ID to profile ID and from there to the recorded launch. It returns nothing if
// either step has no answer, including when no runtime table is attached.
std::optional<profileLaunchSpec> AgentCatalog::customProfileLaunchForRuntime(const std::string& runtimeID) const {
  if (runtimeID.empty()) return std::nullopt;
  const std::string profileID = runtimes_ ? runtimes_->runtimeProfileID(runtimeID) : std::string();
  if (profileID.empty()) return std::nullopt;
  // Taken only after the runtime table has answered, so this lock is not held during that call.
  // The record is copied out while locked, which keeps the result valid if the profile is recorded
  // again.
  std::lock_guard lk(profileLaunchMu_);
  auto spec = profileLaunchSpecs_.find(profileID);
  if (spec == profileLaunchSpecs_.end() || spec->second.path.empty()) return std::nullopt;
  return spec->second;
}

}  // namespace tavix::daemon
