// Live task input against a fake server and a manual clock: the journal's order
// around the hand-over, the ends of a session, the stop function and the replay of
// receipts left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "daemon/liveinput/liveinput.h"
#include "support/captured_log.h"
#include "support/fake_server.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::FakeServer;
using testsupport::ManualClock;
using testsupport::RecordedRequest;
using testsupport::Reply;

constexpr const char* kTask = "0191f3a2-6b1c-7def-8a01-23456789abcd";
constexpr const char* kInput = "0191f3a2-6b1c-7def-8a01-000000000001";
constexpr const char* kPollPath = "/api/daemon/tasks/0191f3a2-6b1c-7def-8a01-23456789abcd/inputs/poll";
constexpr const char* kAckPath = "/api/daemon/tasks/0191f3a2-6b1c-7def-8a01-23456789abcd/inputs/ack";

// An input for the session that polled, as the server queues it.
Json inputFor(const Json& poll, const std::string& id = kInput, const std::string& task = kTask) {
  return {{"input",
           {{"id", id}, {"task_id", task}, {"session_id", poll.value("session_id", "")}, {"content", "also the docs"}}},
          {"closed", false}};
}

// One fake server, clock, workspaces root and component; a fresh one per case keeps
// the request records of the cases apart.
struct Harness {
  Harness() {
    server.OnHandler("POST", "/api/daemon/tasks/*", [this](const net::ServerRequest& req) {
      const Json body = Json::parse(req.body, nullptr, false);
      Reply reply = Reply::JSON(200, {{"input", nullptr}, {"closed", false}});
      std::lock_guard lk(mu);
      if (req.path.ends_with("/inputs/poll")) {
        if (!body.value("close", false) && !polls.empty()) {
          reply = polls.front()(body);
          polls.pop_front();
        }
      } else if (req.path.ends_with("/inputs/ack")) {
        if (onAck) onAck(body);
        reply = ack ? ack(body) : Reply::JSON(200, body);
      }
      return Answer(reply, req);
    });
    LiveInputDeps deps;
    deps.workspacesRoot = home.Join("workspaces");
    deps.clock = clock;
    deps.client = std::make_shared<Client>(server.URL());
    deps.logger = log.logger;
    live = std::make_unique<LiveInput>(std::move(deps));
  }
  ~Harness() { server.Stop(); }

  void ScriptPoll(std::function<Reply(const Json&)> answer) {
    std::lock_guard lk(mu);
    polls.push_back(std::move(answer));
  }
  std::string JournalDir() const { return home.Join("workspaces/.task-input-receipts"); }
  std::string ReceiptPath(const std::string& id = kInput) const { return JournalDir() + "/" + id + ".json"; }
  // The journal as a reader sees it; discarded when the file is missing.
  Json Receipt(const std::string& id = kInput) const {
    Result<std::string> text = ReadFile(ReceiptPath(id));
    return text ? Json::parse(*text, nullptr, false) : Json(Json::value_t::discarded);
  }
  std::vector<RecordedRequest> Polls(bool closing) const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : server.RequestsTo("POST", kPollPath)) {
      if (r.JSONBody().value("close", false) == closing) out.push_back(r);
    }
    return out;
  }
  // Sets the file's modification time to the clock's now, as if written then.
  void WrittenNow(const std::string& path) const {
    const auto since = clock->Now().time_since_epoch();
    const timespec ts{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()), 0};
    const timespec times[2] = {ts, ts};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  testsupport::TempHome home;
  FakeServer server;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  testsupport::CapturedLog log;
  std::unique_ptr<LiveInput> live;

  std::mutex mu;  // guards the script below, read by the server's threads
  std::deque<std::function<Reply(const Json&)>> polls;  // answers of the next non-closing polls
  std::function<Reply(const Json&)> ack;                // empty: the receipt echoed
  std::function<void(const Json&)> onAck;               // sees each receipt as it arrives
};

// Stops within a real-time bound, so a stop that hangs fails instead of blocking.
bool StopsWithin(const std::function<void()>& stop, Duration bound = 10s) {
  std::future<void> done = std::async(std::launch::async, stop);
  return done.wait_for(bound) == std::future_status::ready;
}

