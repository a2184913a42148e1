/*
 * Answers feature flag lookups from layered sources and lets the server's layer change while task
 * workers are reading. The constructor function puts the snapshot provider itself into the chain
 * and also returns it, so a later Apply or Clear shows in the existing service without a rebuild.
 * For heartbeats to have that effect, the provider made active must be the one returned with the
 * service.
 */
#include "daemon/execenv/feature_flags.h"

#include <atomic>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/strings.h"
#include "featureflag/rules_file.h"
#include "featureflag/static_provider.h"

namespace tavix::execenv {
namespace {

// Both pointers are null until set. A reader gets its own shared reference, so a service or
// provider that is replaced lives until its last user lets go.
std::atomic<std::shared_ptr<const featureflag::Service>> runtimeFlags;
std::atomic<std::shared_ptr<ServerSnapshotProvider>> activeServerSnapshotProvider;

}  // namespace

void ServerSnapshotProvider::Apply(const protocol::DaemonFeatureFlagSnapshot& snapshot) {
  // The new snapshot is filled before the lock is taken, so readers wait only for a pointer swap
  // and never see a half-filled map.
  auto next = std::make_shared<ServerSnapshot>();
  next->Version = snapshot.Version;
  next->Flags.insert(snapshot.Flags.begin(), snapshot.Flags.end());
  std::lock_guard lock(mu_);
  snap_ = std::move(next);
}

void ServerSnapshotProvider::Clear() {
  std::lock_guard lock(mu_);
  snap_.reset();
}

// The lock covers only the copying of the pointer. The caller then reads without it, and its
// reference keeps that snapshot alive through a later Apply or Clear.
std::shared_ptr<const ServerSnapshot> ServerSnapshotProvider::current() const {
  std::lock_guard lock(mu_);
  return snap_;
}

std::optional<ServerSnapshot> ServerSnapshotProvider::Snapshot() const {
  std::shared_ptr<const ServerSnapshot> s = current();
  if (!s) return std::nullopt;
  return *s;
}

// Nothing means "no opinion" and leaves the key to the next source, while a flag the server lists
// as "false" is a decision, namely off.
std::optional<featureflag::Decision> ServerSnapshotProvider::Lookup(const Context&, std::string_view key) const {
  std::shared_ptr<const ServerSnapshot> s = current();
  if (!s) return std::nullopt;
  auto it = s->Flags.find(key);
  if (it == s->Flags.end()) return std::nullopt;
  const std::string& v = it->second;
  // The comparison is exact, so "false" is off, but "False" and "no" are on.
  const bool off = v.empty() || v == "0" || v == "off" || v == "false";
  return featureflag::Decision{std::string(key), !off, v, featureflag::Reason::Static, "server_snapshot"};
}

std::shared_ptr<ServerSnapshotProvider> NewServerSnapshotProvider() {
  return std::make_shared<ServerSnapshotProvider>();
}

Result<DaemonFeatureFlags> NewDaemonFeatureFlagServiceFromEnv(std::optional<Logger> logger,
                                                              featureflag::EnvLookupFunc lookupEnv) {
  if (!lookupEnv) lookupEnv = [](std::string_view name) { return LookupEnv(name); };

  auto snapshots = NewServerSnapshotProvider();
  auto env = std::make_shared<const featureflag::EnvProvider>(std::string(kFeatureFlagEnvPrefix), lookupEnv);

  // A value of blanks alone counts as no file.
  const std::string file = TrimSpace(lookupEnv(kFeatureFlagsFileEnv).value_or(""));
  std::shared_ptr<featureflag::StaticProvider> rules;
  std::size_t ruleCount = 0;
  if (!file.empty()) {
    auto loaded = featureflag::LoadRulesFromYAMLFile(file);
    if (!loaded) return Fail(loaded.error());
    ruleCount = loaded->size();
    rules = featureflag::NewStaticProvider();
    rules->LoadRules(std::move(*loaded));
  }

  // The environment overrides the server, and the server the local file.
  std::vector<std::shared_ptr<const featureflag::Provider>> chain{env, snapshots};
  // Appended last, so the file's rules matter only for keys the other two sources leave open.
  if (rules) chain.push_back(rules);
  auto provider = featureflag::NewChainProvider(std::move(chain));
  auto service = logger ? featureflag::NewService(std::move(provider), {featureflag::WithLogger(*logger)})
                        : featureflag::NewService(std::move(provider));

  if (logger) {
    logger->Info("daemon feature flags initialised", {{"file", file},
                                                      {"rules", ruleCount},
                                                      {"env_prefix", kFeatureFlagEnvPrefix},
                                                      {"provider_order", "env,server_snapshot,static"}});
  }
  return DaemonFeatureFlags{std::move(snapshots), std::move(service)};
}

void SetFeatureFlags(std::shared_ptr<const featureflag::Service> service) { runtimeFlags.store(std::move(service)); }

std::shared_ptr<const featureflag::Service> RuntimeFlags() { return runtimeFlags.load(); }

void SetServerSnapshotProvider(std::shared_ptr<ServerSnapshotProvider> provider) {
  activeServerSnapshotProvider.store(std::move(provider));
}

std::shared_ptr<ServerSnapshotProvider> ActiveServerSnapshotProvider() { return activeServerSnapshotProvider.load(); }

bool ApplyFeatureFlagSnapshot(const protocol::DaemonFeatureFlagSnapshot* snapshot) {
  // Loaded once, so the null check and the call concern the same provider even if another thread
  // replaces it in between.
  std::shared_ptr<ServerSnapshotProvider> p = activeServerSnapshotProvider.load();
  if (!p) return false;
  if (snapshot == nullptr) {
    p->Clear();
  } else {
    p->Apply(*snapshot);
  }
  return true;
}

}  // namespace tavix::execenv
