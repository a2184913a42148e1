// The human-readable name of a run's agent thread, for backends that can title it.
#pragma once

#include <string>
#include <string_view>

#include "daemon/serverlink/task.h"

namespace tavix::daemon {

// The first non-empty of the server's thread name, the autopilot title, the
// quick-create input, the chat message and the trigger comment, normalised to at
// most 120 code points; empty when all are empty.
std::string deriveTaskThreadName(const Task& task);

// White space runs become single spaces, the ends are trimmed; longer than maxRunes
// (when positive) it is cut, with "..." in the last three places when maxRunes > 3.
std::string normalizeThreadName(std::string_view text, int maxRunes);

}  // namespace tavix::daemon
