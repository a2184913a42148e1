// The reports a run sends around its start report: the progress "Launching <provider>"
// and the session pin once the start is answered (after starting the code wiki's upload
// on a thread of its own), and meanwhile what the run hands over to be made beside its
// round trip (the brief, the prompt, the agent's variables).
// Their answers change nothing the run does, so they go out on a thread of their own
// while the run's worker waits for the start answer and then starts the agent; what the
// server sees keeps the order start, progress, pin, then the agent's messages, because
// every later report of the task waits for these first.
//
// The send runs as a short task of the given starter (a thread its owner names and
// joins), or on a thread of its own named "launch reports" when there is none. Wait
// returns once the send has ended and may be called from any thread, any number of
// times (mu_ guards done_ and the join). The destructor waits too.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavix::daemon {

class LaunchReports {
 public:
  using Starter = std::function<void(std::string name, std::function<void()> fn)>;
  explicit LaunchReports(std::function<void()> send, const Starter& start = {});
  ~LaunchReports();
  LaunchReports(const LaunchReports&) = delete;
  LaunchReports& operator=(const LaunchReports&) = delete;

  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;  // only without a starter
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
