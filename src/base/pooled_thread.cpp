#include "base/pooled_thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sched_slice.h"
#include "base/thread_name.h"

namespace tavix {

namespace detail {
// One function's run. `call` is touched only by the thread that runs it; `done` is
// guarded by `mu`.
struct PooledJob {
  std::unique_ptr<PooledCall> call;
  std::mutex mu;
  std::condition_variable ended;
  bool done = false;
};
}  // namespace detail

namespace {

using detail::PooledJob;

class ThreadPark;
ThreadPark& park();

// The program's threads that run PooledThread functions. mu_ guards every field but
// those of the line of retirements (below), and each worker's `thread`, `next`,
// `parked` and `retired`; a worker waits on its own condition variable while parked.
//
// A worker that retires (the park was full, or nobody came for kParkedFor) takes its
// own handle into the line of retirements as its thread ends: its last function has
// ended, and its owner was told so, so nothing an owner started outlives that owner's
// join. Only when it retires before the thread that made it has stored its handle does
// that thread join it instead.
//
// The line: each retiring worker joins the one that retired before it, then leaves its
// own handle for the next, so retirements end one after another. A thread's end gives
// its stack's pages back with a TLB flush on every processor that runs another of the
// program's threads, and a batch's threads park together and so retire together: ended
// at once, each waited on the others' flushes and on the memory-map lock, at several
// times the processor time of the same ends in turn. The last in the line waits for
// the next retirement to be joined, or for the program's end to be let go.
class ThreadPark {
 public:
  struct Worker {
    std::thread thread;  // empty until its maker stores it
    std::condition_variable wake;
    std::shared_ptr<PooledJob> next;
    bool parked = false;
    bool retired = false;  // its loop has ended
  };

  // Runs `job` on a parked worker, else on a new one.
  void Start(std::shared_ptr<PooledJob> job) {
    std::shared_ptr<Worker> fresh;
    {
      std::unique_lock lk(mu_);
      if (!parked_.empty()) {
        std::shared_ptr<Worker> w = std::move(parked_.back());
        parked_.pop_back();
        w->parked = false;
        w->next = std::move(job);
        // Woken once the lock is released: under it, every other start and end of a
        // thread would wait for the wake-up's system call, and the worker would wake only
        // to wait for the lock. It finds `parked` cleared under the lock whenever it
        // wakes, and this reference keeps it whole should it run the job and retire first.
        lk.unlock();
        w->wake.notify_one();
        return;
      }
      fresh = workers_.emplace_back(std::make_shared<Worker>());
      fresh->next = std::move(job);
    }
    // Made outside the lock: a burst of tasks starts many threads at once, and making
    // one (its stack's mapping, the clone) is the slow step.
    std::thread t;
    try {
      t = std::thread([this, fresh] { serve(fresh); });
    } catch (...) {
      std::lock_guard lk(mu_);
      eraseLocked(fresh.get());
      throw;
    }
    std::unique_lock lk(mu_);
    if (!fresh->retired) {
      fresh->thread = std::move(t);
      return;
    }
    eraseLocked(fresh.get());
    lk.unlock();
    t.join();
  }

  std::size_t Parked() {
    std::lock_guard lk(mu_);
    return parked_.size();
  }

 private:
  void serve(const std::shared_ptr<Worker>& self) {
    Worker& w = *self;
    std::unique_lock lk(mu_);
    while (w.next) {
      std::shared_ptr<PooledJob> job = std::move(w.next);
      lk.unlock();
      run(*job);
      job.reset();
      SetThreadName(kIdleThreadName);
      lk.lock();
      if (parked_.size() >= PooledThread::kMaxParked) break;
      w.parked = true;
      parked_.push_back(self);
      // A hand-over clears `parked` under the lock, whether or not the wait timed out.
      w.wake.wait_for(lk, PooledThread::kParkedFor, [&] { return !w.parked; });
      if (w.parked) {
        parked_.erase(std::find(parked_.begin(), parked_.end(), self));
        w.parked = false;
        break;
      }
    }
    w.retired = true;
    if (!w.thread.joinable()) return;  // the maker joins it
    std::thread ending = std::move(w.thread);
    eraseLocked(&w);
    lk.unlock();
    retireInTurn(std::move(ending));
  }

  void retireInTurn(std::thread self) {
    static const int atEnd = std::atexit([] { park().closeLine(); });
    (void)atEnd;
    std::lock_guard turn(retireMu_);
    if (lastRetired_.joinable()) lastRetired_.join();
    lastRetired_ = std::move(self);
  }

  // As the program ends: the last to retire is let go, so no ended thread is left
  // unjoined, and the line stays closed behind it for any that retire after. The
  // worker whose turn it is waits only for the one before it to end; should that ever
  // hang, the program's end does not wait on it past a second. (Tries on a plain mutex
  // rather than a timed mutex's bounded lock: ThreadSanitizer does not see that lock
  // taken, and would report every program's end as a race.)
  void closeLine() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!retireMu_.try_lock()) {
      if (std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (lastRetired_.joinable()) lastRetired_.detach();
  }

  void eraseLocked(Worker* w) {
    workers_.erase(std::find_if(workers_.begin(), workers_.end(),
                                [&](const std::shared_ptr<Worker>& p) { return p.get() == w; }));
  }

  static void run(PooledJob& job) {
    // A worker parked before the process asked for its slice takes it now.
    ApplyProcessSlice();
    try {
      job.call->Run();
    } catch (...) {
      std::terminate();  // as a std::thread's function that throws
    }
    job.call.reset();  // what the function captured goes before join() returns
    {
      std::lock_guard lk(job.mu);
      job.done = true;
    }
    job.ended.notify_all();
  }

  std::mutex mu_;
  // Shared with each worker's own thread and, while it is woken, with Start.
  std::vector<std::shared_ptr<Worker>> workers_;
  std::vector<std::shared_ptr<Worker>> parked_;  // the last parked is handed the next job
  std::mutex retireMu_;                          // held by the retiring worker whose turn it is
  std::thread lastRetired_;                      // guarded by retireMu_
};

// Never destroyed: a parked worker may still wait on it while the program ends.
ThreadPark& park() {
  static ThreadPark* const p = new ThreadPark;
  return *p;
}

}  // namespace

std::shared_ptr<PooledJob> PooledThread::Launch(std::unique_ptr<detail::PooledCall> call) {
  auto job = std::make_shared<PooledJob>();
  job->call = std::move(call);
  park().Start(job);
  return job;
}

PooledThread& PooledThread::operator=(PooledThread&& other) noexcept {
  if (this != &other) {
    join();
    job_ = std::move(other.job_);
  }
  return *this;
}

void PooledThread::join() noexcept {
  if (!job_) return;
  {
    std::unique_lock lk(job_->mu);
    job_->ended.wait(lk, [&] { return job_->done; });
  }
  job_.reset();
}

std::size_t PooledThread::Parked() { return park().Parked(); }

}  // namespace tavix
