#include "localrun/reporter.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "localrun/localrun_fixture.h"

namespace tavix::localrun {
namespace {

using namespace std::chrono_literals;
using testing::LocalRunTest;
using testing::textMessage;
using testsupport::Reply;

const std::vector<Duration> kQuickBackoffs{1ms, 1ms, 1ms};

class ReporterTest : public LocalRunTest {
 protected:
  ReporterTest() { server.On("POST", "/api/local-run*", Reply::JSON(201, {{"id", "m"}})); }

  localRunReporter runReporter(std::string runID, Duration drain = 10s, int queue = 0,
                               std::shared_ptr<const localRunMessageSpooler> withSpool = nullptr) {
    localRunReporter r = newLocalRunReporterWithOptions(verbs, std::move(runID), withSpool ? withSpool : spool,
                                                        queue, drain, kQuickBackoffs);
    captureOutput(r);
    return r;
  }
  void captureOutput(const localRunReporter& r) {
    r.setStderr([this](std::string_view s) {
      std::lock_guard lk(outMu);
      stderrText += s;
    });
  }
  std::string Stderr() {
    std::lock_guard lk(outMu);
    return stderrText;
  }

  std::mutex outMu;
  std::string stderrText;  // outMu
};

localCLIMessage typed(std::string type, std::string content, Json input = nullptr) {
  localCLIMessage m;
  m.Type = std::move(type);
  m.Content = std::move(content);
  m.Input = std::move(input);
  return m;
}

TEST_F(ReporterTest, RunMessagesAreFilteredNumberedAndSentInOrder) {
  localRunReporter r = runReporter("R");
  r.Post(typed("text", "  \n"));                 // nothing to say: dropped
  r.Post(typed("tool_use", ""));                  // a tool call counts without content
  r.Post(typed("text", "hello"));
  localCLIMessage keyed = textMessage("keyed", " k ");
  keyed.Source = "  ";
  r.Post(keyed);
  localCLIMessage output = typed("text", "");
  output.Output = "out";
  r.Post(output);
  ASSERT_FALSE(r.Flush(Context::Background()));

  auto reqs = server.RequestsTo("POST", "/api/local-runs/R/messages");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].JSONBody(), Json({{"type", "tool_use"}, {"source", "local-run"}, {"source_key", "local-run:R:seq:1"}}));
  EXPECT_EQ(reqs[1].JSONBody().value("source_key", ""), "local-run:R:seq:2");
  EXPECT_EQ(reqs[2].JSONBody(), Json({{"type", "text"}, {"content", "keyed"}, {"source_key", "k"}}));
  EXPECT_EQ(reqs[3].JSONBody().value("source_key", ""), "local-run:R:seq:3");
  r.Close();
  EXPECT_EQ(Stderr(), "");
}

TEST_F(ReporterTest, DiscussionShowsOnlyVisibleItemsAndKeepsItsScopeAfterBindRun) {
  localRunReporter r = newLocalDiscussionReporter(verbs, " D ", " S ", spool);
  localCLIMessage final = typed("final", " ");
  final.Output = "answer";
  r.Post(typed("tool_use", "ls"));
  r.Post(typed("tool_result", "files"));
  r.Post(typed("text", "thinking"));
  r.Post(typed("text", "other kind", {{"kind", "note"}}));
  r.Post(typed("user_input", " /TavixCreateIssue "));
  r.Post(final);
  r.Post(typed("user_input", "please plan"));
  r.Post(typed("text", "Which one?", {{"kind", "user_input_request"}}));
  ASSERT_FALSE(r.Flush(Context::Background()));

  auto reqs = server.RequestsTo("POST", "/api/local-run-discussions/D/messages");
  ASSERT_EQ(reqs.size(), 3u);
  std::string invocation;
  ASSERT_TRUE(RE2::FullMatch(reqs[0].JSONBody().value("source_key", ""),
                             R"(local-run:S:invocation:([0-9a-f]{16}):seq:1)", &invocation));
  EXPECT_EQ(reqs[0].JSONBody().value("output", ""), "answer");
  EXPECT_EQ(reqs[2].JSONBody().value("source_key", ""), "local-run:S:invocation:" + invocation + ":seq:3");

  r.BindRun(" R ");
  r.Post(typed("tool_use", ""));  // a run shows everything again
  ASSERT_FALSE(r.Flush(Context::Background()));
  auto runReqs = server.RequestsTo("POST", "/api/local-runs/R/messages");
  ASSERT_EQ(runReqs.size(), 1u);
  EXPECT_EQ(runReqs[0].JSONBody().value("source_key", ""), "local-run:S:invocation:" + invocation + ":seq:4");
  r.Close();
}

