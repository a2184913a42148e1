// What the claim tests share: a runner that stands in for the task runner (each run
// can be held until the test lets it go, and what it returns is scripted), the task
// records the fake server hands out, and the routes the worker reports on.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "daemon/claims/claims.h"

namespace tavix::daemon::claimtest {

// `mu_` guards every field; runs wait on `cv_`.
class FakeRunner : public taskRunner {
 public:
  using Behaviour = std::function<Result<TaskResult>(const Context& ctx, const Task& task)>;

  // Runs of these tasks wait for Release (or their context's end) before returning.
  void Hold(std::set<std::string> ids) {
    std::lock_guard lk(mu_);
    held_ = std::move(ids);
  }
  // Held runs of these tasks wait for Release alone, as an agent that is slow to stop.
  void IgnoreCancel(std::set<std::string> ids) {
    std::lock_guard lk(mu_);
    stubborn_ = std::move(ids);
  }
  void Release(const std::string& id) {
    std::lock_guard lk(mu_);
    released_.insert(id);
    cv_.notify_all();
  }
  // Every run, now and later, goes on: what a test that stops early needs.
  void ReleaseAll() {
    std::lock_guard lk(mu_);
    releaseAll_ = true;
    cv_.notify_all();
  }
  void SetBehaviour(Behaviour b) {
    std::lock_guard lk(mu_);
    behaviour_ = std::move(b);
  }

  Result<TaskResult> run(const Context& ctx, const TaskPtr& task, const std::string& provider, int slot,
                         const Logger&) override {
    Behaviour behaviour;
    {
      std::unique_lock lk(mu_);
      started_.push_back(task->ID);
      slots_[task->ID] = slot;
      providers_[task->ID] = provider;
      ++running_;
      maxRunning_ = std::max(maxRunning_, running_);
      cv_.notify_all();
      behaviour = behaviour_;
    }
    {
      ContextRegistration reg = ctx.OnDone([this] {
        { std::lock_guard g(mu_); }
        cv_.notify_all();
      });
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] {
        return releaseAll_ || !held_.count(task->ID) || released_.count(task->ID) ||
               (ctx.Done() && !stubborn_.count(task->ID));
      });
      lk.unlock();
      reg.Reset();
    }
    Result<TaskResult> out = behaviour ? behaviour(ctx, *task) : completed();
    std::lock_guard lk(mu_);
    --running_;
    cv_.notify_all();
    return out;
  }

  static Result<TaskResult> completed() {
    TaskResult r;
    r.Status = "completed";
    r.Comment = "done";
    return r;
  }

  bool WaitStarted(std::size_t n, Duration timeout = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return started_.size() >= n; });
  }
  std::vector<std::string> Started() const {
    std::lock_guard lk(mu_);
    return started_;
  }
  int SlotOf(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = slots_.find(id);
    return it == slots_.end() ? -1 : it->second;
  }
  std::string ProviderOf(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = providers_.find(id);
    return it == providers_.end() ? "" : it->second;
  }
  int MaxRunning() const {
    std::lock_guard lk(mu_);
    return maxRunning_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_, released_, stubborn_;
  Behaviour behaviour_;
  std::vector<std::string> started_;
  std::map<std::string, int> slots_;
  std::map<std::string, std::string> providers_;
  int running_ = 0;
  int maxRunning_ = 0;
  bool releaseAll_ = false;
};

inline Json taskJSON(const std::string& id, const std::string& runtime = "rt-1") {
  return Json{{"id", id}, {"runtime_id", runtime}, {"workspace_id", "ws-1"}, {"issue_id", "issue-" + id}};
}

inline constexpr std::string_view kClaim = "POST /api/daemon/tasks/claim";
inline constexpr std::string_view kComplete = "POST /api/daemon/tasks/{task}/complete";
inline constexpr std::string_view kFail = "POST /api/daemon/tasks/{task}/fail";
inline constexpr std::string_view kCancel = "POST /api/daemon/tasks/{task}/cancel";
inline constexpr std::string_view kCancelAck = "POST /api/daemon/tasks/{task}/cancel-ack";
inline constexpr std::string_view kUsage = "POST /api/daemon/tasks/{task}/usage";
inline constexpr std::string_view kStatus = "GET /api/daemon/tasks/{task}/status";
inline constexpr std::string_view kProgress = "POST /api/daemon/tasks/{task}/progress";
inline constexpr std::string_view kWaitLocalDir = "POST /api/daemon/tasks/{task}/wait-local-directory";

}  // namespace tavix::daemon::claimtest
