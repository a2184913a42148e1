// Named threads that their owner starts and joins; no thread is ever detached.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"

namespace tavix {

// Threads with a name, started on demand and joined by their owner. Finished
// threads are joined when the next one starts, so short tasks do not pile up.
class OwnedThreads {
 public:
  OwnedThreads() = default;
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;
  ~OwnedThreads();  // joins every thread

  void Start(std::string name, std::function<void()> fn);
  // Waits up to `bound` for every thread to finish and joins the finished ones;
  // returns the names of those still running (they stay owned).
  std::vector<std::string> JoinWithin(Duration bound);
  std::size_t Running() const;

 private:
  struct Entry {
    std::string name;
    std::thread thread;
    bool finished = false;
  };
  void ReapLocked(std::vector<std::thread>& out);

  mutable std::mutex mu_;  // guards entries_
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace tavix
