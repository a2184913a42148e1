// Stand-ins for the outside world of a daemon update: the update step, the manifest
// source and the running executable.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "daemon/jobs/self_update.h"
#include "support/captured_log.h"
#include "support/fake_daemon_api.h"

namespace tavix::daemon {

// In place of the official manifest, so that no test reaches beyond this machine.
inline constexpr const char* kNoManifest = "http://127.0.0.1:1/manifest.json";

inline constexpr std::string_view kUpdateResult = "POST /api/daemon/runtimes/{runtime}/update/{request}/result";

// The update step in place of the real one: records the versions it was asked for,
// answers as scripted and, when held, waits until the test lets it go.
class FakeUpdateStep {
 public:
  explicit FakeUpdateStep(selfupdate::UpdateOutput answer = {"installed", {}}) : answer_(std::move(answer)) {}

  SelfUpdater::updateStepFunc Func() {
    return [this](const std::string& target) {
      std::unique_lock lk(mu_);
      targets_.push_back(target);
      cv_.notify_all();
      cv_.wait(lk, [&] { return !held_; });
      return answer_;
    };
  }
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool WaitCalled(std::size_t n, Duration timeout = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return targets_.size() >= n; });
  }
  std::vector<std::string> Targets() const {
    std::lock_guard lk(mu_);
    return targets_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  selfupdate::UpdateOutput answer_;
  std::vector<std::string> targets_;
  bool held_ = false;
};

// A manifest source that answers with one version (or an error) and counts fetches.
struct FakeManifest {
  std::string version = "1.3.0";
  Error err;
  std::atomic<int> fetches{0};
};

// The operations of a plain (not Homebrew) install whose executable is `exe`, with
// the manifest from `manifest`.
inline SelfUpdater::selfUpdateOps fakeOps(const Env& env, std::string exe, FakeManifest& manifest) {
  selfupdate::UpdateDeps deps = selfupdate::UpdateDepsFor(env);
  deps.runningExecutable = [exe] { return Result<std::string>(exe); };
  deps.officialManifestURL = kNoManifest;
  SelfUpdater::selfUpdateOps ops = SelfUpdater::defaultSelfUpdateOps(deps);
  ops.isBrewInstall = [] { return false; };
  ops.fetchLatestManifest = [&manifest](const std::string&, const std::string&) -> Result<selfupdate::UpdateManifest> {
    manifest.fetches.fetch_add(1);
    if (manifest.err) return Fail(manifest.err);
    selfupdate::UpdateManifest m;
    m.Version = manifest.version;
    return m;
  };
  return ops;
}

inline bool hasLine(const testsupport::CapturedLog& log, std::string_view text) {
  for (const auto& l : log.Lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The JSON bodies of the calls, in order.
inline std::vector<Json> bodies(const std::vector<testsupport::DaemonCall>& calls) {
  std::vector<Json> out;
  for (const auto& c : calls) out.push_back(c.Body());
  return out;
}

}  // namespace tavix::daemon
