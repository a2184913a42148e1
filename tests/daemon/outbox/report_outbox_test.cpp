// The task report outbox on its own, against the fake daemon API: what it keeps on
// disk, in which order it delivers, what a refusal and a failure do, and its loop's
// back-off with the prompt retry once another request got through.
#include "daemon/outbox/report_outbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "support/captured_log.h"
#include "support/fake_daemon_api.h"
#include "support/manual_clock.h"
#include "support/ports.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::FakeDaemonAPI;
using testsupport::ManualClock;
using testsupport::Reply;
using testsupport::TempHome;

constexpr std::string_view kMessages = "POST /api/daemon/tasks/{task}/messages";
constexpr std::string_view kUsage = "POST /api/daemon/tasks/{task}/usage";
constexpr std::string_view kComplete = "POST /api/daemon/tasks/{task}/complete";
constexpr std::string_view kCancel = "POST /api/daemon/tasks/{task}/cancel";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

struct OutboxWorld {
  OutboxWorld() { client->SetClock(clock); }
  std::unique_ptr<ReportOutbox> Open() {
    return std::make_unique<ReportOutbox>(OutboxSettings{dir, client, clock, log.logger});
  }
  // The routes of the calls of one task, in order of arrival.
  std::vector<std::string> RoutesOf(const std::string& task) const {
    std::vector<std::string> out;
    for (const auto& c : api.Calls())
      if (c.Param("task") == task) out.push_back(c.route);
    return out;
  }
  bool Logged(std::string_view text) const {
    for (const std::string& l : log.Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  TempHome home;
  const std::string dir = home.Join(".tavix/task-outbox");
  FakeDaemonAPI api;
  CapturedLog log;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Client> client = NewClient(api.URL());
};

std::vector<TaskMessageData> words() { return {{7, "text", "", "secret words", Json(), ""}}; }
std::vector<TaskUsageEntry> tokens() { return {{"claude", "m1", 12, 3, 0, 0}}; }

// What one daemon kept is on disk, private, and the next one delivers it in the order
// it was made; delivered, it leaves the disk.
TEST(ReportOutbox, KeptReportsOutliveTheDaemonAndGoInTheirOrder) {
  OutboxWorld w;
  {
    std::unique_ptr<ReportOutbox> first = w.Open();
    first->keep("t1", messagesReport(words()));
    first->keep("t2", cancelReport("s2", ""));
    first->keep("t1", usageReport(tokens()));
    first->keep("t1", completeReport("Done it", "agent/b", "s1", "/w", ""));
  }
  const std::string file = JoinPath(w.dir, "t1.json");
  ASSERT_TRUE(PathExists(file));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(w.dir), 0700u);

  std::unique_ptr<ReportOutbox> next = w.Open();
  EXPECT_FALSE(next->empty());
  EXPECT_TRUE(next->deliverPending(Context::Background()));
  EXPECT_EQ(w.RoutesOf("t1"), (std::vector<std::string>{std::string(kMessages), std::string(kUsage),
                                                        std::string(kComplete)}));
  EXPECT_EQ(w.api.Calls(kMessages).at(0).Body()["messages"][0]["content"], "secret words");
  EXPECT_EQ(w.api.Calls(kUsage).at(0).Body()["usage"][0]["input_tokens"], 12);
  // Byte for byte as the first attempt would have sent it, keys in their order.
  EXPECT_EQ(w.api.Calls(kComplete).at(0).request.body,
            R"({"output":"Done it","branch_name":"agent/b","session_id":"s1","work_dir":"/w"})");
  EXPECT_EQ(w.api.Calls(kCancel).at(0).Body(), (Json{{"session_id", "s2"}}));
  EXPECT_TRUE(next->empty());
  EXPECT_FALSE(PathExists(file));
  EXPECT_FALSE(PathExists(JoinPath(w.dir, "t2.json")));
}

// A report the server could not take holds back its task's later reports; one it
// refuses for good leaves with a log line, and the next goes on.
TEST(ReportOutbox, AFailureHoldsTheRestBackWhileARefusalLeaves) {
  struct Case {
    const char* name;
    Reply usageReply;
    bool delivered;
    std::vector<std::string> keptKinds;
    bool serverGone = false;  // nothing listens at the server's address
  };
  const Case cases[] = {
      {"unavailable", Reply::Status(503), false, {"usage", "complete"}},
      {"throttled", Reply::Status(429), false, {"usage", "complete"}},
      {"no answer", Reply::JSON(200, Json::object()), false, {"usage", "complete"}, true},
      {"refused", Reply::Text(409, "task is not running"), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboxWorld w;
    w.api.Script(kUsage, c.usageReply);
    if (c.serverGone)
      w.client = NewClient("http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()));
    std::unique_ptr<ReportOutbox> box = w.Open();
    box->keep("t1", usageReport(tokens()));
    box->keep("t1", completeReport("out", "", "", "", ""));
    EXPECT_EQ(box->deliverPending(Context::Background()), c.delivered);
    std::vector<std::string> kinds;
    for (const TaskReport& r : box->kept("t1")) kinds.push_back(r.Kind);
    EXPECT_EQ(kinds, c.keptKinds);
    EXPECT_EQ(w.api.Calls(kComplete).size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(w.Logged("the server refused a kept report"), c.delivered);
    EXPECT_EQ(PathExists(JoinPath(w.dir, "t1.json")), !c.delivered);
  }
}

// A send keeps the report before its first attempt, and waits behind what the task
// still has kept.
TEST(ReportOutbox, ASendGoesBehindTheTasksKeptReports) {
  OutboxWorld w;
  w.clock->AutoAdvance(true);
  w.api.Script(kComplete, Reply::Status(503));
  std::unique_ptr<ReportOutbox> box = w.Open();
  ReportOutbox::Hold held = box->hold("t1");
  ReportOutbox::SendResult sent =
      box->send(Context::Background(), "t1", completeReport("out", "", "", "", ""), {1s, 2s});
  EXPECT_EQ(sent.state, ReportOutbox::Sent::Kept);
  EXPECT_EQ(w.api.Calls(kComplete).size(), 3u);
  ReportOutbox::SendResult later =
      box->send(Context::Background(), "t1", cancelReport("", ""), {1s});
  EXPECT_EQ(later.state, ReportOutbox::Sent::Behind);
  EXPECT_TRUE(w.api.Calls(kCancel).empty());
  ASSERT_EQ(box->kept("t1").size(), 2u);
  // Held by its worker, the task is not the loop's yet.
  EXPECT_TRUE(box->deliverPending(Context::Background()));
  EXPECT_EQ(w.api.Calls(kComplete).size(), 3u);
}

// The loop: a report handed over is tried at once; after a failure it waits 5 s, then
// twice as long each time, and a success of another request cuts a wait short, but
// not the one right after such a prompt retry.
TEST(ReportOutbox, TheLoopBacksOffAndRetriesPromptlyOnceTheServerAnswers) {
  OutboxWorld w;
  w.api.Script(kComplete, {Reply::Status(503), Reply::Status(503), Reply::Status(502),
                           Reply::JSON(200, Json::object())});
  std::unique_ptr<ReportOutbox> box = w.Open();
  auto [ctx, cancel] = WithCancel(Context::Background());
  box->start(ctx);
  {
    ReportOutbox::Hold held = box->hold("t1");
    box->keep("t1", completeReport("out", "", "", "", ""));
  }
  const SysTime start = w.clock->Now();
  ASSERT_TRUE(w.api.WaitForCalls(kComplete, 1));
  ASSERT_TRUE(w.clock->WaitForSleepers(1));
  EXPECT_EQ(w.clock->UntilFirstWake(), 5s);
  w.clock->Advance(5s);
  ASSERT_TRUE(w.api.WaitForCalls(kComplete, 2));
  ASSERT_TRUE(w.clock->WaitForSleepers(1));
  EXPECT_EQ(w.clock->UntilFirstWake(), 10s);
  // The server answers another request: the third try comes without the time moving.
  ASSERT_FALSE(w.client->ReportTaskMessages(Context::Background(), "t9", words()));
  ASSERT_TRUE(w.api.WaitForCalls(kComplete, 3));
  ASSERT_TRUE(w.clock->WaitForSleepers(1));
  EXPECT_EQ(w.clock->UntilFirstWake(), 20s);
  ASSERT_FALSE(w.client->ReportTaskMessages(Context::Background(), "t9", words()));
  EXPECT_FALSE(w.api.WaitForCalls(kComplete, 4, 200ms))
      << "a prompt retry that failed waits its back-off out";
  w.clock->Advance(20s);
  ASSERT_TRUE(w.api.WaitForCalls(kComplete, 4));
  EXPECT_EQ(w.clock->Now() - start, 25s);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!box->empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(box->empty());
  cancel();
  box->stop();
}

}  // namespace
}  // namespace tavix::daemon
