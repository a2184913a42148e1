#include "daemon/state/daemon_defaults.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>

namespace tavix::daemon {

Duration PreflightRetryDelay(int attempt) {
  constexpr std::chrono::seconds kCap{60};
  // Beyond 5 doublings the delay is past the cap anyway; this also keeps the shift
  // from overflowing for very large attempts.
  if (attempt < 0 || attempt > 5) return kCap;
  std::chrono::seconds d{std::int64_t{2} << attempt};
  if (d <= std::chrono::seconds::zero() || d > kCap) return kCap;
  return d;
}

bool ProfilePathExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

void AgentVersions::Set(std::string_view provider, std::string version) {
  std::unique_lock lk(mu_);
  versions_.insert_or_assign(std::string(provider), std::move(version));
}

std::string AgentVersions::Get(std::string_view provider) const {
  std::shared_lock lk(mu_);
  auto it = versions_.find(provider);
  return it == versions_.end() ? std::string() : it->second;
}

}  // namespace tavix::daemon