TEST_F(ReporterTest, WithoutATargetEveryMessageIsDropped) {
  localRunReporter r = runReporter("");
  r.Post(textMessage("lost"));
  ASSERT_FALSE(r.Flush(Context::Background()));
  r.Close();
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(spool->Count(""), 0u);
}

TEST_F(ReporterTest, RetriesUntilTheServerRecovers) {
  server.OnSequence("POST", "/api/local-runs/R/messages",
                    {Reply::Status(503), Reply::Status(500), Reply::JSON(201, {{"id", "m1"}})});
  localRunReporter r = runReporter("R");
  r.Post(textMessage("hello", "k1"));
  ASSERT_FALSE(r.Flush(Context::Background()));
  EXPECT_EQ(server.RequestsTo("POST", "/api/local-runs/R/messages").size(), 3u);
  EXPECT_EQ(spool->Count(""), 0u);
  r.Close();
  EXPECT_EQ(Stderr(), "");
}

TEST_F(ReporterTest, UndeliveredMessagesAreSpooledAndCloseResendsThemOnceTheServerRecovers) {
  server.On("POST", "/api/local-runs/R/messages", Reply::Status(500, "down"));
  localRunReporter r = runReporter("R");
  r.Post(textMessage("one", "k1"));
  r.Post(textMessage("two", "k2"));
  ASSERT_FALSE(r.Flush(Context::Background()));
  // Four tries of the first; the second waits behind it, which was tried once more.
  EXPECT_EQ(server.RequestsTo("POST", "/api/local-runs/R/messages").size(), 5u);
  EXPECT_EQ(spool->Count("R"), 2u);

  server.On("POST", "/api/local-runs/R/messages", Reply::JSON(201, {{"id", "m"}}));
  r.Close();
  EXPECT_EQ(spool->Count(""), 0u);
  EXPECT_EQ(postedKeys("/api/local-runs/R/messages").size(), 7u);
  EXPECT_EQ(Stderr(), "");
  r.Post(textMessage("late"));  // closed: dropped
  EXPECT_EQ(Error(r.Flush(Context::Background())).Message(), "local run reporter is closed");
}

TEST_F(ReporterTest, UndeliverableMessagesWithoutASpoolAreWarnedOf) {
  server.On("POST", "/api/local-run*", Reply::Status(500));
  struct Case {
    const char* name;
    localRunReporter reporter;
    std::string warning;
  };
  std::vector<Case> cases;
  cases.push_back({"run without spool",
                   newLocalRunReporterWithOptions(verbs, "R", nullptr, 0, 10s, kQuickBackoffs),
                   "tavix: failed to sync local run message and no spool is configured"});
  cases.push_back({"discussion", newLocalDiscussionReporter(verbs, "D", "", spool),
                   "tavix: failed to sync local discussion message"});
  for (Case& c : cases) {
    std::vector<std::string> seen;
    std::mutex mu;
    c.reporter.setDiagnosticHandler([&](std::string_view w) {
      std::lock_guard lk(mu);
      seen.emplace_back(w);
    });
    c.reporter.Post(typed("final", "done"));
    ASSERT_FALSE(c.reporter.Flush(Context::Background())) << c.name;
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, std::vector<std::string>{c.warning}) << c.name;
  }
  // A discussion's messages are never spooled.
  EXPECT_EQ(spool->Count(""), 0u);
  for (Case& c : cases) c.reporter.Close();
}

TEST_F(ReporterTest, CloseIsBoundedByTheDrainTimeAgainstAServerThatNeverAnswers) {
  server.On("POST", "/api/local-runs/R/messages", Reply::Hang());
  localRunReporter r = runReporter("R", 300ms, 128);
  r.Post(textMessage("first", "k0"));
  ASSERT_TRUE(server.WaitForRequest("POST", "/api/local-runs/R/messages"));  // the sender is stuck on it
  for (int i = 1; i <= 129; ++i) r.Post(textMessage("m", "k" + std::to_string(i)));
  // 128 places: the last one overflowed straight to the spool.
  EXPECT_EQ(spool->Count("R"), 1u);

  const auto start = std::chrono::steady_clock::now();
  r.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // a safety net: unbounded would be hours
  EXPECT_EQ(spool->Count("R"), 130u);
  EXPECT_EQ(Stderr(),
            "tavix: 130 local run messages remain queued for later sync; run `tavix local-run "
            "sync-pending` to retry.\n");
}

