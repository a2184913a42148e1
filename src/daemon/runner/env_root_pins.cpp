/*
 * Counts the tasks that use each path and lets a deletion claim a path only while its count is
 * absent. Marks and claims on one kind of path share a mutex, so one of them always sees the
 * other: a claim on a marked path is refused at once, while a mark on a claimed path blocks until
 * the claim is released. Environment roots and Codex stores follow the same scheme with separate
 * state.
 */
#include "daemon/runner/env_root_pins.h"

namespace tavix::daemon {
namespace {

// Garbage collection's claim on a path nobody holds; the release function ends it
// and wakes the marks that wait for it.
EnvRootPins::Reservation reserveForDeletion(std::mutex& mu, std::condition_variable& cond,
                                            const std::map<std::string, int>& active,
                                            std::map<std::string, bool>& deleting, const std::string& path) {
  std::lock_guard lock(mu);
  if (active.count(path) || deleting.count(path)) return {{}, false};
  deleting[path] = true;
  // The release holds references to the pins' members, so the pins must outlive the reservation.
  // It takes the mutex itself and must not be called with it held.
  return {[&mu, &cond, &deleting, path] {
            std::lock_guard relock(mu);
            deleting.erase(path);
            cond.notify_all();
          },
          true};
}

}  // namespace

void EnvRootPins::markActiveEnvRoot(const std::string& root) {
  if (root.empty()) return;
  std::unique_lock lock(envRootsMu_);
  envRootsCond_.wait(lock, [&] {
    auto it = deletingEnvRoots_.find(root);
    return it == deletingEnvRoots_.end() || !it->second;
  });
  // Still under the lock the wait returned with, so no reservation can slip in between the check
  // and the pin.
  ++envRoots_[root];
}

void EnvRootPins::unmarkActiveEnvRoot(const std::string& root) {
  if (root.empty()) return;
  {
    std::lock_guard lock(envRootsMu_);
    auto it = envRoots_.find(root);
    // Two marks need two unmarks: 2 becomes 1 and stays, 1 becomes 0 and is erased. The erase
    // matters because a reservation tests for the key, not the count.
    if (it != envRoots_.end() && --it->second <= 0) envRoots_.erase(it);
  }
  envRootsCond_.notify_all();
}

bool EnvRootPins::isActiveEnvRoot(const std::string& root) {
  std::lock_guard lock(envRootsMu_);
  auto it = envRoots_.find(root);
  return it != envRoots_.end() && it->second > 0;
}

EnvRootPins::Reservation EnvRootPins::reserveEnvRootForGC(const std::string& root) {
  if (root.empty()) return {{}, false};
  return reserveForDeletion(envRootsMu_, envRootsCond_, envRoots_, deletingEnvRoots_, root);
}

void EnvRootPins::markActiveCodexStore(const std::string& store) {
  if (store.empty()) return;
  std::unique_lock lock(codexStoresMu_);
  codexStoresCond_.wait(lock, [&] { return !deletingCodexStores_.count(store); });
  ++codexStores_[store];
}

void EnvRootPins::unmarkActiveCodexStore(const std::string& store) {
  if (store.empty()) return;
  std::lock_guard lock(codexStoresMu_);
  auto it = codexStores_.find(store);
  if (it != codexStores_.end() && it->second > 1) {
    --it->second;
  } else if (it != codexStores_.end()) {
    codexStores_.erase(it);
  }
}

EnvRootPins::Reservation EnvRootPins::reserveCodexStoreForDeletion(const std::string& store) {
  return reserveForDeletion(codexStoresMu_, codexStoresCond_, codexStores_, deletingCodexStores_, store);
}

}  // namespace tavix::daemon
