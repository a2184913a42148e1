// The daemon's services as a component under test sees them: the short tasks run on
// threads the test owns and joins, the root context is the one the test sets, the
// claim gate's openings are counted, and the control address is the one the test
// names. Safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/owned_threads.h"
#include "daemon/ports/daemon_services.h"

namespace tavix::daemon {

class fakeDaemonServices final : public daemonServices {
 public:
  explicit fakeDaemonServices(OwnedThreads* threads = nullptr) : threads_(threads) {}

  // Where the short tasks start from now on; the test joins them.
  void setThreads(OwnedThreads* threads) {
    std::lock_guard lk(mu_);
    threads_ = threads;
  }
  void setRootContext(Context root) {
    std::lock_guard lk(mu_);
    root_ = std::move(root);
  }
  void setControlEnv(std::map<std::string, std::string> env) {
    std::lock_guard lk(mu_);
    controlEnv_ = std::move(env);
  }
  // Called with each short task's name once it has started, on the starting thread;
  // a test holds up the starter with it.
  void setAfterStart(std::function<void(const std::string&)> hook) {
    std::lock_guard lk(mu_);
    afterStart_ = std::move(hook);
  }
  // How many times the claim gate was opened.
  int flagsApplied() const {
    std::lock_guard lk(mu_);
    return flagsApplied_;
  }

  void goAsync(std::string name, std::function<void()> fn) override {
    OwnedThreads* threads = nullptr;
    std::function<void(const std::string&)> afterStart;
    {
      std::lock_guard lk(mu_);
      threads = threads_;
      afterStart = afterStart_;
    }
    threads->Start(name, std::move(fn));
    if (afterStart) afterStart(name);
  }
  Context rootContext() const override {
    std::lock_guard lk(mu_);
    return root_;
  }
  void featureFlagsApplied() override {
    std::lock_guard lk(mu_);
    ++flagsApplied_;
  }
  std::map<std::string, std::string> controlEnvForAgents() const override {
    std::lock_guard lk(mu_);
    return controlEnv_;
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  OwnedThreads* threads_;
  Context root_ = Context::Background();
  std::map<std::string, std::string> controlEnv_;
  int flagsApplied_ = 0;
  std::function<void(const std::string&)> afterStart_;
};

}  // namespace tavix::daemon
