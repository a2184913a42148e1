#include "base/owned_threads.h"

#include <algorithm>
#include <chrono>

#include "base/thread_name.h"

namespace tavix {

// ---------------------------------------------------------------------------
// OwnedThreads

OwnedThreads::~OwnedThreads() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lk(mu_);
    entries.swap(entries_);
  }
  for (auto& e : entries) {
    if (e->thread.joinable()) e->thread.join();
  }
}

void OwnedThreads::ReapLocked(std::vector<std::thread>& out) {
  auto it = std::remove_if(entries_.begin(), entries_.end(), [&](const std::shared_ptr<Entry>& e) {
    if (!e->finished) return false;
    out.push_back(std::move(e->thread));
    return true;
  });
  entries_.erase(it, entries_.end());
}

void OwnedThreads::Start(std::string name, std::function<void()> fn) {
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(mu_);
    ReapLocked(finished);
    entries_.push_back(entry);
    // Started under the lock, so the thread's end (which takes it) is recorded only
    // after the thread handle is in place.
    entry->thread = std::thread([this, entry, fn = std::move(fn)] {
      SetThreadName(entry->name);
      fn();
      std::lock_guard g(mu_);
      entry->finished = true;
      cv_.notify_all();
    });
  }
  for (auto& t : finished) t.join();
}

std::vector<std::string> OwnedThreads::JoinWithin(Duration bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::vector<std::thread> finished;
  std::vector<std::string> late;
  {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, until, [&] {
      return std::all_of(entries_.begin(), entries_.end(), [](const auto& e) { return e->finished; });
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
      std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e->finished; }));
}

}  // namespace tavix
