#include "base/owned_threads.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/thread_name.h"

namespace tavix {

namespace {

// What a thread made ahead touches before it first waits: a stretch of its stack and
// of its allocator's memory (its first allocation also gives it its arena). The first
// task it runs then finds both in place, where otherwise each page it reaches for the
// first time costs a page fault on that task's path (tens of microseconds each on a
// virtual machine). The freed blocks stay with the arena, being less than it trims.
constexpr std::size_t kWarmStackBytes = 128 * 1024;
constexpr std::size_t kWarmHeapBlock = 4096;
constexpr std::size_t kWarmHeapBlocks = 16;

[[gnu::noinline]] void warmStack() {
  char frame[kWarmStackBytes];
  for (std::size_t i = 0; i < kWarmStackBytes; i += 4096) frame[i] = 0;
  frame[kWarmStackBytes - 1] = 0;
  // The stores must happen although nothing reads them.
  asm volatile("" : : "r"(frame) : "memory");
}

void warmHeap() {
  std::vector<std::unique_ptr<char[]>> blocks(kWarmHeapBlocks);
  // Zeroed, so every page is written.
  for (auto& b : blocks) b = std::make_unique<char[]>(kWarmHeapBlock);
}
}  // namespace

// ---------------------------------------------------------------------------
// OwnedThreads

OwnedThreads::~OwnedThreads() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    EndIdleLocked();
    entries.swap(entries_);
  }
  for (auto& e : entries) {
    if (e->thread.joinable()) e->thread.join();
  }
}

void OwnedThreads::ReapLocked(std::vector<PooledThread>& out) {
  auto it = std::remove_if(entries_.begin(), entries_.end(), [&](const std::shared_ptr<Entry>& e) {
    // A thread whose Start has not stored its handle yet is reaped by a later call.
    if (e->state != State::Finished || !e->thread.joinable()) return false;
    out.push_back(std::move(e->thread));
    return true;
  });
  entries_.erase(it, entries_.end());
}

void OwnedThreads::EndIdleLocked() {
  for (auto& e : idle_) e->wake.notify_one();
  idle_.clear();
}

// A thread's life: its task, then, while idling is wanted, waits for the next one. A
// prestarted thread (no task) is on idle_ already and begins with the wait.
void OwnedThreads::Serve(const std::shared_ptr<Entry>& entry, std::function<void()> fn) {
  bool queued = !fn;
  if (queued) {
    warmStack();
    warmHeap();
  }
  std::unique_lock lk(mu_);
  while (true) {
    if (!queued) {
      const std::string name = entry->name;
      lk.unlock();
      SetThreadName(name);
      fn();
      fn = nullptr;  // what the task held goes before the thread waits
      lk.lock();
      if (stopping_ || idle_.size() >= keepIdle_) break;
      entry->state = State::Idle;
      idle_.push_back(entry);
      cv_.notify_all();
    }
    queued = false;
    lk.unlock();
    SetThreadName(kIdleThreadName);
    lk.lock();
    entry->wake.wait(lk, [&] { return entry->job || stopping_; });
    if (!entry->job) break;  // ended while idle (EndIdleLocked took it off idle_)
    fn = std::move(entry->job);
    entry->job = nullptr;
    entry->state = State::Running;
  }
  entry->state = State::Finished;
  cv_.notify_all();
}

void OwnedThreads::Start(std::string name, std::function<void()> fn) {
  std::vector<PooledThread> finished;
  std::shared_ptr<Entry> woken, fresh;
  {
    std::lock_guard lk(mu_);
    ReapLocked(finished);
    if (!idle_.empty() && !stopping_) {
      woken = std::move(idle_.back());
      idle_.pop_back();
      woken->name = std::move(name);
      woken->job = std::move(fn);
      woken->state = State::Running;  // counted as running from here, not from its wake-up
    } else {
      fresh = std::make_shared<Entry>();
      fresh->name = std::move(name);
      entries_.push_back(fresh);
    }
  }
  // Both outside the lock: an idle thread woken under it would only wait for it, and
  // making a thread can wait on the C library's stack lock, which would hold up every
  // other Start and every task's end behind it. The woken thread finds its job under
  // the lock, whenever it wakes.
  if (woken) woken->wake.notify_one();
  if (fresh) {
    PooledThread t;
    try {
      t = PooledThread(
          [this, fresh, fn = std::move(fn)]() mutable { Serve(fresh, std::move(fn)); });
    } catch (...) {
      std::lock_guard lk(mu_);
      entries_.erase(std::find(entries_.begin(), entries_.end(), fresh));
      throw;
    }
    std::lock_guard lk(mu_);
    fresh->thread = std::move(t);
    cv_.notify_all();  // JoinWithin may wait for this handle
  }
  for (auto& t : finished) t.join();
}

void OwnedThreads::Prestart(std::size_t n) {
  std::lock_guard lk(mu_);
  n = std::min(n, keepIdle_);
  for (std::size_t waiting = idle_.size(); waiting < n && !stopping_; ++waiting) {
    auto entry = std::make_shared<Entry>();
    entry->name = std::string(kIdleThreadName);
    entry->state = State::Idle;
    entries_.push_back(entry);
    idle_.push_back(entry);
    entry->thread = PooledThread([this, entry] { Serve(entry, nullptr); });
  }
}

std::vector<std::string> OwnedThreads::JoinWithin(Duration bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::vector<PooledThread> finished;
  std::vector<std::string> late;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    EndIdleLocked();
    cv_.wait_until(lk, until, [&] {
      return std::all_of(entries_.begin(), entries_.end(), [](const auto& e) {
        return e->state == State::Finished && e->thread.joinable();
      });
    });
    ReapLocked(finished);
    for (const auto& e : entries_) late.push_back(e->name);
  }
  for (auto& t : finished) t.join();
  return late;
}

std::size_t OwnedThreads::Running() const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->state == State::Running; }));
}

}  // namespace tavix
