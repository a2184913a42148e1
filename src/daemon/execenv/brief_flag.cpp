/*
 * Resolves the slim-brief choice: a pinned value wins without a flag lookup, and otherwise the
 * service is asked afresh with false as the default.
 */
#include "daemon/execenv/brief_flag.h"

#include "base/context.h"
#include "daemon/execenv/feature_flags.h"
#include "featureflag/service.h"

namespace tavix::execenv {

bool useSlimBrief() {
  // The local shared_ptr keeps the service alive during the call, which receives a raw pointer.
  std::shared_ptr<const featureflag::Service> service = RuntimeFlags();
  return featureflag::IsEnabled(service.get(), Context::Background(), featureflag::kRuntimeBriefSlim, false);
}

bool CaptureRuntimeBriefSlim() { return useSlimBrief(); }

bool runtimeBriefSlimForTask(std::optional<bool> pinned) { return pinned ? *pinned : useSlimBrief(); }

}  // namespace tavix::execenv
