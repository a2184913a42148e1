/*
 * Keeps one held flag per real path, so a holder has no mutex locked while it works. Acquire takes
 * a free entry at once; otherwise it reports the holder, sleeps until a release or the end of the
 * context, and then tests the flag again. The returned closure shares ownership of the entry.
 */
#include "daemon/execenv/local_dir_lock.h"

#include <atomic>

namespace tavix::execenv {

std::shared_ptr<LocalPathLocker::pathLockEntry> LocalPathLocker::entry(const std::string& realPath) {
  std::lock_guard lk(mu_);
  auto& e = locks_[realPath];
  if (!e) e = std::make_shared<pathLockEntry>();
  return e;
}

std::string LocalPathLocker::Holder(const std::string& realPath) {
  std::shared_ptr<pathLockEntry> e;
  {
    std::lock_guard lk(mu_);
    auto it = locks_.find(realPath);
    if (it == locks_.end()) return "";
    e = it->second;
  }
  std::lock_guard lk(e->mu);
  return e->holderID;
}

Result<ReleaseFunc> LocalPathLocker::Acquire(const Context& ctx, const std::string& realPath,
                                             const std::string& taskID,
                                             const std::function<void(const std::string&)>& onWait) {
  if (realPath.empty()) return Fail(NewError("local_directory: realpath required for lock"));
  if (taskID.empty()) return Fail(NewError("local_directory: taskID required for lock"));
  std::shared_ptr<pathLockEntry> e = entry(realPath);

  auto release = [e, done = std::make_shared<std::atomic<bool>>(false)] {
    // A repeated call must do nothing, since by then the lock may belong to the next task.
    if (done->exchange(true)) return;
    {
      std::lock_guard lk(e->mu);
      e->held = false;
      e->holderID.clear();
    }
    e->cv.notify_all();
  };

  std::string holder;
  {
    std::lock_guard lk(e->mu);
    if (!e->held) {
      e->held = true;
      e->holderID = taskID;
      return ReleaseFunc(release);
    }
    holder = e->holderID;
  }
  // Told outside the entry's lock: the caller reports the wait to the server.
  if (onWait) onWait(holder);

  // Registered before the entry's mutex is taken: on an ended context the callback
  // runs at once, on this thread.
  auto wake = ctx.OnDone([e] {
    { std::lock_guard lk(e->mu); }
    // Having passed through the mutex first, this cannot fall between the waiter's test and its
    // sleep, where the wakeup would be lost.
    e->cv.notify_all();
  });
  std::unique_lock lk(e->mu);
  e->cv.wait(lk, [&] { return !e->held || ctx.Done(); });
  // Still held means the context ended; a free lock is taken even if it ended too.
  if (e->held) return Fail(ctx.Err());
  e->held = true;
  e->holderID = taskID;
  return ReleaseFunc(release);
}

}  // namespace tavix::execenv
