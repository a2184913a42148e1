// The pins that keep garbage collection away from what a running task uses: its
// environment roots (the predicted root, a reused prior root, the root it made) and
// the Codex session stores it reads. A task marks a path before it uses it and
// unmarks it when done; garbage collection reserves a path nobody holds before it
// deletes it, and a mark of a path under deletion waits until the reservation ends.
//
// It is the task runner's envRootPinning (ports/task_neighbours.h) and garbage
// collection's gc::Pins (ports/gc_pins.h).
//
// Threads. Marks and unmarks come from task workers and the task runner; the
// reservations from garbage collection. Locks, never held together:
//  - envRootsMu_: envRoots_, deletingEnvRoots_ (envRootsCond_ wakes waiting marks).
//  - codexStoresMu_: codexStores_, deletingCodexStores_ (codexStoresCond_).
// It calls nothing outside itself.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "daemon/ports/gc_pins.h"
#include "daemon/ports/task_neighbours.h"

namespace tavix::daemon {

class EnvRootPins final : public envRootPinning, public gc::Pins {
 public:
  using Reservation = gc::Reservation;

  // Environment roots. Mark waits while a deletion of the root is under way, unmark
  // drops one pin; empty text does nothing.
  void markActiveEnvRoot(const std::string& root) override;
  void unmarkActiveEnvRoot(const std::string& root) override;
  bool isActiveEnvRoot(const std::string& root) override;
  // Garbage collection's reservation of a root that no task holds.
  Reservation reserveEnvRootForGC(const std::string& root) override;

  // The same pins and reservations for Codex session stores.
  void markActiveCodexStore(const std::string& store) override;
  void unmarkActiveCodexStore(const std::string& store) override;
  Reservation reserveCodexStoreForDeletion(const std::string& store) override;

 private:
  std::mutex envRootsMu_;
  std::condition_variable envRootsCond_;
  std::map<std::string, int> envRoots_;
  std::map<std::string, bool> deletingEnvRoots_;

  std::mutex codexStoresMu_;
  std::condition_variable codexStoresCond_;
  std::map<std::string, int> codexStores_;
  std::map<std::string, bool> deletingCodexStores_;
};

}  // namespace tavix::daemon
