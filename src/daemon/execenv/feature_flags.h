// The daemon's feature flags: one service built at start over the environment, the
// server's snapshot (refreshed from every heartbeat acknowledgement) and the optional
// local rules file, kept in process-wide pointers for the task workers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "featureflag/env_provider.h"
#include "featureflag/service.h"
#include "protocol/daemon_feature_flags.h"

namespace tavix::execenv {

inline constexpr std::string_view kFeatureFlagEnvPrefix = "FF_";
inline constexpr std::string_view kFeatureFlagsFileEnv = "TAVIX_FEATURE_FLAGS_FILE";

// One immutable snapshot of the server's flags.
struct ServerSnapshot {
  std::uint64_t Version = 0;
  std::map<std::string, std::string, std::less<>> Flags;

  friend bool operator==(const ServerSnapshot&, const ServerSnapshot&) = default;
};

// Swapped whole, so evaluations in the task workers never share a map with the
// heartbeat loop that applies new snapshots. The pointer is copied under a short lock:
// the standard library's atomic shared pointer releases its internal lock after a
// load with relaxed order, which leaves that load racing with the next store.
class ServerSnapshotProvider : public featureflag::Provider {
 public:
  // Stores a copy of the snapshot; the version is recorded, not compared, so an older
  // version replaces a newer one.
  void Apply(const protocol::DaemonFeatureFlagSnapshot& snapshot);
  // Forgets the server's flags until the next Apply.
  void Clear();
  // A copy of the current snapshot, or nothing when the server sent none.
  std::optional<ServerSnapshot> Snapshot() const;

  // Off exactly for "", "0", "off" and "false" (as written); the variant is the text.
  std::optional<featureflag::Decision> Lookup(const Context& ctx, std::string_view key) const override;
  std::string Name() const override { return "server_snapshot"; }

 private:
  std::shared_ptr<const ServerSnapshot> current() const;

  mutable std::mutex mu_;  // guards snap_
  std::shared_ptr<const ServerSnapshot> snap_;
};

std::shared_ptr<ServerSnapshotProvider> NewServerSnapshotProvider();

struct DaemonFeatureFlags {
  std::shared_ptr<ServerSnapshotProvider> snapshotProvider;
  std::shared_ptr<const featureflag::Service> service;
};

// Builds the chain environment ("FF_" variables), server snapshot, rules file (when
// TAVIX_FEATURE_FLAGS_FILE names one). An unreadable or malformed file is returned
// as the error and no service is built. `lookupEnv` reads the environment, the
// process's when empty.
Result<DaemonFeatureFlags> NewDaemonFeatureFlagServiceFromEnv(std::optional<Logger> logger,
                                                              featureflag::EnvLookupFunc lookupEnv = {});

// The daemon's service and snapshot provider; empty outside the daemon's run.
void SetFeatureFlags(std::shared_ptr<const featureflag::Service> service);
std::shared_ptr<const featureflag::Service> RuntimeFlags();
void SetServerSnapshotProvider(std::shared_ptr<ServerSnapshotProvider> provider);
std::shared_ptr<ServerSnapshotProvider> ActiveServerSnapshotProvider();

// Applies the acknowledgement's "feature_flags" to the active provider: a snapshot
// replaces the server's flags, none clears them. Without an active provider nothing
// happens and the answer is false.
bool ApplyFeatureFlagSnapshot(const protocol::DaemonFeatureFlagSnapshot* snapshot);

}  // namespace tavix::execenv
