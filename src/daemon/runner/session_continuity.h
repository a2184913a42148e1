// The continuity of a task's agent session: whether a run resumes the session of an
// earlier task, rebuilds the conversation from the snapshot the server attached, starts
// afresh, or must not run at all. The state is one of kContinuityNew,
// kContinuityResumed, kContinuityReconstructed and kContinuityBlocked; it travels with
// the session pin, the execution options, the runtime brief and the final report.
// Everything here is a pure function of the claimed task.
#pragma once

#include <string>
#include <string_view>

#include "daemon/runner/run_rules.h"  // continuityStateAfterResumeLoss
#include "daemon/serverlink/task.h"

namespace tavix::daemon {

inline constexpr std::string_view kContinuityNew = "new";
inline constexpr std::string_view kContinuityResumed = "resumed";
inline constexpr std::string_view kContinuityReconstructed = "reconstructed";
inline constexpr std::string_view kContinuityBlocked = "blocked";

// The issue snapshot can stand in for a lost issue session: neither a channel nor a
// chat task, and the snapshot belongs to exactly this workspace, issue and task.
bool issueContextSupportsReconstruction(const Task& task);

// The channel snapshot can stand in for a lost channel session: it is the version 1
// snapshot of this very channel message (ids compared after trimming) with a context
// revision, and its repository decision, if any, is not a refusal.
bool channelContextSupportsReconstruction(const Task& task);

// The state at the start of a run.
std::string initialSessionContinuityState(const Task& task);

}  // namespace tavix::daemon
