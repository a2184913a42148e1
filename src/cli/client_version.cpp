/*
 * Keeps one version text for the whole process, asked from the installed source on first use and
 * guarded by a mutex.
 */
#include "cli/client_version.h"

#include <mutex>

namespace tavix::cli {
namespace {

struct VersionState {
  std::mutex mu;
  std::function<std::string()> source;
  bool resolved = false;
  std::string value = "dev";
};

VersionState& state() {
  static VersionState s;
  return s;
}

}  // namespace

std::string ClientVersion() {
  VersionState& s = state();
  std::lock_guard lock(s.mu);
  if (!s.resolved && s.source) {
    // Runs with the mutex held, so the source must not call back into ClientVersion.
    s.value = s.source();
    s.resolved = true;
  }
  return s.value;
}

void SetClientVersionSource(std::function<std::string()> source) {
  VersionState& s = state();
  std::lock_guard lock(s.mu);
  s.source = std::move(source);
  s.resolved = false;
}

}  // namespace tavix::cli
