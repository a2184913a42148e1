// The daemon-wide lock that lets only one task at a time work in one local directory.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tavix::execenv {

// Releases a path lock; any number of calls, only the first has an effect.
using ReleaseFunc = std::function<void()>;

// One per daemon, shared by every task. `mu_` guards `locks_` and is held only to find
// or create an entry, never while waiting. Each entry's own mutex guards its `held`
// flag and holder id; waiters sleep on the entry's condition variable, which a release
// and the end of a waiter's context both wake. Entries are kept for the life of the
// daemon, one per real path ever locked.
class LocalPathLocker {
 public:
  // Takes the lock of `realPath` for `taskID`, waiting while another task holds it.
  // Before it waits, `onWait` (when given) learns the holder's task id, once. When ctx
  // ends first the wait is given up with ctx's error and nothing stays locked.
  Result<ReleaseFunc> Acquire(const Context& ctx, const std::string& realPath, const std::string& taskID,
                              const std::function<void(const std::string& holderID)>& onWait = {});

  // The task that holds the lock of `realPath`, or "" when it is free or was never
  // locked.
  std::string Holder(const std::string& realPath);

 private:
  struct pathLockEntry {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    std::string holderID;
  };

  std::shared_ptr<pathLockEntry> entry(const std::string& realPath);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<pathLockEntry>> locks_;
};

}  // namespace tavix::execenv