// The journal holds "uncertain" during the hand-over and the handler's status when
// the acknowledgement is sent; the confirmed acknowledgement deletes it. Only an
// "uncertain" outcome ends the session.
TEST(LiveInput, AnInputIsJournaledHandedOverAcknowledgedAndForgotten) {
  struct Case {
    std::string status;
    bool keepsPolling;
  };
  for (const Case& c : {Case{"accepted", true}, Case{"not_sent", true}, Case{"uncertain", false}}) {
    SCOPED_TRACE(c.status);
    Harness h;
    h.ScriptPoll([](const Json& poll) { return Reply::JSON(200, inputFor(poll)); });
    Json duringHandOver, duringAck;
    std::string handedID, handedText;
    {
      std::lock_guard lk(h.mu);
      h.onAck = [&](const Json&) { duringAck = h.Receipt(); };
    }
    std::function<void()> stop = h.live->startTaskInput(
        Context::Background(), kTask, "thread-1", "turn-1",
        [&](const Context&, const std::string& id, const std::string& text) {
          duringHandOver = h.Receipt();
          handedID = id;
          handedText = text;
          return c.status;
        });
    ASSERT_TRUE(h.server.WaitForRequests("POST", kAckPath, 1));
    if (c.keepsPolling) {
      ASSERT_TRUE(h.clock->WaitForSleepers(1));  // the tick after the input
      h.clock->Advance(1s);
    }
    ASSERT_TRUE(h.server.WaitForRequests("POST", kPollPath, 2));  // the next poll, or the closing one
    ASSERT_TRUE(StopsWithin(stop));

    const std::string session = h.Polls(false).at(0).JSONBody().at("session_id");
    EXPECT_EQ(h.Polls(false)[0].JSONBody(),
              (Json{{"session_id", session}, {"thread_id", "thread-1"}, {"turn_id", "turn-1"}, {"close", false}}));
    EXPECT_EQ(handedID, kInput);
    EXPECT_EQ(handedText, "also the docs");
    const Json receipt = {{"id", kInput}, {"session_id", session}, {"status", "uncertain"}};
    EXPECT_EQ(duringHandOver, (Json{{"task_id", kTask}, {"receipt", receipt}}));
    Json final = receipt;
    final["status"] = c.status;
    {
      std::lock_guard lk(h.mu);  // written by the server's thread, under the lock
      EXPECT_EQ(duringAck, (Json{{"task_id", kTask}, {"receipt", final}}));
    }
    EXPECT_EQ(h.server.RequestsTo("POST", kAckPath).at(0).JSONBody(), final);
    EXPECT_FALSE(PathExists(h.ReceiptPath()));
    // One closing poll for the session, whatever ended it.
    ASSERT_EQ(h.Polls(true).size(), 1u);
    EXPECT_EQ(h.Polls(true)[0].JSONBody(),
              (Json{{"session_id", session}, {"thread_id", "thread-1"}, {"turn_id", "turn-1"}, {"close", true}}));
    EXPECT_EQ(h.Polls(false).size(), c.keepsPolling ? 2u : 1u);
  }
}

