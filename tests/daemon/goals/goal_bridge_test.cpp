/*
 * Drives a goalExecutionBridge against a fake HTTP server and a hand-moved clock. Snapshots go in
 * through OnCheckpoint and leave as numbered POSTs; the state the server wants comes back through
 * acknowledgements and a GET poll into the Controls queue, and fatal errors reach
 * CheckpointErrors. Tests register the GET reply before building a bridge, since creation fetches
 * the goal, and let a background thread reach its sleep before they advance the clock. The last
 * test covers sendFinalGoalCheckpoint, which needs no bridge.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon/goals/goals_fixture.h"
#include "support/fake_clock.h"

namespace tavix::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Reply;
using namespace std::chrono_literals;

class GoalBridgeTest : public ::testing::Test, public GoalWorld {
 protected:
  // Creation itself sends one GET, so the goal reply has to be registered first, and that request
  // counts as number 1 in later request counts.
  std::unique_ptr<goalExecutionBridge> Bridge(const Task& task = GoalTask()) {
    auto b = goalExecutionBridge::create({client, clock, log.logger}, Context::Background(), "/w/workdir",
                                         "/w/codex-home", task);
    EXPECT_TRUE(b) << b.error().Message();
    return b ? std::move(*b) : nullptr;
  }
  // Waits (bounded in real time) for a value on a queue of the backend.
  template <class T>
  std::optional<T> Next(Queue<T>& q) {
    // The deadline runs on real time because nobody may be advancing the fake clock here. A value
    // that never arrives yields nullopt, so the caller's comparison fails instead of hanging the
    // test.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    auto v = q.Recv(ctx);
    cancel();
    if (!v) return std::nullopt;
    return *v;
  }
  // Lets the control watcher run its n-th poll.
  void Poll(std::size_t n) {
    // Advancing before the watcher sleeps would move the time too early: its 2 s would then count
    // from the later time and the poll would not come. n is the total of GETs including the one
    // from creation, so the first poll is n = 2.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(2s);
    ASSERT_TRUE(server.WaitForRequests("GET", GoalPath(""), n));
  }
  std::string Logs() { return ::testing::PrintToString(log.Lines()); }
  // Whether a log line with `text` appears within a real-time bound.
  bool WaitForLog(const std::string& text) {
    // 500 rounds of 10 ms give a bound of about 5 s.
    for (int i = 0; i < 500; ++i) {
      if (Logs().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Seconds used are derived from the tokens by integer division: 100 tokens give 10 s, 1 token
  // gives 0.
  static agent::GoalSnapshot Snap(std::int64_t tokens, std::string status = "active") {
    return {"thread-1", std::move(status), tokens, tokens / 10};
  }
};

// Creation compares goal id, generation and thread with the task and fails on a difference in any
// one of them; each of the first three rows changes just one.
TEST_F(GoalBridgeTest, CreationChecksTheExecutionAndQueuesAnEarlyPause) {
  struct Case {
    std::string name;
    Reply reply;
    std::string err;
  } cases[] = {
      {"another goal", Reply::JSON(200, GoalJSON("active", 7, 3, "11111111-2222-4333-8444-555555555555")),
       "goal execution changed before launch"},
      {"another generation", Reply::JSON(200, GoalJSON("active", 7, 4)), "goal execution changed before launch"},
      {"another thread", Reply::JSON(200, GoalJSON("active", 7, 3, kGoalID, "th-9")),
       "goal execution changed before launch"},
      {"fetch refused", Reply::Status(404, "gone"), "GET /api/daemon/tasks/task-1/goal returned 404"},
  };
  for (const Case& c : cases) {
    server.On("GET", GoalPath(""), c.reply);
    // Calls create directly because Bridge() records a test failure when creation fails.
    auto b = goalExecutionBridge::create({client, clock, log.logger}, Context::Background(), "/w", "/h", GoalTask());
    ASSERT_FALSE(b) << c.name;
    EXPECT_THAT(b.error().Message(), StartsWith(c.err)) << c.name;
  }
  EXPECT_EQ(clock->Sleepers(), 0u);  // no thread was started

  server.On("GET", GoalPath(""), Reply::JSON(200, GoalJSON("paused")));
  auto b = Bridge();
  auto opts = b->options();
  EXPECT_EQ(opts->Objective, "ship it");
  EXPECT_EQ(opts->Controls->TryRecv(), std::optional<std::string>("paused"));  // before any poll
  b->close();
  // The second close checks that closing twice is harmless.
  b->close();
}

// The handler holds the first POST open while more snapshots arrive. Only the newest of those
// waiting may be sent, under the next sequence number.
TEST_F(GoalBridgeTest, SnapshotsInFlightAreCoalescedIntoOrderedCheckpoints) {
  server.On("GET", GoalPath(""), Reply::JSON(200, GoalJSON()));
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  server.OnHandler("POST", GoalPath("/checkpoint"), [&](const net::ServerRequest& req) {
    std::unique_lock lock(mu);
    // The wait releases mu, which lets the test thread set open while this handler is blocked.
    cv.wait(lock, [&] { return open; });
    Json body = Json::parse(req.body);
    // The second acknowledgement asks for a pause.
    std::string desired = body["sequence"] == 9 ? "paused" : "active";
    // The answer echoes the request's sequence; any other number would be a fatal acknowledgement
    // mismatch.
    net::ServerResponse r;
    r.headers.Set("Content-Type", "application/json");
    r.body = GoalJSON(desired, body["sequence"].get<std::int64_t>()).dump();
    return r;
  });
  auto b = Bridge();
  auto opts = b->options();
  // Returns although the POST is still blocked, so reporting a snapshot does not wait for the
  // server.
  ASSERT_FALSE(opts->OnCheckpoint(Context::Background(), Snap(100)));
  ASSERT_TRUE(server.WaitForRequest("POST", GoalPath("/checkpoint")));  // the first is in flight
  // 200, 300 and 400 are each replaced by the next value while the first POST hangs, leaving 500
  // as the only one for sequence 9.
  for (int tokens : {200, 300, 400, 500}) ASSERT_FALSE(opts->OnCheckpoint(Context::Background(), Snap(tokens)));
  {
    // open changes under mu so that the handler cannot miss the wake-up between testing it and
    // going to sleep.
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(server.WaitForRequests("POST", GoalPath("/checkpoint"), 2));
  EXPECT_EQ(Next(*opts->Controls), std::optional<std::string>("paused"));
  b->stopCheckpoints();
  auto sent = server.RequestsTo("POST", GoalPath("/checkpoint"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].JSONBody(), Json::parse(R"({"generation":3,"sequence":8,"thread_id":"thread-1",
      "work_dir":"/w/workdir","codex_home":"/w/codex-home","native_status":"active","tokens_used":100,
      "time_used_seconds":10,"stopped":false})"));
  EXPECT_EQ(sent[1].JSONBody()["sequence"], 9);
  EXPECT_EQ(sent[1].JSONBody()["tokens_used"], 500);

  // After the stop snapshots are dropped; the final checkpoint takes the next number.
  EXPECT_FALSE(opts->OnCheckpoint(Context::Background(), Snap(600)));
  // Sequences 8 and 9 were sent and the dropped 600 used no number, so this one gets 10. The call
  // only builds the checkpoint; the POST count below stays at 2.
  auto final = b->prepareCheckpoint(Snap(700, "complete"), true, "done", "");
  EXPECT_EQ(final.Sequence, 10);
  EXPECT_TRUE(final.Stopped);
  EXPECT_EQ(final.Output, "done");
  b->close();
  EXPECT_EQ(server.RequestsTo("POST", GoalPath("/checkpoint")).size(), 2u);
  EXPECT_FALSE(b->checkpointError());
}

// A 503 is retried after 1, 2, 4 and then 10 s. The snapshot is kept throughout and goes out on
// the fifth attempt.
TEST_F(GoalBridgeTest, TransientCheckpointFailuresBackOffAndRecover) {
  server.On("GET", GoalPath(""), Reply::JSON(200, GoalJSON()));
  server.OnSequence("POST", GoalPath("/checkpoint"),
                    {Reply::Status(503), Reply::Status(503), Reply::Status(503), Reply::Status(503),
                     Reply::JSON(200, GoalJSON("active", 8))});
  auto b = Bridge();
  // The watcher stops for good once the goal is no longer active, so only the
  // checkpoint worker sleeps on the clock from here on.
  server.On("GET", GoalPath(""), Reply::JSON(200, GoalJSON("paused")));
  Poll(2);
  EXPECT_EQ(Next(*b->options()->Controls), std::optional<std::string>("paused"));
  // The clock also records the watcher's sleeps, so the comparison at the end starts behind those
  // made so far.
  const std::size_t before = clock->Sleeps().size();
  ASSERT_FALSE(b->checkpoint(Context::Background(), Snap(1)));
  for (Duration d : {1s, 2s, 4s, 10s}) {
    // The worker must be asleep before its delay can be read and the clock moved by exactly that
    // much.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    EXPECT_EQ(clock->UntilFirstWake(), d);
    clock->Advance(d);
  }
  ASSERT_TRUE(server.WaitForRequests("POST", GoalPath("/checkpoint"), 5));
  // The server sees the fifth request before the worker has handled its answer, so the test waits
  // for the log line rather than stopping at once.
  ASSERT_TRUE(WaitForLog("goal checkpoint reporting recovered"));
  b->stopCheckpoints();
  auto sleeps = clock->Sleeps();
  EXPECT_THAT(std::vector<Duration>(sleeps.begin() + before, sleeps.end()), ElementsAre(1s, 2s, 4s, 10s));
  auto lines = log.Lines();
  // Four failures in a row log the delay once, not once per attempt.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("goal checkpoint reporting delayed") != std::string::npos; }),
            1);
  EXPECT_FALSE(b->checkpointError());
}

TEST_F(GoalBridgeTest, AcknowledgementMismatchIsFatalAtOnce) {
  server.On("GET", GoalPath(""), Reply::JSON(200, GoalJSON()));
  // The first checkpoint has sequence 8, so an answer carrying 99 cannot belong to it.
  server.On("POST", GoalPath("/checkpoint"), Reply::JSON(200, GoalJSON("active", 99)));
  auto b = Bridge();
  auto opts = b->options();
  ASSERT_FALSE(opts->OnCheckpoint(Context::Background(), Snap(1)));
  auto fatal = Next(*opts->CheckpointErrors);
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->Message(), "goal checkpoint acknowledgement mismatch");
  // After a fatal error the callback returns that same error for later snapshots and sends
  // nothing; the count below stays at one POST.
  EXPECT_EQ(opts->OnCheckpoint(Context::Background(), Snap(2)).Message(), "goal checkpoint acknowledgement mismatch");
  b->stopCheckpoints();
  b->close();
  EXPECT_EQ(server.RequestsTo("POST", GoalPath("/checkpoint")).size(), 1u);
  EXPECT_EQ(b->checkpointError().Message(), "goal checkpoint acknowledgement mismatch");
}

TEST_F(GoalBridgeTest, ControlPollRejectedIsFatal) {
  // Creation takes the first reply and the first poll gets the 401. Unlike the 500s in the next
  // test, a 401 ends in an error at once and sets no auto-pause reason.
  server.OnSequence("GET", GoalPath(""), {Reply::JSON(200, GoalJSON()), Reply::Status(401, "no")});
  auto b = Bridge();
  Poll(2);
  auto fatal = Next(*b->options()->CheckpointErrors);
  ASSERT_TRUE(fatal);
  EXPECT_THAT(fatal->Message(), StartsWith("goal control rejected: GET /api/daemon/tasks/task-1/goal returned 401"));
  EXPECT_EQ(b->autoPauseReasonText(), "");
}

TEST_F(GoalBridgeTest, ThirtySecondsWithoutTheServerPauseTheGoal) {
  // Ten failing polls, one good one (the 30 s start anew), then failures until the pause.
  std::vector<Reply> replies = {Reply::JSON(200, GoalJSON())};
  for (int i = 0; i < 10; ++i) replies.push_back(Reply::Status(500));
  replies.push_back(Reply::JSON(200, GoalJSON()));
  replies.push_back(Reply::Status(500));
  // The sequence holds 13 replies but 28 requests are made; the last one, a 500, answers the rest.
  server.OnSequence("GET", GoalPath(""), replies);
  auto b = Bridge();
  auto controls = b->options()->Controls;
  // Polls 2..11 fail, 12 succeeds, 13 starts the new streak; 30 s after it is poll 28.
  for (std::size_t n = 2; n < 28; ++n) {
    Poll(n);
    // Once the watcher sleeps again it has finished handling poll n, so an empty queue really
    // means that this poll caused no pause.
    ASSERT_TRUE(clock->WaitForSleepers(1)) << n;  // still polling
    EXPECT_FALSE(controls->TryRecv()) << n;
  }
  Poll(28);
  EXPECT_EQ(Next(*controls), std::optional<std::string>("paused"));
  EXPECT_EQ(b->autoPauseReasonText(),
            "系统因持续无法联系 Tavix 服务端自动暂停（goal_control_plane_unavailable），连接恢复后可手动继续。");
  b->close();
  EXPECT_EQ(server.RequestsTo("GET", GoalPath("")).size(), 28u);
  // Losing the server pauses the goal but is not kept as a checkpoint error.
  EXPECT_FALSE(b->checkpointError());
}

// Only the 5xx answers are tried again. A 400, an undecodable body and a mismatch each end after
// one request, and after two transient failures the second one's error is returned.
TEST(GoalFinalCheckpoint, AtMostTwoAttemptsASecondApart) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::size_t attempts;
    std::string err;  // prefix; "" for success
  } cases[] = {
      {"confirmed", {Reply::JSON(200, GoalJSON("active", 8))}, 1, ""},
      {"transient then confirmed", {Reply::Status(503), Reply::JSON(200, GoalJSON("active", 8))}, 2, ""},
      {"transient twice", {Reply::Status(503), Reply::Status(502)}, 2, "POST /api/daemon/tasks/task-1/goal/checkpoint returned 502"},
      {"refused", {Reply::Status(400)}, 1, "POST /api/daemon/tasks/task-1/goal/checkpoint returned 400"},
      {"not decodable", {Reply::Text(200, "{nope")}, 1, "POST /api/daemon/tasks/task-1/goal/checkpoint: decode answer"},
      {"mismatch", {Reply::JSON(200, GoalJSON("active", 7))}, 1, "goal checkpoint acknowledgement mismatch"},
  };
  protocol::IssueGoalCheckpoint cp;
  cp.Generation = 3;
  // The acknowledgement has to name sequence 8, which is why the mismatch row answers with 7.
  cp.Sequence = 8;
  cp.Stopped = true;
  for (const Case& c : cases) {
    // A new server and clock for each row let the request and sleep counts start from zero.
    testsupport::FakeServer server;
    server.OnSequence("POST", GoalPath("/checkpoint"), c.replies);
    auto clock = std::make_shared<testsupport::FakeClock>();
    Error err = sendFinalGoalCheckpoint(*NewClient(server.URL()), *clock, Context::Background(), GoalTask(), cp);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_THAT(err.Message(), StartsWith(c.err)) << c.name;
    }
    EXPECT_EQ(server.Requests().size(), c.attempts) << c.name;
    // One sleep lies between two attempts: one attempt expects an empty list, two expect a single
    // 1 s.
    EXPECT_EQ(clock->Sleeps(), std::vector<Duration>(c.attempts - 1, 1s)) << c.name;
  }
}

}  // namespace
}  // namespace tavix::daemon
