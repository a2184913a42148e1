#include "daemon/runner/exec_drain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <future>
#include <string>
#include <vector>

#include "base/strings.h"
#include "daemon/outbox/report_outbox.h"
#include "daemon/scripted_backend.h"
#include "daemon/serverlink/client.h"
#include "support/captured_log.h"
#include "support/fake_daemon_api.h"
#include "support/guard.h"
#include "support/manual_clock.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testing::Completed;
using testing::Outcome;
using testing::ScriptedBackend;
using testing::ScriptedRun;
using testing::SessionStatus;
using testing::Text;
using testing::Thinking;
using testing::ToolResult;
using testing::ToolUse;
using testsupport::Reply;

constexpr const char* kMessagesRoute = "POST /api/daemon/tasks/{task}/messages";
constexpr const char* kSessionRoute = "POST /api/daemon/tasks/{task}/session";
const std::string kTask = "task-0123456789";

// A drain against the fake daemon API on a manual clock. The scripted backend holds its
// run at `gate` where a test wants to look at what was posted so far.
class DrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = NewClient(api.URL());
    settings.clock = clock;
    settings.postMessages = [this](const Context& c, const std::vector<TaskMessageData>& batch) {
      return client->ReportTaskMessages(c, kTask, batch);
    };
    settings.pinSession = [this](const Context& c, const std::string& session, const std::string& dir,
                                 const std::string& state) {
      return client->PinTaskSessionWithContinuity(c, kTask, session, dir, state);
    };
  }

  std::future<executeOutcome> Start(agent::ExecOptions opts = {}, Context ctx = Context::Background()) {
    return std::async(std::launch::async, [this, opts = std::move(opts), ctx] {
      return executeAndDrainWith(settings, ctx, backend, "do the task", log.logger, nullptr, opts, kTask, seq);
    });
  }

  static executeOutcome Finish(std::future<executeOutcome>& f) {
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }

  // The records of each post, in order.
  std::vector<Json> Posts() const {
    std::vector<Json> out;
    for (const auto& c : api.Calls(kMessagesRoute)) out.push_back(c.Body()["messages"]);
    return out;
  }

  // Waits until the drain handled every message sent before the status message that
  // pins this session: the drain takes messages one by one, so the pin shows it got
  // that far.
  void WaitForPin(std::size_t n = 1) { ASSERT_TRUE(api.WaitForCalls(kSessionRoute, n)); }

  // One attempt in two halves: `first` runs and ends with a session pin, one flush
  // interval passes and its post arrives, then `rest` runs.
  executeOutcome FlushBetween(std::function<void(ScriptedRun&)> first, std::function<void(ScriptedRun&)> rest,
                              agent::ExecOptions opts = {}) {
    // The flusher sleeps on the clock beside the drain deadline and the watchdog where
    // those are on; the interval may pass only once all of them are parked, or the
    // flusher would start its first wait after the time moved and miss it.
    const std::size_t parked = 1 + (opts.Timeout > Duration::zero()) + (settings.idleWatchdog > Duration::zero());
    backend.Add([&](ScriptedRun& run) {
      first(run);
      run.Send(SessionStatus("sess-9"));
      if (gate.Recv(run.ctx)) rest(run);
    });
    auto f = Start(std::move(opts));
    WaitForPin();
    EXPECT_TRUE(api.Calls(kMessagesRoute).empty()) << "nothing is posted before the interval has passed";
    EXPECT_TRUE(clock->WaitForSleepers(parked));
    clock->Advance(500ms);
    EXPECT_TRUE(api.WaitForCalls(kMessagesRoute, 1));
    EXPECT_TRUE(gate.TrySend(1));
    return Finish(f);
  }

  bool LogHas(std::string_view text) const {
    for (const auto& l : log.Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  testsupport::FakeDaemonAPI api;
  std::shared_ptr<Client> client;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  testsupport::CapturedLog log;
  drainSettings settings;
  ScriptedBackend backend;
  messageSeqCounter seq{0};
  Queue<int> gate{1};
};

TEST_F(DrainTest, ResultWithoutMessagesPostsNothing) {
  agent::Result want = Completed("all done", "sess-1");
  want.Usage["model-a"] = {1, 2, 3, 4};
  backend.Add([&](ScriptedRun& run) { run.Finish(want); });
  auto f = Start();
  executeOutcome out = Finish(f);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.result.Status, "completed");
  EXPECT_EQ(out.result.Output, "all done");
  EXPECT_EQ(out.result.SessionID, "sess-1");
  EXPECT_EQ(out.result.Usage, want.Usage);
  EXPECT_EQ(out.tools, 0);
  EXPECT_TRUE(api.Calls(kMessagesRoute).empty());
}

