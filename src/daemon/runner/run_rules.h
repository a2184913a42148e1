// Small rules the run and its worker share: the continuity state after a lost
// resume, whether a task is a code-atlas run, the short id of the logs and the
// failure reason of a failure text. How an outcome reaches the server is the claims'
// (claims/task_outcome.h).
#pragma once

#include <string>
#include <string_view>

#include "daemon/serverlink/task.h"

namespace tavix::daemon {

// The session-continuity state that replaces a prior session that cannot be resumed.
std::string continuityStateAfterResumeLoss(const Task& task);

// Whether the task's context names the code-atlas capability with a run id.
bool codeAtlasContext(const Task& task);

// The first 8 characters of an id, as the task logs show it.
inline std::string shortID(std::string_view id) { return std::string(id.substr(0, 8)); }

// The failure reason code of a failure text.
std::string classifyFailure(std::string_view text);

}  // namespace tavix::daemon
