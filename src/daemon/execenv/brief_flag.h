// The slim/full choice of the runtime brief: the feature flag "runtime_brief_slim"
// (default off), read through the daemon's feature-flag service (SetFeatureFlags in
// feature_flags.h) and pinned once per task so a flag change mid-run changes neither
// the brief nor the reply instructions of that task's prompt.
#pragma once

#include <optional>

namespace tavix::execenv {

// The flag's value now; off without a service or when the service does not know it.
bool useSlimBrief();
// The value to pin on a task that has none yet; each call reads the flag anew.
bool CaptureRuntimeBriefSlim();
// The pinned value when there is one, else the flag's value now.
bool runtimeBriefSlimForTask(std::optional<bool> pinned);

}  // namespace tavix::execenv
