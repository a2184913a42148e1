// Terminal ownership, notices, the input loop, native hand-offs and the Issue-created
// footer, against the fake provider of discuss_fixture.h.
#include "discuss/controller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "discuss/session.h"
#include "discuss_fixture.h"

namespace tavix::discuss {
namespace {

using testing::ControllerRig;
using testing::EventLog;
using Entries = std::vector<std::string>;

// Waits (bounded) until the log has an entry starting with `prefix`.
bool waitForEntry(const EventLog& log, const std::string& prefix, std::size_t count = 1) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = log.entries();
    auto n = std::count_if(e.begin(), e.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    if (static_cast<std::size_t>(n) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct DevNull {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ~DevNull() { ::close(fd); }
};

TEST(TerminalLease, NoticeDuringTheLeaseIsShownAfterItAndOutputIsHeldBack) {
  ControllerRig rig;
  DevNull out;
  auto lease = rig.controller->acquireTerminal(true, true);
  ASSERT_TRUE(lease);
  rig.controller->writeProviderNotice("  tavix: saved \x1b]0;title\a  ");
  auto wrote = rig.controller->writeProviderOutput(out.fd, "drawn over the menu");
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 19u);  // reported as written...
  EXPECT_EQ(rig.controller->providerOutputSequence(), 0u);  // ...but not counted
  EXPECT_EQ((Entries{"STOP"}), rig.log.entries());
  rig.controller->release(*lease, true);
  rig.controller->release(*lease, true);  // once only
  // The queued notice is drawn while the provider is still stopped, then it resumes
  // and repaints around it.
  EXPECT_EQ((Entries{"STOP", "notice:\r\ntavix: saved \r\n", "WINCH", "CONT", "WINCH"}), rig.log.entries());
  ASSERT_TRUE(rig.controller->writeProviderOutput(out.fd, "x"));
  EXPECT_EQ(rig.controller->providerOutputSequence(), 1u);
}

TEST(TerminalLease, RequiredPauseThatFailsGivesNoLease) {
  ControllerRig rig;
  rig.process.canPause = false;
  EXPECT_FALSE(rig.controller->acquireTerminal(true, true));
  auto lease = rig.controller->acquireTerminal(true, false);
  ASSERT_TRUE(lease);
  rig.controller->release(*lease, false);
  EXPECT_TRUE(rig.log.entries().empty());
}

TEST(InputLoop, EscapeWaitsForTheInjectedClockAndStopJoins) {
  std::atomic<std::int64_t> nowNs{0};
  localDiscussionControllerOptions opts;
  opts.now = [&] { return SteadyTime(std::chrono::nanoseconds(nowNs.load())); };
  ControllerRig rig(std::move(opts));
  std::jthread loop([&] { rig.controller->pumpInput("initial"); });
  EXPECT_EQ(rig.received(7), "initial");
  // The clock stands still: a lone ESC is held, so the rest of the sequence joins it.
  rig.type("\x1b");
  rig.type("[A");
  EXPECT_EQ(rig.received(3), "\x1b[A");
  // Once the clock is 25 ms on, the held ESC is the user's Escape.
  rig.type("\x1b");
  std::string got;
  for (int i = 0; i < 400 && got.empty(); ++i) {
    nowNs += std::chrono::nanoseconds(std::chrono::milliseconds(30)).count();
    rig.controller->wake();
    got = testing::readAvailable(rig.provider.slave);
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(got, "\x1b");
  rig.controller->detachPTY();
  loop.join();  // nothing was left blocked in a read
}

// The discussion command gives its controller these timings: a lone Escape is held
// 25 ms for the rest of a sequence, the menu waits for the provider's echo.
TEST(InputLoop, TheCommandHoldsALoneEscapeTwentyFiveMilliseconds) {
  localDiscussionTimings t = localDiscussionCommandTimings();
  EXPECT_EQ(t.escapeDelay, std::chrono::milliseconds(25));
  EXPECT_EQ(t.providerOutputQuiet, std::chrono::milliseconds(10));
  EXPECT_EQ(t.providerOutputWait, std::chrono::milliseconds(100));
}

// Alt with "]" or "P" begins a control string that a key press never ends; after the
// escape delay it goes to the provider as the key it was, and the keys typed after it
// are keys again.
TEST(InputLoop, AnAltKeyThatBeginsAControlStringDoesNotHoldTheKeysAfterIt) {
  for (std::string alt : {"\x1b]", "\x1bP", "\x1b[1;"}) {
    SCOPED_TRACE(alt.substr(1));
    std::atomic<std::int64_t> nowNs{0};
    localDiscussionControllerOptions opts;
    opts.now = [&] { return SteadyTime(std::chrono::nanoseconds(nowNs.load())); };
    ControllerRig rig(std::move(opts));
    std::jthread loop([&] { rig.controller->pumpInput(""); });
    rig.type(alt);
    std::string got;
    for (int i = 0; i < 400 && got.empty(); ++i) {
      nowNs += std::chrono::nanoseconds(std::chrono::milliseconds(30)).count();
      rig.controller->wake();
      got = testing::readAvailable(rig.provider.slave);
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(got, alt);
    rig.type("abc");
    EXPECT_EQ(rig.received(3), "abc");
    rig.controller->detachPTY();
  }
}

TEST(InputLoop, EndOfInputSendsAHalfSequenceAndTheLoopGoesOn) {
  ControllerRig rig;
  std::jthread loop([&] { rig.controller->pumpInput(""); });
  rig.type("ab\x1b[1;");
  ::close(rig.inputPipe[1]);
  rig.inputPipe[1] = -1;
  EXPECT_EQ(rig.received(6), "ab\x1b[1;");
  // Hand-off requests are still served after the end of input.
  EXPECT_EQ(rig.controller->requestNativeHandoffWithOptions("current_context", false).Message(),
            "local discussion finalizer is unavailable");
  rig.controller->detachPTY();
}

TEST(InputLoop, AfterAnIssueExistsInputBypassesTheParser) {
  localDiscussionControllerOptions opts;
  opts.finalize = [](const std::string&) -> Result<localDiscussionFinalizeResult> {
    localDiscussionFinalizeResult r;
    r.Created = true;
    r.ExecutionMode = "current_context";
    return r;
  };
  ControllerRig rig(std::move(opts));
  std::jthread loop([&] { rig.controller->pumpInput(""); });
  ASSERT_FALSE(rig.controller->requestNativeHandoffWithOptions("current_context", true));
  ASSERT_TRUE(rig.controller->isFinalized());
  rig.log.clear();
  rig.type("/tavix\x1e\x1b");
  EXPECT_EQ(rig.received(8), "/tavix\x1e\x1b");
  EXPECT_FALSE(rig.controller->commandMenuIsOpen());
  EXPECT_TRUE(rig.log.entries().empty());
  rig.controller->detachPTY();
}

TEST(NativeHandoff, ServedOnTheLoopWhileTheProviderIsPaused) {
  std::thread::id finalizeThread;
  EventLog* log = nullptr;
  localDiscussionControllerOptions opts;
  opts.finalize = [&](const std::string& mode) -> Result<localDiscussionFinalizeResult> {
    finalizeThread = std::this_thread::get_id();
    log->add("finalize:" + mode);
    localDiscussionFinalizeResult r;
    r.Created = true;
    r.ExecutionMode = mode;
    r.IssueTitle = "Plan";
    return r;
  };
  ControllerRig rig(std::move(opts));
  log = &rig.log;
  std::thread::id loopThread;
  std::jthread loop([&] {
    loopThread = std::this_thread::get_id();
    rig.controller->pumpInput("");
  });
  EXPECT_FALSE(rig.controller->observeNativePlanAction("what does the plan say?"));
  EXPECT_TRUE(rig.log.entries().empty());
  EXPECT_FALSE(rig.controller->observeNativePlanAction("Implement the plan."));
  EXPECT_EQ((Entries{"STOP", "finalize:current_context", "CONT", "WINCH"}), rig.log.entries());
  rig.controller->detachPTY();
  loop.join();
  EXPECT_EQ(finalizeThread, loopThread);
  // With the Issue there, a later request returns at once and pauses nothing.
  rig.log.clear();
  EXPECT_FALSE(rig.controller->requestNativeHandoffWithOptions("native_clear", true));
  EXPECT_TRUE(rig.log.entries().empty());
}

TEST(NativeHandoff, CancelledHandoffStopsTheProviderNowAndLater) {
  localDiscussionControllerOptions opts;
  opts.finalize = [](const std::string&) -> Result<localDiscussionFinalizeResult> {
    localDiscussionFinalizeResult r;
    r.NativeCancelled = true;
    return r;
  };
  ControllerRig rig(std::move(opts));
  std::jthread loop([&] { rig.controller->pumpInput(""); });
  Error err = rig.controller->requestNativeHandoffWithOptions("native_clear", true);
  EXPECT_TRUE(rig.controller->isNativeCancelled(err));
  EXPECT_EQ((Entries{"STOP", "CONT", "TERM", "KILL later"}), rig.log.entries());
  rig.log.clear();
  EXPECT_TRUE(rig.controller->isNativeCancelled(rig.controller->requestNativeHandoffWithOptions("current_context", true)));
  EXPECT_EQ((Entries{"TERM", "KILL later"}), rig.log.entries());
  EXPECT_TRUE(rig.controller->observeNativePlanAction("Implement the plan.") == false);
  rig.controller->detachPTY();
}

TEST(NativeHandoff, DiscussionEndingFirstFailsTheRequestAndResumes) {
  ControllerRig rig;  // no loop runs: the request waits until the stop
  std::string message;
  std::jthread requester([&] { message = rig.controller->requestNativeHandoffWithOptions("current_context", false).Message(); });
  ASSERT_TRUE(waitForEntry(rig.log, "STOP"));
  rig.controller->detachPTY();
  requester.join();
  EXPECT_EQ(message, "local discussion ended before Issue creation");
  EXPECT_EQ((Entries{"STOP", "CONT", "WINCH"}), rig.log.entries());
}

TEST(IssueCreatedNotice, CurrentContextContinuesThenTheFooterFollowsTheProvider) {
  ::setenv("TERM", "xterm", 1);  // no other thread runs yet
  testing::PtyPair screen;       // the user's terminal, 80x24
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  ASSERT_EQ(::ioctl(screen.master, TIOCSWINSZ, &ws), 0);
  EventLog* log = nullptr;
  localDiscussionControllerOptions opts;
  opts.finalize = [&](const std::string&) -> Result<localDiscussionFinalizeResult> {
    log->add("finalize");
    localDiscussionFinalizeResult r;
    r.Created = true;
    r.ExecutionMode = "current_context";
    r.IssueTitle = "Plan";
    r.IssueKey = "PEL-12";
    r.IssueURL = "https://x/PEL-12";
    return r;
  };
  opts.timings.issueNoticeOutputQuiet = std::chrono::milliseconds(5);
  opts.timings.issueNoticeRecoveryWindow = std::chrono::seconds(120);
  EventLog shared;
  testing::LogWriter screenWriter(shared, "notice:", screen.slave);
  opts.providerNoticeOutput = &screenWriter;
  ControllerRig rig(std::move(opts));
  log = &rig.log;
  rig.controller->setProviderTerminalResizer([&](int rows) {
    rig.log.add("resize:" + std::to_string(rows));
    return Error();
  });
  rig.controller->setCurrentContextContinuation([&] { return rig.controller->writePTYResult("Implement the agreed plan.\r"); });

  ASSERT_FALSE(rig.controller->handleFinalizeWithTerminal("", nullptr));
  EXPECT_EQ(rig.received(27), "Implement the agreed plan.\r");
  Entries e = rig.log.entries();
  ASSERT_GE(e.size(), 5u);
  EXPECT_EQ((Entries(e.begin(), e.begin() + 5)), (Entries{"STOP", "finalize", "CONT", "WINCH", "resize:2"}));
  EXPECT_EQ(rig.controller->providerTerminalReservedRows(), 2);

  // The provider repaints; once that settles the footer goes on the last two rows.
  DevNull out;
  ASSERT_TRUE(rig.controller->writeProviderOutput(out.fd, "repaint"));
  ASSERT_TRUE(waitForEntry(shared, "notice:\x1b[s\x1b[23;1H\x1b[2K"));
  // A resize (the terminal is now 30 rows) and the provider's next repaint: the footer
  // is drawn again at the new bottom.
  ws.ws_row = 30;
  ASSERT_EQ(::ioctl(screen.master, TIOCSWINSZ, &ws), 0);
  ASSERT_TRUE(rig.controller->writeProviderOutput(out.fd, "repaint"));
  ASSERT_TRUE(waitForEntry(shared, "notice:\x1b[s\x1b[29;1H\x1b[2K"));

  rig.controller->detachPTY();
  rig.controller->finishIssueCreatedNotice();
  Entries s = shared.entries();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[s.size() - 2], "notice:\x1b[s\x1b[29;1H\x1b[2K\x1b[30;1H\x1b[2K\x1b[u");  // rows erased
  EXPECT_EQ(s.back(), "notice:\r\n\xe3\x80\x90Plan\xe3\x80\x91Issue PEL-12 \xe5\x88\x9b\xe5\xbb\xba\xe6\x88\x90\xe5\x8a\x9f\r\n\x1b[94mhttps://x/PEL-12\x1b[39m\r\n");
  EXPECT_EQ(rig.log.entries().back(), "resize:0");
  EXPECT_EQ(rig.controller->providerTerminalReservedRows(), 0);
  // Finalised: a second create does nothing.
  rig.log.clear();
  EXPECT_FALSE(rig.controller->handleFinalizeWithTerminal("", nullptr));
  EXPECT_TRUE(rig.log.entries().empty());
}

TEST(ProviderSession, SavedOnceAndPutBackWhenSavingFails) {
  std::vector<std::string> saved;
  bool fail = false;
  localDiscussionControllerOptions opts;
  opts.providerSession = " s0 ";
  opts.sessionUpdate = [&](const std::string& id) {
    saved.push_back(id);
    return fail ? NewError("server said no") : Error();
  };
  ControllerRig rig(std::move(opts));
  rig.controller->observeProviderSession("s0");
  rig.controller->observeProviderSession(" s1 ");
  rig.controller->observeProviderSession("s1");
  EXPECT_EQ(saved, (std::vector<std::string>{"s1"}));
  fail = true;
  rig.controller->observeProviderSession("s2");
  EXPECT_EQ(rig.notices.all(), "\r\ntavix: could not save provider session for resume: server said no\r\n");
  fail = false;
  rig.controller->observeProviderSession("s2");  // s1 was put back, so s2 is new again
  EXPECT_EQ(saved, (std::vector<std::string>{"s1", "s2", "s2"}));
}

}  // namespace
}  // namespace tavix::discuss
