// Reading what a detached daemon wrote while it started, to tell the user why it did
// not come up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace tavix::daemon {

// How the child of a background start ended: its exit status, or why waiting for it
// failed.
struct ChildExit {
  std::optional<ExitStatus> status;
  Error waitErr;
};

inline constexpr std::int64_t kLogTailWindow = 64 * 1024;

// The size of the file, 0 when it is missing.
std::int64_t fileSizeOrZero(const std::string& path);

// The non-blank lines written after `offset` (at most the last 64 KiB of them), the
// last `maxLines` of them. A file that cannot be read, or an offset past its end,
// gives none.
std::vector<std::string> readLogTailSince(const std::string& path, std::int64_t offset, std::size_t maxLines);
// Without the debug and info records (" DBG ", " INF "), the last `max` of the rest.
std::vector<std::string> filterDaemonLogNoise(const std::vector<std::string>& lines, std::size_t max);
// The last n lines of the file, blank ones included, joined with line feeds.
Result<std::string> tailLogForUser(const std::string& path, std::size_t n);

// "tavix login", with " --profile <p>" for a named profile.
std::string loginHint(std::string_view profile);

// The one explanatory error for a child that ended during start-up: a rejected token
// first, then an unreachable server, else the exit with an excerpt of both logs.
Error daemonStartupFailureError(const std::string& logPath, std::int64_t logOffset, const std::string& errLogPath,
                                std::int64_t errLogOffset, const ChildExit& exit, std::string_view profile,
                                std::string_view serverURL);

}  // namespace tavix::daemon
