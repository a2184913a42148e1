#include "daemon/runner/launch_reports.h"

#include "base/thread_name.h"

namespace tavix::daemon {

LaunchReports::LaunchReports(std::function<void()> send)
    : thread_([send = std::move(send)] {
        SetThreadName("launch reports");
        send();
      }) {}

LaunchReports::~LaunchReports() { Wait(); }

void LaunchReports::Wait() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) thread_.join();
}

void LaunchReportsTable::Put(const std::string& taskID, std::shared_ptr<LaunchReports> r) {
  std::lock_guard lock(mu_);
  runs_[taskID] = std::move(r);
}

void LaunchReportsTable::Drop(const std::string& taskID) {
  std::shared_ptr<LaunchReports> gone;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(taskID);
    if (it == runs_.end()) return;
    gone = std::move(it->second);
    runs_.erase(it);
  }
  gone->Wait();
}

void LaunchReportsTable::WaitFor(const std::string& taskID) {
  std::shared_ptr<LaunchReports> r;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(taskID);
    if (it == runs_.end()) return;
    r = it->second;
  }
  r->Wait();
}

}  // namespace tavix::daemon
