// Named threads that their owner starts and joins; no thread is ever detached.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/pooled_thread.h"

namespace tavix {

// Threads with a name, started on demand and joined by their owner. Finished
// threads are joined when the next one starts, so short tasks do not pile up. Each
// is a PooledThread, so it may begin on a thread of the program's park.
//
// With keepIdle > 0 up to that many threads whose task ended wait, named "idle
// thread", for the next Start instead of ending: a short task then begins on a thread
// that exists already, without the cost of creating one on the caller's path. A
// thread made ahead by Prestart first touches some of its stack and allocator memory,
// so that its first task does not fault those pages in either. The owner's JoinWithin
// and destructor end the waiting ones too.
//
// mu_ guards entries_, idle_ and stopping_; each entry's job, name, state and thread
// handle are guarded by mu_ as well, and its thread waits on the entry's own condition
// variable while idle. Start makes a new thread outside mu_ and stores its handle
// after: an entry is reaped only once both its task has ended and its handle is in.
class OwnedThreads {
 public:
  explicit OwnedThreads(std::size_t keepIdle = 0) : keepIdle_(keepIdle) {}
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;
  ~OwnedThreads();  // ends the idle threads and joins every thread

  void Start(std::string name, std::function<void()> fn);
  // Starts threads that go straight to waiting, until `n` wait (never more than
  // keepIdle), so the first tasks need not create theirs.
  void Prestart(std::size_t n);
  // Waits up to `bound` for every task to finish, ends the idle threads and joins the
  // finished ones; returns the names of those still running (they stay owned).
  std::vector<std::string> JoinWithin(Duration bound);
  // The threads running a task now (idle ones not counted).
  std::size_t Running() const;

 private:
  enum class State { Running, Idle, Finished };
  struct Entry {
    std::string name;
    std::function<void()> job;  // the next task of an idle thread
    PooledThread thread;
    State state = State::Running;
    std::condition_variable wake;
  };
  void Serve(const std::shared_ptr<Entry>& entry, std::function<void()> fn);
  void ReapLocked(std::vector<PooledThread>& out);
  void EndIdleLocked();

  const std::size_t keepIdle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // a task ended
  std::vector<std::shared_ptr<Entry>> entries_;
  std::vector<std::shared_ptr<Entry>> idle_;  // the idle entries, last idled last
  bool stopping_ = false;  // set by JoinWithin and the destructor: no thread idles any more
};

}  // namespace tavix