// A server that is away, then back: the messages of the outage wait in the spool, the
// later ones wait behind them, and the server gets them all once each and in the order
// they were posted: at the next message, or on the retry while nothing new comes.
TEST_F(ReporterTest, AfterAnOutageTheServerGetsTheRunsMessagesInOrder) {
  std::mutex mu;
  std::condition_variable tookOne;
  bool up = false;                // mu
  std::vector<std::string> took;  // mu; the keys the server accepted, in order
  server.OnHandler("POST", "/api/local-runs/R/messages", [&](const net::ServerRequest& req) {
    std::lock_guard lk(mu);
    if (!up) return net::ServerResponse::Text(503, "{}");
    took.push_back(ParseJSON(req.body)->value("source_key", ""));
    tookOne.notify_all();
    return net::ServerResponse::Text(201, "{\"id\":\"m\"}");
  });
  auto accepted = [&] {
    std::lock_guard lk(mu);
    return took;
  };
  struct Case {
    const char* name;
    bool nextMessage;  // the server's return is met by a new message, else by the retry alone
  } cases[] = {{"a new message", true}, {"the retry", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      up = false;
      took.clear();
    }
    localRunReporter r = runReporter("R");
    r.Post(textMessage("prompt 1", "k1"));
    r.Post(textMessage("reply 1", "k2"));
    ASSERT_FALSE(r.Flush(Context::Background()));
    EXPECT_EQ(spool->Count("R"), 2u);
    {
      std::lock_guard lk(mu);
      up = true;
    }
    if (!c.nextMessage) {
      std::unique_lock lk(mu);
      ASSERT_TRUE(tookOne.wait_for(lk, 60s, [&] { return took.size() >= 2; })) << "the spool was not retried";
    }
    r.Post(textMessage("prompt 2", "k3"));
    ASSERT_FALSE(r.Flush(Context::Background()));
    EXPECT_EQ(accepted(), (std::vector<std::string>{"k1", "k2", "k3"}));
    EXPECT_EQ(spool->Count("R"), 0u);
    r.Close();
    EXPECT_EQ(accepted(), (std::vector<std::string>{"k1", "k2", "k3"}));
    EXPECT_EQ(Stderr(), "");
  }
}

// A full queue sends a message straight to the spool while earlier ones still wait in
// the queue: those join the spool behind it, in the order they were posted, and the
// server gets all of them in that order once it takes messages again.
TEST_F(ReporterTest, AnOverflowKeepsTheOrderOfTheMessagesQueuedBeforeIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, firstSeen = false;  // mu
  std::vector<std::string> took;             // mu; the keys the server accepted, in order
  server.OnHandler("POST", "/api/local-runs/R/messages", [&](const net::ServerRequest& req) {
    const std::string key = ParseJSON(req.body)->value("source_key", "");
    std::unique_lock lk(mu);
    if (key == "k0" && !firstSeen) {  // the first try of the first message hangs, then fails
      firstSeen = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
      return net::ServerResponse::Text(503, "{}");
    }
    took.push_back(key);
    return net::ServerResponse::Text(201, "{\"id\":\"m\"}");
  });
  localRunReporter r = runReporter("R", 10s, 2);
  r.Post(textMessage("m", "k0"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return firstSeen; }));
  }
  for (const char* k : {"k1", "k2", "k3"}) r.Post(textMessage("m", k));  // two places: k3 overflows
  EXPECT_EQ(spool->Count("R"), 1u);
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r.Flush(Context::Background()));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(took, (std::vector<std::string>{"k0", "k1", "k2", "k3"}));
  }
  EXPECT_EQ(spool->Count("R"), 0u);
  r.Close();
  EXPECT_EQ(Stderr(), "");
}

