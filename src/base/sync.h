// Coordination of work between threads: a wait group, single-flight execution per
// key and a map guarded by its own lock. Every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/duration.h"

namespace tavix {

// Counts work in flight; Wait returns once the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  // True when the count reached zero before the context ended.
  bool Wait(const Context& ctx);
  bool WaitFor(Duration d);

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int count_ = 0;
};

// One execution per key at a time; callers arriving meanwhile share its result.
template <class T>
class SingleFlight {
 public:
  T Do(const std::string& key, const std::function<T()>& fn) {
    std::shared_ptr<Call> call;
    bool leader = false;
    {
      std::lock_guard lk(mu_);
      auto it = calls_.find(key);
      if (it == calls_.end()) {
        call = std::make_shared<Call>();
        calls_.emplace(key, call);
        leader = true;
      } else {
        call = it->second;
      }
    }
    if (leader) {
      T value = fn();
      std::lock_guard lk(mu_);
      call->value = value;
      call->done = true;
      calls_.erase(key);
      cv_.notify_all();
      return value;
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return call->done; });
    return call->value;
  }

 private:
  struct Call {
    bool done = false;
    T value{};
  };
  std::mutex mu_;  // guards calls_ and every Call
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

// A map that several threads read and write, each call under the map's own lock.
template <class V>
class ConcurrentMap {
 public:
  void Store(const std::string& key, V value) {
    std::lock_guard lk(mu_);
    items_[key] = std::move(value);
  }
  std::optional<V> Load(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void Delete(const std::string& key) {
    std::lock_guard lk(mu_);
    items_.erase(key);
  }

 private:
  mutable std::mutex mu_;  // guards items_
  std::map<std::string, V> items_;
};

}  // namespace tavix
