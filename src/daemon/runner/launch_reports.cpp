/*
 * Runs one send beside its caller and lets others block until it has ended; the table finds that
 * wait by task id and does the waiting outside its own lock, so a slow send does not hold up other
 * tasks.
 */
#include "daemon/runner/launch_reports.h"

#include "base/thread_name.h"

namespace tavix::daemon {

LaunchReports::LaunchReports(std::function<void()> send, const Starter& start) {
  auto run = [this, send = std::move(send)] {
    send();
    std::lock_guard lock(mu_);
    done_ = true;
    // Notifying under mu_ keeps a waiter from returning, and the object from being destroyed,
    // while ended_ is in use.
    ended_.notify_all();
  };
  if (start) {
    start("launch reports", std::move(run));
  } else {
    thread_ = std::thread([run = std::move(run)] {
      SetThreadName("launch reports");
      run();
    });
  }
}

LaunchReports::~LaunchReports() { Wait(); }

void LaunchReports::Wait() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] { return done_; });
  // Joining under mu_ cannot deadlock, as the thread released it after setting done_.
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