// Whatever the first answer, a session that ends hands nothing over, journals and
// acknowledges nothing, sends one closing poll and waits on the clock no more.
TEST(LiveInput, ASessionThatEndsAtItsFirstPollTouchesNothing) {
  struct Case {
    std::string name;
    std::function<Reply(const Json&)> answer;
  };
  const Case cases[] = {
      {"closed", [](const Json&) { return Reply::JSON(200, {{"input", nullptr}, {"closed", true}}); }},
      {"poll fails", [](const Json&) { return Reply::Status(500, "down"); }},
      {"older session",
       [](const Json& poll) {
         Json older = poll;
         older["session_id"] = "0191f3a2-6b1c-7def-8a01-0000000000ff";
         return Reply::JSON(200, inputFor(older));
       }},
      {"another task",
       [](const Json& poll) {
         return Reply::JSON(200, inputFor(poll, kInput, "0191f3a2-6b1c-7def-8a01-0000000000ee"));
       }},
      {"input id no UUID", [](const Json& poll) { return Reply::JSON(200, inputFor(poll, "../../escape")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.ScriptPoll(c.answer);
    bool handed = false;
    std::function<void()> stop =
        h.live->startTaskInput(Context::Background(), kTask, "thread-1", "turn-1",
                               [&](const Context&, const std::string&, const std::string&) {
                                 handed = true;
                                 return std::string("accepted");
                               });
    ASSERT_TRUE(h.server.WaitForRequests("POST", kPollPath, 2));
    ASSERT_TRUE(StopsWithin(stop));
    EXPECT_FALSE(handed);
    EXPECT_EQ(h.Polls(false).size(), 1u);
    EXPECT_EQ(h.Polls(true).size(), 1u);
    EXPECT_TRUE(h.server.RequestsTo("POST", kAckPath).empty());
    EXPECT_FALSE(PathExists(h.JournalDir()));
    EXPECT_TRUE(h.clock->Sleeps().empty());
  }
}

// The stop function ends a poll the server holds, sends the closing poll and returns;
// later calls, from any copy, do nothing.
TEST(LiveInput, AStopDuringAPollInFlightReturns) {
  Harness h;
  h.ScriptPoll([](const Json&) { return Reply::Hang(); });
  std::function<void()> stop = h.live->startTaskInput(
      Context::Background(), kTask, "thread-1", "turn-1",
      [](const Context&, const std::string&, const std::string&) { return std::string("accepted"); });
  ASSERT_TRUE(h.server.WaitForRequests("POST", kPollPath, 1));
  std::function<void()> copy = stop;
  ASSERT_TRUE(StopsWithin(stop));
  ASSERT_EQ(h.Polls(true).size(), 1u);
  ASSERT_TRUE(StopsWithin(copy));
  ASSERT_TRUE(StopsWithin(stop));
  EXPECT_EQ(h.Polls(true).size(), 1u);
}

// A hand-over that outlives its acknowledgement, or a daemon that died between the
// two writes, leaves the receipt; the replay acknowledges it once it is 60 virtual
// seconds old, with the status it holds, and deletes it.
TEST(LiveInput, ALeftReceiptIsReplayedAfterSixtySeconds) {
  Harness h;
  h.ScriptPoll([](const Json& poll) { return Reply::JSON(200, inputFor(poll)); });
  {
    std::lock_guard lk(h.mu);
    h.ack = [](const Json&) { return Reply::Status(503, "busy"); };
  }
  std::function<void()> stop = h.live->startTaskInput(
      Context::Background(), kTask, "thread-1", "turn-1",
      [](const Context&, const std::string&, const std::string&) { return std::string("accepted"); });
  ASSERT_TRUE(h.server.WaitForRequests("POST", kPollPath, 2));  // the failed ack ended the session
  ASSERT_TRUE(StopsWithin(stop));
  ASSERT_EQ(h.Receipt()["receipt"]["status"], "accepted");
  const std::string session = h.Receipt()["receipt"]["session_id"];
  h.WrittenNow(h.ReceiptPath());
  // Another one, as a daemon that stopped during the hand-over left it.
  const std::string crashed = "0191f3a2-6b1c-7def-8a01-000000000002";
  ASSERT_FALSE(h.live->saveTaskInputReceipt(kTask, crashed, session, "uncertain"));
  h.WrittenNow(h.ReceiptPath(crashed));
  {
    std::lock_guard lk(h.mu);
    h.ack = nullptr;
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread replay([&, c = ctx] { h.live->replayTaskInputReceipts(c); });
  for (std::size_t pass = 1; pass <= 2; ++pass) {  // at once, then 30 s on: both too young
    ASSERT_TRUE(h.clock->WaitForSleeps(pass));
    ASSERT_TRUE(h.clock->WaitForSleepers(1));
    EXPECT_EQ(h.server.RequestsTo("POST", kAckPath).size(), 1u);
    h.clock->Advance(30s);
  }
  ASSERT_TRUE(h.server.WaitForRequests("POST", kAckPath, 3));
  ASSERT_TRUE(h.clock->WaitForSleeps(3));  // the pass is over
  cancel();
  replay.join();
  std::vector<Json> replayed;
  for (const RecordedRequest& r : h.server.RequestsTo("POST", kAckPath)) replayed.push_back(r.JSONBody());
  replayed.erase(replayed.begin());
  std::sort(replayed.begin(), replayed.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
  EXPECT_EQ(replayed, (std::vector<Json>{{{"id", kInput}, {"session_id", session}, {"status", "accepted"}},
                                         {{"id", crashed}, {"session_id", session}, {"status", "uncertain"}}}));
  EXPECT_FALSE(PathExists(h.ReceiptPath()));
  EXPECT_FALSE(PathExists(h.ReceiptPath(crashed)));
  EXPECT_EQ(h.clock->Sleeps(), (std::vector<Duration>{30s, 30s, 30s}));
}

// Only files the journal itself writes are read, and a receipt the server does not
// confirm stays: names that are no canonical UUID, a link, a receipt whose id is not
// its name, unreadable JSON and a mismatching acknowledgement are all left alone.
TEST(LiveInput, TheReplayIgnoresHostileAndUnconfirmedReceipts) {
  Harness h;
  const std::string session = "0191f3a2-6b1c-7def-8a01-0000000000aa";
  const std::string mismatched = "0191f3a2-6b1c-7def-8a01-000000000003";
  ASSERT_FALSE(h.live->saveTaskInputReceipt(kTask, mismatched, session, "accepted"));
  const std::string dir = h.JournalDir();
  const std::string outside = h.home.Join("outside.json");
  const std::string journal = std::string(R"({"task_id":")") + kTask + R"(","receipt":{"id":")" + kInput +
                              R"(","session_id":")" + session + R"(","status":"accepted"}})";
  ASSERT_FALSE(WriteFileAtomic(outside, journal, 0600));
  const std::string hostile[] = {"not-a-uuid.json", std::string("{") + kInput + "}.json",
                                 "0191F3A2-6B1C-7DEF-8A01-000000000001.json", "0191f3a2-6b1c-7def-8a01-000000000004.json",
                                 "0191f3a2-6b1c-7def-8a01-000000000005.json"};
  for (const std::string& name : {hostile[0], hostile[1], hostile[2]}) {
    ASSERT_FALSE(WriteFileAtomic(dir + "/" + name, journal, 0600));
  }
  ASSERT_FALSE(WriteFileAtomic(dir + "/" + hostile[3], journal, 0600));  // holds another id
  ASSERT_FALSE(WriteFileAtomic(dir + "/" + hostile[4], "{not json", 0600));
  const std::string link = h.ReceiptPath(kInput);
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  for (const std::string& name : hostile) h.WrittenNow(dir + "/" + name);
  h.WrittenNow(link);
  h.WrittenNow(h.ReceiptPath(mismatched));
  h.clock->Advance(60s);
  {
    std::lock_guard lk(h.mu);
    h.ack = [](const Json& receipt) {
      Json other = receipt;
      other["status"] = "not_sent";
      return Reply::JSON(200, other);
    };
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread replay([&, c = ctx] { h.live->replayTaskInputReceipts(c); });
  ASSERT_TRUE(h.clock->WaitForSleepers(1));
  cancel();
  replay.join();
  // Only the well-formed receipt was acknowledged; nothing was deleted.
  ASSERT_EQ(h.server.RequestsTo("POST", kAckPath).size(), 1u);
  EXPECT_EQ(h.server.RequestsTo("POST", kAckPath)[0].JSONBody()["id"], mismatched);
  for (const std::string& name : hostile) EXPECT_TRUE(PathExists(dir + "/" + name)) << name;
  EXPECT_TRUE(PathExists(link));
  EXPECT_TRUE(PathExists(outside));
  EXPECT_TRUE(PathExists(h.ReceiptPath(mismatched)));
  bool logged = false;
  for (const std::string& line : h.log.Lines()) logged = logged || line.find("not-a-uuid.json") != std::string::npos;
  EXPECT_TRUE(logged);
}

// The journal's write refuses an id that is no UUID before touching the disk, and
// writes the receipt owner-only in an owner-only directory.
TEST(LiveInput, TheJournalWritesOnlyUUIDNamedOwnerOnlyFiles) {
  Harness h;
  for (const std::string bad : {"../../escape", "", "in-1", "0191f3a2-6b1c-7def-8a01-00000000000/"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(h.live->saveTaskInputReceipt(kTask, bad, "s", "uncertain"));
    EXPECT_FALSE(h.live->taskInputReceiptPath(bad));
  }
  EXPECT_FALSE(PathExists(h.JournalDir()));
  // A braced or upper-case id is journaled under its canonical name.
  ASSERT_FALSE(h.live->saveTaskInputReceipt(kTask, "{0191F3A2-6B1C-7DEF-8A01-000000000001}", "s", "uncertain"));
  struct stat st {};
  ASSERT_EQ(::stat(h.ReceiptPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(h.JournalDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(h.Receipt()["receipt"]["id"], "{0191F3A2-6B1C-7DEF-8A01-000000000001}");
}

}  // namespace
}  // namespace tavix::daemon