TEST_F(DrainTest, StartErrorIsReturnedWithAnEmptyResult) {
  backend.AddStartError(NewError("agent program not found"));
  auto f = Start();
  executeOutcome out = Finish(f);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.Message(), "agent program not found");
  EXPECT_EQ(out.result.Status, "");
  EXPECT_TRUE(LogHas("backend execute returned error"));
}

// Tool and error records are numbered as they arrive; text and thinking are
// coalesced per interval and numbered at flush time, thinking before text.
TEST_F(DrainTest, PostsNumberedBatchesAtTheFlushInterval) {
  std::vector<std::string> traces;
  std::mutex tracesMu;
  agent::ExecOptions opts;
  opts.Cwd = "/work/dir";
  opts.SessionContinuityState = "new";
  opts.TraceCallback = [&](const std::string& channel, const std::string& content, const std::string& raw) {
    std::lock_guard lk(tracesMu);
    traces.push_back(channel + " " + content + " " + raw);
  };
  executeOutcome out = FlushBetween(
      [](ScriptedRun& run) {
        run.Send(Text("a"));
        run.Send(Text("b"));
        run.Send(ToolUse("Bash", "call-1", {{"command", "ls"}}));
        run.Send(Text("c"));
        run.Send(Thinking("hmm"));
        run.Send(ToolResult("", "call-1", std::string(10000, 'x')));
      },
      [](ScriptedRun& run) {
        run.Send(ToolResult("Read", "", "file"));  // more results than uses
        run.Send(ToolResult("Read", "", "file"));
        run.Send(agent::Message{.Type = "error", .Content = "disk full"});
        run.Send(Text("d"));
        run.Finish(Completed("done"));
      },
      opts);
  EXPECT_EQ(out.result.Status, "completed");
  EXPECT_EQ(out.tools, 1);

  std::vector<Json> posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0], Json::parse(R"([
    {"seq":1,"type":"tool_use","tool":"Bash","input":{"command":"ls"}},
    {"seq":2,"type":"tool_result","tool":"Bash","output":")" + std::string(8192, 'x') + R"("},
    {"seq":3,"type":"thinking","content":"hmm"},
    {"seq":4,"type":"text","content":"abc"}])"));
  EXPECT_EQ(posts[1], Json::parse(R"([
    {"seq":5,"type":"tool_result","tool":"Read","output":"file"},
    {"seq":6,"type":"tool_result","tool":"Read","output":"file"},
    {"seq":7,"type":"error","content":"disk full"},
    {"seq":8,"type":"text","content":"d"}])"));
  EXPECT_EQ(seq.load(), 8);

  auto pins = api.Calls(kSessionRoute);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].Body(), Json::parse(R"({"session_id":"sess-9","work_dir":"/work/dir",
                                            "session_continuity_state":"new"})"));
  std::lock_guard lk(tracesMu);
  ASSERT_EQ(traces.size(), 5u);
  EXPECT_EQ(traces[0],
            R"(display_event {"content":"a","metadata":{"source":"daemon_message"},"title":"Assistant","type":"assistant_text"} )");
  EXPECT_EQ(traces[3],
            R"(display_event {"content":"hmm","metadata":{"source":"daemon_message"},"title":"Thinking","type":"thinking"} )");
}

// The collected thinking text passes the run's scrubber, with the run's context and
// working directory, before it is posted.
TEST_F(DrainTest, ThinkingTextIsScrubbedBeforeItIsPosted) {
  std::vector<std::string> seen;
  settings.scrubThinking = [&](const Context&, const std::string& workDir, const std::string& text) {
    seen.push_back(workDir);
    return ReplaceAll(text, workDir, "<repository>");
  };
  agent::ExecOptions opts;
  opts.Cwd = "/work/dir";
  executeOutcome out = FlushBetween(
      [](ScriptedRun& run) { run.Send(Thinking("reading /work/dir/main.c")); },
      [](ScriptedRun& run) { run.Finish(Completed("done")); }, opts);
  EXPECT_EQ(out.result.Status, "completed");
  std::vector<Json> posts = Posts();
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0], Json::parse(R"([{"seq":1,"type":"thinking","content":"reading <repository>/main.c"}])"));
  EXPECT_EQ(seen, std::vector<std::string>{"/work/dir"});
}

