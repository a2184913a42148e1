#include "daemon/daemon_entry.h"

#include "daemon/daemon.h"
#include "daemon/execenv/feature_flags.h"

namespace tavix::daemon {

Result<std::function<void()>> configureDaemonFeatureFlags(const Logger& log, const Env& env) {
  auto flags = execenv::NewDaemonFeatureFlagServiceFromEnv(
      log, [env](std::string_view name) { return env.Lookup(name); });
  if (!flags) return Fail(flags.error());
  execenv::SetServerSnapshotProvider(std::move(flags->snapshotProvider));
  execenv::SetFeatureFlags(std::move(flags->service));
  return std::function<void()>([] {
    execenv::SetFeatureFlags(nullptr);
    execenv::SetServerSnapshotProvider(nullptr);
  });
}

Result<std::string> RunDaemon(const Context& ctx, const Config& cfg, Logger& log) {
  std::unique_ptr<Daemon> d = New(log, cfg);
  // An orderly stop ends Run with the cancellation; the restart request, when there
  // was one, is read only after it.
  if (Error err = d->Run(ctx); err && !Is(err, ErrCanceled)) return Fail(err);
  return d->RestartBinary();
}

}  // namespace tavix::daemon
