/*
 * Sets thread names, directly and through OwnedThreads, and reads them back from inside the named
 * thread.
 */
#include "base/thread_name.h"

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/owned_threads.h"

namespace tavix {
namespace {

std::string currentName() {
  // Larger than the 16 bytes Linux uses for a name and its terminator, so any cut seen comes from
  // setting the name, not from reading it.
  char buf[64] = {};
  EXPECT_EQ(::pthread_getname_np(::pthread_self(), buf, sizeof buf), 0);
  return buf;
}

TEST(ThreadNameTest, NamesTheCallingThreadWithinTheKernelsLimit) {
  struct Case {
    std::string set, seen;
  } cases[] = {
      {"ws reader", "ws reader"},
      {"heartbeat rt-0123456789", "heartbeat rt-01"},  // cut at 15 bytes
      {"", "before"},                                   // an empty name leaves the old one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    std::string seen;
    std::thread t([&] {
      // Gives each fresh thread a known name, so the empty case can show that it was left alone.
      SetThreadName("before");
      SetThreadName(c.set);
      seen = currentName();
    });
    // The join also makes the thread's write to seen visible here before it is read.
    t.join();
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(ThreadNameTest, OwnedThreadsRunUnderTheirNames) {
  std::string seen;
  {
    OwnedThreads threads;
    threads.Start("token renewal", [&] { seen = currentName(); });
  }  // joined here
  EXPECT_EQ(seen, "token renewal");
}

}  // namespace
}  // namespace tavix