// A post that fails keeps its batch for the next flush; the first records reach the
// server with the later ones, in order.
TEST_F(DrainTest, FailedPostIsResentWithTheNextFlush) {
  api.Script(kMessagesRoute, {Reply::Status(500), Reply::JSON(200, Json::object())});
  FlushBetween(
      [](ScriptedRun& run) {
        run.Send(ToolUse("Bash", "c1"));
        run.Send(Text("first"));
      },
      [](ScriptedRun& run) {
        run.Send(Text("second"));
        run.Finish(Completed("ok"));
      });

  std::vector<Json> posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1], Json::parse(R"([
    {"seq":1,"type":"tool_use","tool":"Bash"},
    {"seq":2,"type":"text","content":"first"},
    {"seq":3,"type":"text","content":"second"}])"));
  EXPECT_FALSE(LogHas("task messages dropped"));
}

TEST_F(DrainTest, BacklogBeyondItsByteLimitDropsTheOldestWithAWarning) {
  settings.retainedBytes = 30;
  api.Script(kMessagesRoute, {Reply::Status(500), Reply::JSON(200, Json::object())});
  FlushBetween(
      [](ScriptedRun& run) {
        run.Send(ToolResult("Bash", "c1", std::string(100, 'o')));
        run.Send(ToolUse("Read", "c2"));
      },
      [](ScriptedRun& run) { run.Finish(Completed("ok")); });

  std::vector<Json> posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1], Json::parse(R"([{"seq":2,"type":"tool_use","tool":"Read"}])"));
  EXPECT_TRUE(LogHas("task messages dropped: the unsent backlog exceeds its limit count=1 first_seq=1 last_seq=1"));
}

// Lets the final flush's back-off waits pass on the clock until the attempt returns,
// and gives the waits it let pass. The flusher has stopped once the first post arrives;
// the wait for the drain's end may still be parked for a moment, but its end lies
// beyond any back-off wait, so the first wake is always the back-off's.
std::vector<Duration> RunOutTheBackOff(std::future<executeOutcome>& f, testsupport::FakeDaemonAPI& api,
                                       testsupport::ManualClock& clock) {
  std::vector<Duration> waits;
  EXPECT_TRUE(api.WaitForCalls(kMessagesRoute, 1));
  // Bounded by real time, not by a count of turns: while only the drain's end wait is
  // parked, each turn passes at once, and a busy machine may take longer than many
  // such turns to park the next back-off wait.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until && f.wait_for(0s) != std::future_status::ready) {
    if (!clock.WaitForSleepers(1, 20ms)) continue;
    const Duration wait = clock.UntilFirstWake();
    if (wait >= kDrainFinalFlushWindow / 3) {  // not a back-off wait: give the flusher a moment
      f.wait_for(1ms);
      continue;
    }
    waits.push_back(wait);
    clock.Advance(wait);
  }
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return waits;
}

// An outage of the messages route as the run ends: the last batch waits it out with
// back-off, and the outcome is returned only once the transcript got through.
TEST_F(DrainTest, LastBatchOutlastsAnOutageBeforeTheOutcome) {
  std::vector<Reply> replies(8, Reply::Status(503));
  replies.push_back(Reply::JSON(200, Json::object()));
  api.Script(kMessagesRoute, replies);
  backend.Add([&](ScriptedRun& run) {
    run.Send(ToolUse("Bash", "c1"));
    run.Send(Text("late words"));
    run.Finish(Completed("ok"));
  });
  const SysTime start = clock->Now();
  auto f = Start();
  EXPECT_EQ(RunOutTheBackOff(f, api, *clock), (std::vector<Duration>{250ms, 500ms, 1s, 2s, 4s, 5s, 5s, 5s}));
  EXPECT_EQ(f.get().result.Status, "completed");
  std::vector<Json> posts = Posts();
  ASSERT_EQ(posts.size(), 9u);
  EXPECT_EQ(posts[8], Json::parse(R"([{"seq":1,"type":"tool_use","tool":"Bash"},
                                      {"seq":2,"type":"text","content":"late words"}])"));
  EXPECT_FALSE(LogHas("task messages lost"));
  EXPECT_LT(clock->Now() - start, kDrainFinalFlushWindow);
}

