// Pins of environment roots and Codex session stores against garbage collection.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "daemon/runner/env_root_pins.h"

namespace tavix::daemon {
namespace {

// Exercises the two path registries of EnvRootPins, environment roots and Codex stores, through
// one pattern: marks count holders, a reservation succeeds only at zero holders, and its returned
// function ends it. Each test gets a new EnvRootPins from the fixture, so no hold or reservation
// carries over between tests. The threaded test runs both registries through the same steps and
// checks that a mark blocks while a reservation is open.
class Reservations : public ::testing::Test {
 protected:
  std::unique_ptr<EnvRootPins> d = std::make_unique<EnvRootPins>();
};

TEST_F(Reservations, EnvironmentRootsCountHoldersAndRefuseReservationWhileHeld) {
  const std::string root = "/ws/w1/t1";
  d->markActiveEnvRoot(root);
  d->markActiveEnvRoot(root);
  // Two marks stand, so the count is 2; the unmarks below take it to 1, still held, and then to 0.
  EXPECT_FALSE(d->reserveEnvRootForGC(root).second);
  d->unmarkActiveEnvRoot(root);
  EXPECT_TRUE(d->isActiveEnvRoot(root)) << "one holder left";
  d->unmarkActiveEnvRoot(root);
  EXPECT_FALSE(d->isActiveEnvRoot(root));
  // An unmark with no earlier mark must not leave the root looking held.
  d->unmarkActiveEnvRoot("/never/marked");
  EXPECT_FALSE(d->isActiveEnvRoot("/never/marked"));

  auto [release, ok] = d->reserveEnvRootForGC(root);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(d->isActiveEnvRoot(root)) << "a reserved root has no holder";
  EXPECT_FALSE(d->reserveEnvRootForGC(root).second) << "reserved twice";
  release();
  auto again = d->reserveEnvRootForGC(root);
  EXPECT_TRUE(again.second);
  again.first();

  // The empty path can be neither reserved nor held.
  EXPECT_FALSE(d->reserveEnvRootForGC("").second);
  d->markActiveEnvRoot("");
  EXPECT_FALSE(d->isActiveEnvRoot(""));
}

// A task that wants a path under deletion waits for the deletion to end.
TEST_F(Reservations, MarkWaitsForTheReleaseOfAReservation) {
  struct Kind {
    const char* name;
    std::function<std::pair<std::function<void()>, bool>(const std::string&)> reserve;
    std::function<void(const std::string&)> mark, unmark;
  };
  const Kind kinds[] = {
      {"env root", [this](const std::string& p) { return d->reserveEnvRootForGC(p); },
       [this](const std::string& p) { d->markActiveEnvRoot(p); },
       [this](const std::string& p) { d->unmarkActiveEnvRoot(p); }},
      {"codex store", [this](const std::string& p) { return d->reserveCodexStoreForDeletion(p); },
       [this](const std::string& p) { d->markActiveCodexStore(p); },
       [this](const std::string& p) { d->unmarkActiveCodexStore(p); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string path = "/store/a";
    auto [release, ok] = k.reserve(path);
    ASSERT_TRUE(ok);
    std::atomic<bool> trying{false}, released{false}, markedAfterRelease{false};
    std::thread task([&] {
      trying = true;
      k.mark(path);
      // Read straight after the mark returns, so false here means the mark got through while the
      // reservation was still open.
      markedAfterRelease = released.load();
    });
    while (!trying.load()) std::this_thread::yield();
    // Give the mark a moment to reach its wait; it may not get through before the release.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Set before the release: in the other order the task could wake and read false although it
    // had waited correctly.
    released = true;
    release();
    task.join();
    EXPECT_TRUE(markedAfterRelease.load());
    EXPECT_FALSE(k.reserve(path).second) << "held after the mark";
    k.unmark(path);
    auto free = k.reserve(path);
    EXPECT_TRUE(free.second) << "free after the unmark";
    // A refused reservation may carry no function, and calling an empty std::function throws.
    if (free.first) free.first();
  }
}

TEST_F(Reservations, CodexStoresNestAndAreForgottenAtZero) {
  d->markActiveCodexStore("/s");
  d->markActiveCodexStore("/s");
  d->unmarkActiveCodexStore("/s");
  // Two marks less one unmark leave one holder, enough to refuse the deletion.
  EXPECT_FALSE(d->reserveCodexStoreForDeletion("/s").second);
  d->unmarkActiveCodexStore("/s");
  auto r = d->reserveCodexStoreForDeletion("/s");
  EXPECT_TRUE(r.second);
  r.first();
  d->markActiveCodexStore("");  // nothing, and nothing to wait for
}

}  // namespace
}  // namespace tavix::daemon