// Interrupted while it drains against a server that never answers, Close spools what
// is queued and in flight at once and syncs nothing. With the drain notice on it says
// what it waits for; with its own line turned off it leaves telling the user what is
// left to the run.
TEST_F(ReporterTest, AnInterruptedDrainSpoolsEverythingAtOnce) {
  server.On("POST", "/api/local-runs/R/messages", Reply::Hang());
  std::mutex mu;
  std::condition_variable said;
  std::string text;  // mu
  localRunReporter r = newLocalRunReporterWithOptions(verbs, "R", spool, 0, 600s, kQuickBackoffs);
  r.setStderr([&](std::string_view s) {
    std::lock_guard lk(mu);
    text += s;
    said.notify_all();
  });
  r.setReportQueued(false);
  r.setDrainNotice(true);
  for (int i = 1; i <= 3; ++i) r.Post(textMessage("m", "k" + std::to_string(i)));
  std::thread closer([&] { r.Close(); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(said.wait_for(lk, 60s, [&] { return !text.empty(); })) << "no word of the drain";
    EXPECT_EQ(text, "tavix: sending 3 messages… Ctrl-C queues them for later\n");
  }
  r.Interrupt();
  closer.join();  // a drain of ten minutes, unless the interrupt ended it
  EXPECT_TRUE(r.Interrupted());
  EXPECT_EQ(spool->Count("R"), 3u);
  std::lock_guard lk(mu);
  EXPECT_EQ(text, "tavix: sending 3 messages… Ctrl-C queues them for later\n");
}

TEST_F(ReporterTest, FlushIsABarrierAndEndsWithItsContext) {
  localRunReporter r = runReporter("R");
  for (int i = 0; i < 20; ++i) r.Post(textMessage("m" + std::to_string(i)));
  ASSERT_FALSE(r.Flush(Context::Background()));
  EXPECT_EQ(server.RequestsTo("POST", "/api/local-runs/R/messages").size(), 20u);

  server.On("POST", "/api/local-runs/R/messages", Reply::Hang());
  r.Post(textMessage("stuck"));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  Error err = r.Flush(ctx);
  cancel();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << (err ? err.Message() : "no error");

  EXPECT_FALSE(localRunReporter().Flush(Context::Background()));  // the absent reporter
  server.Stop();  // the stuck post fails, and Close spools it
  r.Close();
  EXPECT_EQ(spool->Count("R"), 1u);
}

TEST_F(ReporterTest, LatestPlanFollowsTheDiscussionReplies) {
  server.OnSequence("POST", "/api/local-run-discussions/D/messages",
                    {Reply::JSON(201, {{"id", "p5"}, {"seq", 5}, {"role", "assistant"}, {"kind", "plan"}, {"content", "plan"}}),
                     Reply::JSON(201, {{"id", "m3"}, {"seq", 3}, {"role", "assistant"}, {"kind", "message"}}),
                     Reply::JSON(201, {{"id", "u6"}, {"seq", 6}, {"role", "user"}, {"kind", "message"}}),
                     Reply::JSON(201, {{"id", "m7"}, {"seq", 7}, {"role", "assistant"}, {"kind", "message"}, {"content", "reply"}})});
  localRunReporter r = newLocalDiscussionReporter(verbs, "D", "S", spool);
  EXPECT_FALSE(r.LatestPlan());
  r.Post(typed("final", "a"));
  r.Post(typed("final", "b"));
  ASSERT_FALSE(r.Flush(Context::Background()));
  auto plan = r.LatestPlan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->MessageID, "p5");
  EXPECT_EQ(plan->Content, "plan");

  r.Post(typed("user_input", "change it"));
  r.Post(typed("final", "c"));
  ASSERT_FALSE(r.Flush(Context::Background()));
  plan = r.LatestPlan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->MessageID, "m7");
  EXPECT_EQ(plan->Seq, 7);
  EXPECT_EQ(plan->PreviousUserSeq, 6);

  r.BindDiscussion("D2");  // a new discussion forgets the old one's plan
  EXPECT_FALSE(r.LatestPlan());
  r.Close();
}

TEST(RedactInputMap, RedactsTextsAtEveryDepthAndKeepsOtherValues) {
  const std::string token = "ghp_" + std::string(36, 'a');
  Json input = {{"command", "push " + token},
                {"count", 3},
                {"env", {{"GITHUB_TOKEN", token}, {"DEBUG", true}}},
                {"args", {"--token", token}},
                {"edits", {{{"old", "x"}, {"new", token}}}}};
  Json out = redactInputMap(input);
  EXPECT_EQ(out["command"], "push [REDACTED GITHUB TOKEN]");
  EXPECT_EQ(out["count"], 3);
  EXPECT_EQ(out["env"]["GITHUB_TOKEN"], "[REDACTED GITHUB TOKEN]");
  EXPECT_EQ(out["env"]["DEBUG"], true);
  EXPECT_EQ(out["args"], Json({"--token", "[REDACTED GITHUB TOKEN]"}));
  EXPECT_EQ(out["edits"][0]["new"], "[REDACTED GITHUB TOKEN]");
  EXPECT_TRUE(redactInputMap(nullptr).is_null());
}

}  // namespace
}  // namespace tavix::localrun