// An outage that outlasts the window gives the records up at its end, counted exactly;
// once the task is being stopped the window is the shorter stop window, so a daemon
// stop keeps its bound.
TEST_F(DrainTest, LastBatchIsGivenUpAtTheEndOfItsWindow) {
  enum class Cancel { never, beforeTheEnd, duringTheRetries };
  struct Case {
    Cancel cancel;
    Duration window;
  };
  for (const Case& c : {Case{Cancel::never, kDrainFinalFlushWindow},
                        Case{Cancel::beforeTheEnd, kDrainFinalFlushStopWindow},
                        Case{Cancel::duringTheRetries, kDrainFinalFlushStopWindow}}) {
    SCOPED_TRACE(static_cast<int>(c.cancel));
    testsupport::FakeDaemonAPI down;
    down.Script(kMessagesRoute, Reply::Status(503));
    std::shared_ptr<Client> downClient = NewClient(down.URL());
    testsupport::CapturedLog runLog;
    auto [ctx, cancel] = WithCancel(Context::Background());
    settings.postMessages = [&, cancel = cancel](const Context& c2, const std::vector<TaskMessageData>& batch) {
      Error err = downClient->ReportTaskMessages(c2, kTask, batch);
      if (c.cancel == Cancel::duringTheRetries) cancel();  // the stop comes while the flush retries
      return err;
    };
    ScriptedBackend b;
    b.Add([&](ScriptedRun& run) {
      run.Send(Text("words"));
      run.Send(ToolUse("Bash", "c1"));
      if (c.cancel != Cancel::beforeTheEnd) return run.Finish(Completed("ok"));
      run.Send(SessionStatus("s"));
      run.WaitForCancel();
    });
    const SysTime start = clock->Now();
    auto f = std::async(std::launch::async, [&, ctx = ctx] {
      return executeAndDrainWith(settings, ctx, b, "p", runLog.logger, nullptr, {}, kTask, seq);
    });
    if (c.cancel == Cancel::beforeTheEnd) {
      ASSERT_TRUE(api.WaitForCalls(kSessionRoute, 1));
      cancel();
    }
    RunOutTheBackOff(f, down, *clock);
    EXPECT_EQ(clock->Now() - start, c.window);
    std::size_t lost = 0;
    for (const auto& l : runLog.Lines()) {
      if (l.find("task messages lost") == std::string::npos) continue;
      ++lost;
      EXPECT_NE(l.find("count=2 "), std::string::npos) << l;
    }
    EXPECT_EQ(lost, 1u);
    cancel();
  }
}

// An outage longer than the window: the last batch is not lost but kept in the report
// outbox for its later delivery, and only what the server did not take stays there.
TEST_F(DrainTest, LastBatchThatOutlastsItsWindowStaysKeptForLaterDelivery) {
  testsupport::FakeDaemonAPI down;
  down.Script(kMessagesRoute, Reply::Status(503));
  std::shared_ptr<Client> downClient = NewClient(down.URL());
  settings.postMessages = [&](const Context& c, const std::vector<TaskMessageData>& batch) {
    return downClient->ReportTaskMessages(c, kTask, batch);
  };
  ReportOutbox outbox(OutboxSettings{"", client, clock, log.logger});
  settings.keepLastBatch = keepLastBatchIn(outbox, kTask);
  backend.Add([&](ScriptedRun& run) {
    run.Send(Text("words"));
    run.Send(ToolUse("Bash", "c1"));
    run.Finish(Completed("ok"));
  });
  auto f = Start();
  RunOutTheBackOff(f, down, *clock);
  EXPECT_FALSE(LogHas("task messages lost"));
  EXPECT_TRUE(LogHas("task messages kept for a later delivery: the last batch could not be posted count=2"));
  std::vector<TaskReport> kept = outbox.kept(kTask);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Kind, "messages");
  EXPECT_EQ(Json::parse(kept[0].Body.dump()), Json::parse(R"({"messages":[
    {"seq":1,"type":"tool_use","tool":"Bash"},{"seq":2,"type":"text","content":"words"}]})"));
  // The server back, the outbox delivers them.
  EXPECT_TRUE(outbox.deliverPending(Context::Background()));
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Posts()[0].size(), 2u);

  // A last batch the server takes leaves nothing kept.
  backend.Add([&](ScriptedRun& run) {
    run.Send(Text("more"));
    run.Finish(Completed("ok"));
  });
  settings.postMessages = [this](const Context& c, const std::vector<TaskMessageData>& batch) {
    return client->ReportTaskMessages(c, kTask, batch);
  };
  auto g = Start();
  Finish(g);
  EXPECT_TRUE(outbox.empty());
  EXPECT_EQ(Posts().size(), 2u);
}

