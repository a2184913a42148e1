// The code-atlas activity reporter's throttle on a fake clock (flushes driven by the
// test), and its flusher thread: a new kind goes out at once, the last state on stop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "daemon/capabilities/atlas_activity.h"
#include "support/fake_clock.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

// The lock matters for the last test, where the reporter's own thread calls the recorder;
// elsewhere the test thread does the flushing and reads sent directly.
class AtlasActivityTest : public ::testing::Test {
 protected:
  atlasActivitySend recorder() {
    return [this](const Context&, const TaskActivity& a) -> Error {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before the outcome is decided, so count() includes failed attempts.
      sent.push_back(a);
      cv.notify_all();
      // Each send lowers the counter, even below zero, so tests must assign failNext just before
      // the send that should fail, not add to it.
      return failNext-- > 0 ? NewError("server down") : Error{};
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return sent.size();
  }
  void flush(AtlasActivityReporter& r) { r.flush(Context::Background()); }

  std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TaskActivity> sent;
  int failNext = 0;
};

TEST_F(AtlasActivityTest, AnUnchangedKindIsPostedAtMostEveryFiveSeconds) {
  AtlasActivityReporter r(clock, recorder());
  // The first pass posts at 100 ms and the last flush runs at 1000 ms, so nine flushes fall inside
  // the window and post nothing.
  for (int i = 0; i < 10; ++i) {
    r.observe("analyzing");
    clock->Advance(100ms);
    flush(r);
  }
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(sent[0].Kind, "analyzing");
  clock->Advance(4000ms);  // 4.9 s after the send
  flush(r);
  EXPECT_EQ(count(), 1u);
  clock->Advance(100ms);
  flush(r);
  ASSERT_EQ(count(), 2u);
  EXPECT_EQ(sent[1].StageStartedAt, sent[0].StageStartedAt) << "the same stage";
  EXPECT_GT(*sent[1].LastActivityAt, *sent[0].LastActivityAt);
  flush(r);
  EXPECT_EQ(count(), 2u) << "nothing new";
}

TEST_F(AtlasActivityTest, EachNewKindGoesOutAtOnceWithANewStageStart) {
  AtlasActivityReporter r(clock, recorder());
  // Returning to analyzing counts as a new stage, and the 10 ms steps show that a change of kind
  // ignores the five-second window.
  for (const char* kind : {"analyzing", "tool_running", "analyzing"}) {
    r.observe(kind);
    flush(r);
    clock->Advance(10ms);
  }
  ASSERT_EQ(count(), 3u);
  EXPECT_EQ(sent[1].Kind, "tool_running");
  EXPECT_LT(*sent[0].StageStartedAt, *sent[1].StageStartedAt);
  EXPECT_LT(*sent[1].StageStartedAt, *sent[2].StageStartedAt);
  r.observe("generating");
  flush(r);
  // Generating counts as output, so both times are the same.
  EXPECT_EQ(sent.back().LastOutputAt, sent.back().LastActivityAt);
  r.observe("thinking-hard");  // not a kind of the vocabulary
  clock->Advance(10s);
  flush(r);
  EXPECT_EQ(count(), 4u);
}

TEST_F(AtlasActivityTest, ConnectionSignals) {
  AtlasActivityReporter r(clock, recorder());
  r.observe("reconnecting");
  flush(r);
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(sent[0].Kind, "");
  EXPECT_FALSE(sent[0].StageStartedAt.has_value()) << "written as the zero time";
  EXPECT_EQ(sent[0].ConnectionState, "reconnecting");

  r.observe("analyzing");
  flush(r);
  // The kind is still analyzing, so this signal waits for the window; the post then carries the
  // old kind with the new connection state.
  r.observe("reconnecting");
  clock->Advance(5s);
  flush(r);
  ASSERT_EQ(count(), 3u);
  EXPECT_EQ(sent[2].Kind, "analyzing");
  EXPECT_EQ(sent[2].ConnectionState, "reconnecting");
  EXPECT_EQ(sent[2].RetryCount, 2);
  r.observe("tool_running");
  flush(r);
  // Observing a kind marks the connection as restored, but the retry count keeps its total of two.
  EXPECT_EQ(sent.back().ConnectionState, "connected");
  EXPECT_EQ(sent.back().RetryCount, 2);
}

TEST_F(AtlasActivityTest, AFailedSendIsRetriedAfterTheWindowUnlessTheKindChanges) {
  AtlasActivityReporter r(clock, recorder());
  r.observe("analyzing");
  flush(r);
  clock->Advance(5s);
  r.observe("analyzing");
  failNext = 1;
  flush(r);  // fails
  ASSERT_EQ(count(), 2u);
  // The failed attempt restarts the window: nothing goes out after 4 s, and at 5 s the unsent
  // state is posted without a new observation.
  clock->Advance(4s);
  flush(r);
  EXPECT_EQ(count(), 2u);
  clock->Advance(1s);
  flush(r);
  EXPECT_EQ(count(), 3u);

  failNext = 1;
  r.observe("analyzing");
  clock->Advance(5s);
  flush(r);  // fails
  r.observe("generating");
  flush(r);  // a new kind does not wait
  // Three earlier attempts, this failure, and the immediate post of the new kind make five.
  EXPECT_EQ(count(), 5u);
  EXPECT_EQ(sent.back().Kind, "generating");
}

TEST_F(AtlasActivityTest, TheFlusherPostsANewKindAtOnceAndTheLastStateOnStop) {
  auto r = std::make_unique<AtlasActivityReporter>(clock, recorder());
  r->start(Context::Background());
  r->observe("analyzing");
  {
    std::unique_lock<std::mutex> lock(mu);
    // Waits in real time for the flusher thread, since the fake clock does not move by itself; 30
    // s is only an upper bound.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [this] { return sent.size() == 1; }));
  }
  clock->Advance(1s);
  r->observe("analyzing");  // held back by the window
  clock->Advance(5s);
  r->stop();
  // The second observation came 1 s after the first, inside the window, and must not be lost when
  // the reporter stops.
  ASSERT_EQ(count(), 2u) << "the stop's last flush";
  EXPECT_GT(*sent[1].LastActivityAt, *sent[0].LastActivityAt);
  // Stopping again is allowed and posts nothing more.
  r->stop();
  EXPECT_EQ(count(), 2u);
}

}  // namespace
}  // namespace tavix::daemon
