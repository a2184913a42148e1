#include "daemon/daemon.h"

namespace tavix::daemon {

// Until the bundle cache is wired in, a task that references bundles cannot run:
// starting its agent without the skills it was given would do the wrong work.
Error Daemon::ensureTaskSkillBundles(const Context&, Task& task) {
  if (!task.Agent || task.Agent->SkillRefs.empty()) return {};
  return NewError("resolve skill bundles: skill bundles are not available in this build");
}

}  // namespace tavix::daemon
