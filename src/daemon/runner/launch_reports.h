// The reports a run sends between the start report and the agent's work: the progress
// "Launching <provider>" and the session pin. Their answers change nothing the run
// does, so they go out on a thread of their own, in that order, while the brief, the
// prompt and the agent's environment are made and the agent starts; what the server
// sees keeps the order start, progress, pin, then the agent's messages, because every
// later report of the task waits for these first.
//
// Owns one thread (named "launch reports"); Wait joins it and may be called from any
// thread, any number of times (mu_ serialises the join). The destructor waits too.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavix::daemon {

class LaunchReports {
 public:
  explicit LaunchReports(std::function<void()> send);
  ~LaunchReports();
  LaunchReports(const LaunchReports&) = delete;
  LaunchReports& operator=(const LaunchReports&) = delete;

  void Wait();

 private:
  std::mutex mu_;  // guards the join of thread_
  std::thread thread_;
};

// The launch reports of the runs going on, by task id: the drain's posts look theirs
// up. Every method takes mu_.
class LaunchReportsTable {
 public:
  void Put(const std::string& taskID, std::shared_ptr<LaunchReports> r);
  void Drop(const std::string& taskID);
  // Waits for the task's launch reports, if it has any going on.
  void WaitFor(const std::string& taskID);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<LaunchReports>> runs_;
};

}  // namespace tavix::daemon