// While the task runs, a post that failed is tried again with back-off (as the final
// flush backs off), not at every flush interval; the server back, the flushes go on.
TEST_F(DrainTest, FailedPostsWhileTheTaskRunsBackOff) {
  std::vector<Reply> replies(6, Reply::Status(503));
  replies.push_back(Reply::JSON(200, Json::object()));
  api.Script(kMessagesRoute, replies);
  backend.Add([&](ScriptedRun& run) {
    run.Send(Text("working"));
    run.Send(SessionStatus("sess-9"));
    if (gate.Recv(run.ctx)) run.Finish(Completed("ok"));
  });
  auto f = Start();
  WaitForPin();
  // Twenty flush intervals, each let pass once the flusher is back in its wait.
  for (std::size_t i = 1; i <= 20; ++i) {
    ASSERT_TRUE(clock->WaitForSleeps(i));
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(500ms);
  }
  ASSERT_TRUE(clock->WaitForSleeps(21));
  // Posts at 0.5, 1, 1.5, 2.5, 4.5 and 8.5 s: the waits after a failure are 250 ms,
  // 500 ms, 1 s, 2 s, 4 s and then 5 s, each rounded up to the next flush.
  EXPECT_EQ(Posts().size(), 6u);
  EXPECT_TRUE(gate.TrySend(1));
  Finish(f);
  std::vector<Json> posts = Posts();
  ASSERT_EQ(posts.size(), 7u);
  EXPECT_EQ(posts[6], Json::parse(R"([{"seq":1,"type":"text","content":"working"}])"));
}

// A flood of output becomes records of bounded size, cut between characters and
// numbered in order, sent in posts of bounded size.
TEST_F(DrainTest, LongTextIsCutIntoBoundedRecordsAndPosts) {
  settings.recordBytes = 8;
  settings.postBytes = 30;  // two records of "text" and 8 bytes
  const std::string text = "h\xc3\xa9llo w\xc3\xb6rld \xe2\x82\xac\xe2\x82\xac\xe2\x82\xac \xf0\x9f\x99\x82 end";
  backend.Add([&](ScriptedRun& run) {
    run.Send(Text(text.substr(0, 10)));
    run.Send(Text(text.substr(10)));
    run.Finish(Completed("ok"));
  });
  auto f = Start();
  Finish(f);
  std::string joined;
  std::int64_t want = 1;
  for (const Json& post : Posts()) {
    std::size_t bytes = 0;
    for (const Json& r : post) {
      const std::string part = r.at("content").get<std::string>();
      EXPECT_EQ(r.at("seq").get<std::int64_t>(), want++);
      EXPECT_LE(part.size(), 8u);
      EXPECT_FALSE(part.empty());
      EXPECT_NE(static_cast<unsigned char>(part[0]) & 0xC0, 0x80) << "a record starts inside a character";
      bytes += part.size() + 4;
      joined += part;
    }
    EXPECT_LE(bytes, 30u);
  }
  EXPECT_EQ(joined, text);
  EXPECT_GT(want, 5);
}

// A 30 MiB tool input, tool output and error each stay within the record bound: the
// tool use is still one record followed by its result, the error's text arrives whole
// in consecutive records, and nothing is dropped.
TEST_F(DrainTest, HugeToolRecordsAndErrorsStayWithinTheRecordBound) {
  constexpr std::size_t kHuge = std::size_t{30} << 20;
  const std::string error(kHuge, 'e');
  backend.Add([&](ScriptedRun& run) {
    run.Send(ToolUse("Write", "c1", Json{{"path", "a.txt"}, {"content", std::string(kHuge, 'x')}}));
    run.Send(ToolResult("", "c1", std::string(kHuge, 'y')));
    run.Send(agent::Message{.Type = "error", .Content = error});
    run.Finish(Completed("ok"));
  });
  auto f = Start();
  // 90 MiB through the drain: the bound only guards against a hang.
  EXPECT_EQ(f.wait_for(testsupport::Guard(60s)), std::future_status::ready);
  f.get();
  std::vector<Json> records;
  for (const Json& post : Posts()) {
    EXPECT_LE(MarshalGo(post).size(), kDrainPostBytes + kDrainRecordBytes);
    for (const Json& r : post) records.push_back(r);
  }
  ASSERT_EQ(records.size(), 2 + kHuge / kDrainRecordBytes);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].at("seq").get<std::int64_t>(), static_cast<std::int64_t>(i + 1));
    EXPECT_LE(MarshalGo(records[i]).size(), kDrainRecordBytes + 100) << records[i].value("type", "");
  }
  EXPECT_EQ(records[0].at("type"), "tool_use");
  EXPECT_EQ(records[0].at("input").at("path"), "a.txt");
  EXPECT_TRUE(records[0].at("input").at("content").get<std::string>().starts_with("xxxx"));
  EXPECT_EQ(records[1].at("type"), "tool_result");
  EXPECT_EQ(records[1].at("tool"), "Write") << "the result is still paired with its use";
  EXPECT_EQ(records[1].at("output").get<std::string>().size(), kToolOutputLimit);
  std::string joined;
  for (std::size_t i = 2; i < records.size(); ++i) {
    EXPECT_EQ(records[i].at("type"), "error");
    joined += records[i].at("content").get<std::string>();
  }
  EXPECT_EQ(joined, error);
  EXPECT_FALSE(LogHas("task messages dropped"));
  EXPECT_FALSE(LogHas("task messages lost"));
  EXPECT_TRUE(LogHas("tool input shortened"));
}

