/*
 * Pins down how contexts behave: how cancellation, deadlines and values pass from parent to child,
 * when OnDone callbacks run, and what holds once a registration is dropped. The tests build short
 * chains, end one link and look at its neighbours. Those that depend on time use the steady clock,
 * with limits of an hour where a deadline must not strike and short ones where it must. The last
 * tests race several threads and start the test program again to end a process while deadlines are
 * in use.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/process.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
  bool ran = false;
  {
    // The registration is dropped at the end of this block, and dropping it must not run the
    // callback.
    auto reg = bg.OnDone([&] { ran = true; });
  }
  EXPECT_FALSE(ran);
  EXPECT_FALSE(SleepContext(bg, 1ms));
}

TEST(ContextTest, CancelEndsTheChildAndItsDescendantsButNotTheParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  static const int key = 0;
  // A context that only carries a value sits in the middle of the chain, to show that cancellation
  // passes through it to the grandchild.
  Context valued = WithValue(child, &key, 1);
  auto [grandchild, cancelGrandchild] = WithTimeout(valued, 1h);

  cancelChild();
  cancelChild();  // harmless
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(grandchild.Done());
  // The grandchild's own limit is an hour away, so its error can only have come from above.
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(parent.Err());

  cancelParent();
  EXPECT_EQ(child.Err(), ErrCanceled);  // the first error stays
}

TEST(ContextTest, ChildTakesTheParentsError) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 1h);
  auto [child, cancelChild] = WithCancel(parent);
  // A negative timeout is already over, so this context has ended by the time it is returned.
  auto [timed, cancelTimed] = WithTimeout(Context::Background(), -1s);
  auto [timedChild, cancelTimedChild] = WithCancel(timed);
  EXPECT_EQ(timed.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(timedChild.Err(), ErrDeadlineExceeded);  // made from an ended parent: ended at once
  cancelParent();
  // The parent has a deadline but was cancelled by hand before it, and the child takes over that
  // reason.
  EXPECT_EQ(child.Err(), ErrCanceled);
}

// A child can shorten the limit but not extend it: asking for two hours under a parent with one
// gives one, while asking for 30 minutes gives 30. Contexts made by WithCancel and WithValue add
// no limit and report the one above them.
TEST(ContextTest, DeadlineIsTheEarliestAlongTheChain) {
  auto now = Clock::now();
  auto [outer, c1] = WithDeadline(Context::Background(), now + 1h);
  auto [later, c2] = WithDeadline(outer, now + 2h);
  auto [earlier, c3] = WithDeadline(outer, now + 30min);
  auto [plain, c4] = WithCancel(earlier);
  EXPECT_EQ(outer.Deadline(), now + 1h);
  EXPECT_EQ(later.Deadline(), now + 1h);
  EXPECT_EQ(earlier.Deadline(), now + 30min);
  EXPECT_EQ(plain.Deadline(), now + 30min);
  EXPECT_EQ(WithValue(plain, nullptr, 1).Deadline(), now + 30min);
}

TEST(ContextTest, TimeoutEndsWithDeadlineExceeded) {
  // Taken before the context is made, so the measured time cannot come out shorter than the 20 ms
  // limit.
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ctx.Done());
  ctx.Wait();
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

// The shared timer thread must wake up for a deadline that is earlier than the one
// it is already sleeping towards.
TEST(ContextTest, EarlierDeadlineAddedLaterFiresFirst) {
  // The order matters: the hour-long deadline must be queued first, so that the later and shorter
  // one has to interrupt that sleep.
  auto [slow, cancelSlow] = WithTimeout(Context::Background(), 1h);
  auto [fast, cancelFast] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(fast.WaitFor(10s));
  EXPECT_EQ(fast.Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(slow.Done());
}

TEST(ContextTest, WaitForReturnsWhenCancelledElsewhere) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([c = cancel] { c(); });
  // If the cancellation did not wake the waiter, this would last an hour; true means the context
  // ended, not that the time ran out.
  EXPECT_TRUE(ctx.WaitFor(1h));
  EXPECT_EQ(SleepContext(ctx, 1h), ErrCanceled);
}

// While the context is alive, running out of time is no error: WaitFor returns false and
// SleepContext returns none. A moment in the past or a negative duration counts as time already
// run out.
TEST(ContextTest, WaitForTimesOutOnALiveContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
  EXPECT_FALSE(ctx.WaitUntil(Clock::now() - 1s));
  EXPECT_FALSE(SleepContext(ctx, 5ms));
  EXPECT_FALSE(SleepContext(ctx, -1s));
}

TEST(ContextTest, OnDoneRunsOnceOnTheCancellingThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  std::thread::id where;
  auto reg = ctx.OnDone([&] {
    ++runs;
    where = std::this_thread::get_id();
  });
  std::thread::id canceller;
  std::jthread t([&, c = cancel] {
    canceller = std::this_thread::get_id();
    c();
    c();
  });
  // The join has to come before the checks, since runs and where are plain variables written on
  // the other thread.
  t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(where, canceller);
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, OnDoneOfAnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::thread::id where;
  // The callback runs inside the OnDone call itself, on the calling thread, so its result can be
  // read on the next line.
  auto reg = ctx.OnDone([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(ContextTest, DestroyedRegistrationNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  ContextRegistration moved;
  {
    auto reg = ctx.OnDone([&] { ran = true; });
    // After the move the inner object no longer owns the callback, and its end does not matter;
    // the Reset below is what drops it.
    moved = std::move(reg);
  }
  moved.Reset();
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, DestroyingRegistrationWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Two signals fix the order: entered tells that the callback is running, release lets it finish.
  std::promise<void> entered, release;
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<ContextRegistration>(ctx.OnDone([&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  }));
  std::jthread canceller([c = cancel] { c(); });
  entered.get_future().wait();
  // The reset must block until the callback has returned. Were it to return early, finished would
  // still be false at the check after it.
  std::jthread destroyer([&] {
    reg.reset();
    EXPECT_TRUE(finished.load());
  });
  // The destroyer is blocked until the callback is released.
  EXPECT_FALSE(finished.load());
  release.set_value();
  destroyer.join();
  EXPECT_TRUE(finished.load());
}

// Dropping waits for a running callback, but here the callback itself does the dropping, so
// waiting would block the thread on itself for good. The registration is declared first because
// the callback refers to it.
TEST(ContextTest, RegistrationMayBeDroppedInsideItsOwnCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ContextRegistration reg;
  bool ran = false;
  reg = ctx.OnDone([&] {
    ran = true;
    reg.Reset();
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, ValuesAreFoundAlongTheChain) {
  // All three hold 0, so a lookup that compared contents and not addresses would mix them up.
  static const int keyA = 0, keyB = 0, absent = 0;
  Context a = WithValue(Context::Background(), &keyA, std::string("a"));
  auto [cancellable, cancel] = WithCancel(a);
  Context b = WithValue(cancellable, &keyB, 2);
  // The nearest value for a key wins from here down, while b, further up, still sees "a".
  Context shadow = WithValue(b, &keyA, std::string("shadow"));
  EXPECT_EQ(std::any_cast<std::string>(b.Value(&keyA)), "a");
  EXPECT_EQ(std::any_cast<int>(b.Value(&keyB)), 2);
  EXPECT_EQ(std::any_cast<std::string>(shadow.Value(&keyA)), "shadow");
  EXPECT_FALSE(b.Value(&absent).has_value());
  EXPECT_FALSE(a.Value(&keyB).has_value());
  cancel();
  EXPECT_TRUE(b.Done());
  EXPECT_FALSE(a.Done());
}

// The parent's timer keeps running when only the child is kept.
TEST(ContextTest, ChildKeepsADroppedParentsDeadline) {
  Context child;
  {
    auto [parent, cancelParent] = WithTimeout(Context::Background(), 20ms);
    // Only the context is kept and the cancel function is thrown away. Losing it, and the parent
    // with it, must not end the child, which the deadline error below confirms.
    child = WithCancel(parent).first;
  }
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
}

// Many threads registering, dropping and cancelling at once: every callback that
// stays registered runs exactly once, none runs after its registration was dropped.
TEST(ContextTest, ConcurrentRegistrationAndCancel) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancelRoot] = WithCancel(Context::Background());
    constexpr int kThreads = 4, kPerThread = 50;
    std::atomic<int> kept{0}, keptRuns{0}, droppedRuns{0};
    // Counts the four workers and the main thread, so that the cancellation below starts together
    // with the registrations.
    std::latch start(kThreads + 1);
    std::vector<std::jthread> threads;
    // One list per worker avoids a lock, and because the lists are declared outside the workers
    // the kept registrations last until the counts are compared.
    std::vector<std::vector<ContextRegistration>> regs(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, root = root] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) {
          auto [child, cancelChild] = WithCancel(root);
          if (i % 2 == 0) {
            ++kept;
            // Even turns keep their registration: 25 per thread, 100 per round. A child made after
            // the root was cancelled has already ended, so its callback runs at once and still
            // counts.
            regs[t].push_back(child.OnDone([&] { ++keptRuns; }));
          } else {
            // Turns false once the registration is gone, so a callback that runs later gives
            // itself away. It is shared so that such a late callback would still read valid
            // memory.
            auto alive = std::make_shared<std::atomic<bool>>(true);
            {
              auto reg = child.OnDone([&, alive] {
                if (!alive->load()) ++droppedRuns;
              });
              // Odd multiples of three, such as 3, 9 and 15, cancel while still registered, so
              // dropping is tried after a callback has run as well as before.
              if (i % 3 == 0) cancelChild();
            }
            alive->store(false);
          }
        }
      });
    }
    start.arrive_and_wait();
    cancelRoot();
    // Clearing the list joins the workers, and only then are the counters final.
    threads.clear();
    EXPECT_EQ(keptRuns.load(), kept.load());
    EXPECT_EQ(droppedRuns.load(), 0);
  }
}

constexpr const char* kExitHelper = "TAVIX_TEST_CONTEXT_EXIT_HELPER";

// Threads that keep adding and removing deadlines while the main thread ends the
// process; they are detached on purpose, as a daemon's may still run at exit.
TEST(ContextExitHelper, Child) {
  // In a normal run of the tests this is skipped, because it ends the whole process.
  if (!std::getenv(kExitHelper)) GTEST_SKIP() << "only runs as the helper of ExitWhileDeadlinesAreInUse";
  // Static because the detached threads go on using it after this function has been left through
  // std::exit.
  static std::atomic<int> rounds{0};
  for (int i = 0; i < 4; ++i) {
    std::thread([] {
      for (;;) {
        // One deadline strikes almost at once and the other is cancelled long before its time, so
        // entries leave the queue in both ways.
        auto [fires, stop] = WithTimeout(Context::Background(), 10us);
        auto [dropped, cancel] = WithTimeout(Context::Background(), 1h);
        cancel();
        rounds.fetch_add(1);
      }
    }).detach();
  }
  while (rounds.load() < 400) std::this_thread::yield();
  // Runs the destructors of static objects while the four threads are still working, which is the
  // moment under test.
  std::exit(0);
}

// The shared timer thread and its queue must outlive every other thread's use of
// them, the exit of the process included.
TEST(ContextTest, ExitWhileDeadlinesAreInUse) {
  std::vector<std::string> env = Environ();
  env.push_back(std::string(kExitHelper) + "=1");
  // Whether a thread is caught at a bad moment is a matter of timing, so the exit is tried three
  // times.
  for (int run = 0; run < 3; ++run) {
    // On Linux this path names the running program, so the test starts itself again with a filter
    // that selects only the helper.
    auto r = RunProcess(Context::Background(), {.program = "/proc/self/exe",
                                                .args = {"--gtest_filter=ContextExitHelper.Child"},
                                                .env = env,
                                                .timeout = 30s});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exitCode, 0) << r->err;
    // A sanitizer's report fails the test even if the helper's exit status is 0.
    EXPECT_EQ(r->err.find("Sanitizer"), std::string::npos) << r->err;
  }
}

}  // namespace
}  // namespace tavix
