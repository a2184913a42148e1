#include "daemon/daemon_entry.h"

#include "daemon/daemon.h"

namespace tavix::daemon {

Result<std::string> RunDaemon(const Context& ctx, const Config& cfg, Logger& log) {
  std::unique_ptr<Daemon> d = New(log, cfg);
  // An orderly stop ends Run with the cancellation; the restart request, when there
  // was one, is read only after it.
  if (Error err = d->Run(ctx); err && !Is(err, ErrCanceled)) return Fail(err);
  return d->RestartBinary();
}

}  // namespace tavix::daemon