// Drops are counted record by record: what the server took is never counted, and a
// post the server refuses outright is dropped alone, not resent forever.
TEST_F(DrainTest, RefusedPostDropsOnlyItsOwnRecords) {
  settings.postBytes = 1;  // one record per post
  api.Script(kMessagesRoute, {Reply::JSON(200, Json::object()), Reply::Status(400, "bad record"),
                              Reply::JSON(200, Json::object())});
  backend.Add([&](ScriptedRun& run) {
    run.Send(ToolUse("Bash", "c1"));
    run.Send(ToolUse("Read", "c2"));
    run.Send(ToolUse("Grep", "c3"));
    run.Finish(Completed("ok"));
  });
  auto f = Start();
  Finish(f);
  std::vector<Json> posts = Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2], Json::parse(R"([{"seq":3,"type":"tool_use","tool":"Grep"}])"));
  std::vector<std::string> drops;
  for (const auto& l : log.Lines())
    if (l.find("task messages dropped") != std::string::npos) drops.push_back(l);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_NE(drops[0].find("count=1 first_seq=2 last_seq=2"), std::string::npos) << drops[0];
  EXPECT_FALSE(LogHas("task messages lost"));
}

TEST_F(DrainTest, CancelledTaskStillPostsWhatArrived) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  backend.Add([&](ScriptedRun& run) {
    run.Send(Text("partial"));
    run.Send(SessionStatus("s"));
    run.WaitForCancel();
  });
  auto f = Start({}, ctx);
  WaitForPin();
  cancel();
  executeOutcome out = Finish(f);
  EXPECT_EQ(out.result.Status, "cancelled");
  EXPECT_EQ(out.result.Error, "task cancelled by upstream context (server cancel or daemon shutdown)");
  std::vector<Json> posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0], Json::parse(R"([{"seq":1,"type":"text","content":"partial"}])"));
}

// A stop kills the agent, and the agent's own result (a failure, by its looks) may be
// what the drain sees first: the run still counts as cancelled, whichever came first.
TEST_F(DrainTest, AResultDeliveredAsTheCancelKillsTheAgentIsACancellation) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto [ctx, cancel] = WithCancel(Context::Background());
    backend.Add([&](ScriptedRun& run) {
      agent::Result killed;
      killed.Status = "aborted";
      killed.Error = "execution cancelled";
      run.Send(SessionStatus("s"));
      run.FinishAfterCancel(killed);
    });
    auto f = Start({}, ctx);
    WaitForPin(static_cast<std::size_t>(round) + 1);
    cancel();
    executeOutcome out = Finish(f);
    EXPECT_EQ(out.result.Status, "cancelled");
  }
}

TEST_F(DrainTest, DrainDeadlineIsTheTimeoutPlusThirtySeconds) {
  agent::ExecOptions opts;
  opts.Timeout = 10min;
  backend.Add([](ScriptedRun& run) { run.WaitForCancel(); });
  auto f = Start(opts);
  ASSERT_TRUE(clock->WaitForSleepers(2));  // the flusher and the drain deadline
  clock->Advance(10min + 29s);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  clock->Advance(1s);
  executeOutcome out = Finish(f);
  EXPECT_EQ(out.result.Status, "timeout");
  EXPECT_EQ(out.result.Error, "agent did not produce result within drain timeout");
}

