// Small pieces of the daemon object that several loops share: the back-off of the
// start-up check against the server, the test for a runtime-profile executable and
// the cache of detected agent program versions.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/duration.h"

namespace tavix::daemon {

// The wait before retry `attempt` (from 0): 2 s doubled per attempt, capped at 60 s
// (2, 4, 8, 16, 32, then 60 s for every later attempt).
Duration PreflightRetryDelay(int attempt);

// True when `path` (links followed) exists, is not a directory and has an execute bit.
bool ProfilePathExecutable(const std::string& path);

// Detected version text of each agent program. Thread-safe.
class AgentVersions {
 public:
  void Set(std::string_view provider, std::string version);
  // "" when none was recorded.
  std::string Get(std::string_view provider) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> versions_;
};

}  // namespace tavix::daemon