// The watchdog's tick is half of a short window, so a silent agent is stopped on the
// first tick at or past its window.
TEST_F(DrainTest, IdleWatchdogFiresWithinOneTickOfItsWindow) {
  settings.idleWatchdog = 20ms;
  backend.Add([](ScriptedRun& run) {
    run.WaitForCancel();
    run.Finish(Outcome("aborted"));
  });
  const SysTime start = clock->Now();
  auto f = Start();
  for (int i = 0; i < 10 && f.wait_for(0s) != std::future_status::ready; ++i) {
    ASSERT_TRUE(clock->WaitForSleepers(2));  // the flusher and the watchdog
    clock->Advance(10ms);
    if (clock->Now() - start >= 20ms) break;
  }
  executeOutcome out = Finish(f);
  EXPECT_EQ(clock->Now() - start, 20ms);
  EXPECT_EQ(out.result.Status, "idle_watchdog");
  EXPECT_EQ(out.result.Error,
            "agent produced no new messages for 20ms and message queue was empty; force-stopped by idle watchdog");
  EXPECT_TRUE(LogHas("idle watchdog firing: no agent activity, force-stopping run"));
}

TEST_F(DrainTest, IdleWatchdogSpareARunWithToolsInFlightWhenTheToolWindowIsOff) {
  settings.idleWatchdog = 20ms;
  settings.toolWatchdog = 0s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  backend.Add([](ScriptedRun& run) {
    run.Send(ToolUse("Bash", "c1"));
    run.Send(SessionStatus("s"));
    run.WaitForCancel();
  });
  auto f = Start({}, ctx);
  WaitForPin();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(clock->WaitForSleepers(2));
    clock->Advance(10ms);
  }
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  cancel();
  EXPECT_EQ(Finish(f).result.Status, "cancelled");
}

// Idleness is an interval: a wall clock set an hour ahead does not make a working
// agent look silent for an hour.
TEST_F(DrainTest, AWallClockStepDoesNotFireTheIdleWatchdog) {
  settings.idleWatchdog = 20ms;
  auto [ctx, cancel] = WithCancel(Context::Background());
  backend.Add([](ScriptedRun& run) { run.WaitForCancel(); });
  auto f = Start({}, ctx);
  ASSERT_TRUE(clock->WaitForSleepers(2));  // the flusher and the watchdog
  clock->StepWall(1h);
  clock->Advance(10ms);  // one tick of the watchdog, half its window
  ASSERT_TRUE(clock->WaitForSleepers(2));
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  cancel();
  EXPECT_EQ(Finish(f).result.Status, "cancelled");
}

TEST(IdleWatchdogTick, FollowsTheWindow) {
  EXPECT_EQ(idleWatchdogTick(20s), 10s);
  EXPECT_EQ(idleWatchdogTick(2min), 30s);
  EXPECT_EQ(idleWatchdogTick(60s), 30s);
  EXPECT_EQ(idleWatchdogTick(59s), 29500ms);
  EXPECT_EQ(idleWatchdogTick(Duration(1)), Duration(1));
  EXPECT_EQ(idleWatchdogReason(30min),
            "agent produced no new messages for 30m0s and message queue was empty; force-stopped by idle watchdog");
}

// Code-atlas runs tell the server what kind of work goes on and nothing of its content.
TEST_F(DrainTest, ActivityOnlyModeKeepsContentOnTheMachine) {
  backend.Add([](ScriptedRun& run) {
    run.Send(Thinking("looking at secret.go"));
    run.Send(agent::Message{.Type = "codex-progress", .Content = "reading secret.go"});
    run.Send(Text("the secret is 42"));
    run.Send(ToolUse("Bash", "c1", {{"command", "cat secret.go"}}));
    run.Send(ToolResult("Bash", "c1", "42"));
    run.Send(agent::Message{.Type = "error", .Content = "secret path /src/x"});
    run.Send(SessionStatus("s"));
    run.Finish(Completed("atlas"));
  });
  auto f = Start({}, withCodeAtlasExecution(Context::Background()));
  Finish(f);
  std::vector<Json> posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0], Json::parse(R"([
    {"seq":1,"type":"thinking","content":"Agent is analyzing repository structure and business-flow evidence."},
    {"seq":2,"type":"tool_use","tool":"Bash"},
    {"seq":3,"type":"tool_result","tool":"Bash","output":"Tool completed."},
    {"seq":4,"type":"error","content":"The Agent reported an execution error."}])"));
  EXPECT_TRUE(api.Calls(kSessionRoute).empty());
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST_F(DrainTest, ActivityOnlyInactivityNamesTheConnectionState) {
  struct Case {
    std::vector<std::string> kinds;
    std::string status;
    std::string wantError;
  };
  for (const Case& c : std::vector<Case>{
           {{"connection_failed"}, "timeout", "provider_connection_failed"},
           {{"connection_failed", "analyzing"}, "timeout", "agent_inactive"},
           {{"reconnecting"}, "completed", ""},
       }) {
    ScriptedBackend b;
    b.Add([&](ScriptedRun& run) {
      for (const auto& k : c.kinds) run.Activity(k);
      run.Finish(Outcome(c.status));
    });
    executeOutcome out = executeAndDrainWith(settings, withCodeAtlasExecution(Context::Background()), b, "p",
                                             log.logger, nullptr, {}, kTask, seq);
    EXPECT_EQ(out.result.Status, c.status);
    EXPECT_EQ(out.result.Error, c.wantError) << c.kinds.back();
  }
}

// What the code-atlas reporter is told; calls come from the drain and the backend.
class RecordingReporter final : public atlasActivityReporter {
 public:
  void observe(std::string_view kind) override {
    std::lock_guard lk(mu);
    kinds.emplace_back(kind);
  }
  void stop() override { stops.fetch_add(1); }
  std::mutex mu;  // guards kinds
  std::vector<std::string> kinds;
  std::atomic<int> stops{0};
};

TEST_F(DrainTest, CodeAtlasReporterHearsTheKindOfWork) {
  auto reporter = std::make_shared<RecordingReporter>();
  settings.sendActivity = [](const Context&, const TaskActivity&) { return Error{}; };
  settings.atlasReporter = [&](const Context&, activitySendFunc send) {
    EXPECT_TRUE(send);
    return reporter;
  };
  backend.Add([](ScriptedRun& run) {
    run.Activity("generating");
    run.Activity("connection_failed");
    run.Send(ToolUse("Bash", "c1"));
    run.Send(ToolResult("Bash", "c1", "ok"));
    run.Finish(Completed("ok"));
  });
  executeAndDrainWith(settings, withCodeAtlasExecution(Context::Background(), /*repair=*/true), backend, "p",
                      log.logger, nullptr, {}, kTask, seq);
  // A correction turn is repairing from its start, also by what its messages show.
  EXPECT_EQ(reporter->kinds, (std::vector<std::string>{"repairing", "repairing", "connection_failed",
                                                       "tool_running", "repairing"}));
  EXPECT_EQ(reporter->stops.load(), 1);

  // The first run is analysing.
  reporter->kinds.clear();
  backend.Add([](ScriptedRun& run) {
    run.Send(ToolResult("Bash", "c1", "ok"));
    run.Finish(Completed("ok"));
  });
  executeAndDrainWith(settings, withCodeAtlasExecution(Context::Background()), backend, "p", log.logger, nullptr, {},
                      kTask, seq);
  EXPECT_EQ(reporter->kinds, (std::vector<std::string>{"analyzing", "analyzing"}));
}

class RecordingObserver final : public startupObserverHooks {
 public:
  void MarkExecuteStart() override {}
  void MarkExecutionResult(const std::string&, const std::string&) override {}
  bool MarkFirstAssistantOutput() override { return calls.fetch_add(1) == 0; }
  std::string SessionMode() const override { return "new"; }
  std::atomic<int> calls{0};
};

TEST_F(DrainTest, AssistantTextMarksFirstOutputAndChainsTheActivityHook) {
  RecordingObserver obs;
  std::vector<std::string> kinds;
  agent::ExecOptions opts;
  opts.OnActivity = [&](const std::string& kind) { kinds.push_back(kind); };
  opts.SuppressThinkingTranscript = true;
  backend.Add([](ScriptedRun& run) {
    run.Activity("generating");
    run.Send(Thinking("private"));
    run.Send(Text(""));
    run.Send(Text("one"));
    run.Send(Text("two"));
    run.Finish(Completed("ok"));
  });
  executeOutcome out =
      executeAndDrainWith(settings, Context::Background(), backend, "p", log.logger, &obs, opts, kTask, seq);
  EXPECT_EQ(out.result.Status, "completed");
  EXPECT_EQ(obs.calls.load(), 2);
  EXPECT_EQ(kinds, std::vector<std::string>{"generating"});
  std::vector<Json> posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0], Json::parse(R"([{"seq":1,"type":"text","content":"onetwo"}])"));
}

}  // namespace
}  // namespace tavix::daemon
