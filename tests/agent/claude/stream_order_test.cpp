// The stream-JSON reader across the batches its stages cut the output into: traced
// and untraced runs give the same messages and results (untraced, a line's messages
// are made ahead on the decoder threads); messages and the run's own state follow the
// lines' order whatever mix of lines the decoders take or decline; a control request
// in the middle of a batch is answered before any later line is applied; a consumer
// that falls behind loses nothing, and the memory such a run took goes back once its
// session is dropped; cancelling a run whose stages hold batches ends it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/claude/harness.h"
#include "base/fs.h"
#include "support/processes.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

// How the consumer takes the messages: each batch as it comes (RecvAll); one at a
// time (Recv); or only once the run has delivered its result, so that everything the
// run handed over, batch by batch, waits in the queue and is taken in one go.
enum class Pace { kBatches, kOneByOne, kAfterTheResult };

class ClaudeStreamOrderTest : public ClaudeFixture {
 protected:
  // Runs `script` (replayed by the fake) untraced, or traced into `trace`, and drains it.
  ClaudeRun runScript(const std::string& script, bool traced, ExecOptions opts = {},
                      Pace pace = Pace::kBatches) {
    fake.Script(script);
    fake.ClearRecords();
    Config cfg = config();
    ClaudeRun out;
    auto mu = std::make_shared<std::mutex>();
    auto records = std::make_shared<std::vector<TraceRecord>>();
    if (traced) {
      opts.TraceCallback = [mu, records](const std::string& ch, const std::string& content,
                                         const std::string& raw) {
        std::lock_guard lk(*mu);
        records->push_back({ch, content, raw});
      };
    }
    claudeBackend backend(cfg);
    auto session = backend.Execute(Context::Background(), "go", std::move(opts));
    if (!session) {
      out.startErr = session.error();
      return out;
    }
    Queue<Message>& q = *(*session)->Messages;
    std::optional<agent::Result> early;
    if (pace == Pace::kAfterTheResult) {
      // The result follows the last message into the queue.
      auto r = (*session)->Result->Recv(Context::Background());
      EXPECT_TRUE(r);
      if (r) early = std::move(*r);
    }
    if (pace == Pace::kOneByOne) {
      while (auto m = q.Recv(Context::Background())) out.messages.push_back(std::move(*m));
    } else {
      while (auto batch = q.RecvAll(Context::Background())) {
        for (Message& m : *batch) out.messages.push_back(std::move(m));
      }
    }
    if (early) {
      out.result = std::move(*early);
    } else {
      auto r = (*session)->Result->Recv(Context::Background());
      EXPECT_TRUE(r);
      if (r) out.result = std::move(*r);
    }
    EXPECT_EQ((*session)->Messages->Dropped(), 0u);
    session->reset();
    std::lock_guard lk(*mu);
    out.trace = *records;
    return out;
  }

  static std::string fixtureText(const std::string& name) {
    auto text = ReadFile(fixture(name));
    EXPECT_TRUE(text) << name;
    return text ? *text : "";
  }
};

std::vector<std::string> described(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const Message& m : ms) {
    out.push_back(m.Type + "|" + m.Content + "|" + m.Tool + "|" + m.CallID + "|" + m.Output + "|" +
                  m.Status + "|" + m.SessionID + "|" + m.Level + "|" + m.Input.Doc().dump());
  }
  return out;
}

TEST_F(ClaudeStreamOrderTest, UntracedRunsGiveWhatTracedRunsGive) {
  for (const char* name :
       {"plain_turn.jsonl", "tool_approval.jsonl", "async_launch.jsonl", "no_result.jsonl",
        "permission_in_output.jsonl", "many_messages.jsonl", "error_result.jsonl"}) {
    SCOPED_TRACE(name);
    const std::string script = fixtureText(name);
    ClaudeRun traced = runScript(script, true), untraced = runScript(script, false);
    ASSERT_FALSE(traced.startErr);
    ASSERT_FALSE(untraced.startErr);
    EXPECT_EQ(described(untraced.messages), described(traced.messages));
    EXPECT_EQ(untraced.result.Status, traced.result.Status);
    EXPECT_EQ(untraced.result.Output, traced.result.Output);
    EXPECT_EQ(untraced.result.Error, traced.result.Error);
    EXPECT_EQ(untraced.result.SessionID, traced.result.SessionID);
    EXPECT_EQ(untraced.result.Usage, traced.result.Usage);
  }
}

// Thousands of lines in one write, so that they cross many batches and decoders: the
// lines the decoders take (assistant, user) and those they leave to the general way
// (system, log, a repeated key, garbage, blank) come out in line order, and the
// session id each status carries is the one of the line before it, however the
// consumer takes them (the batches the run handed over kept apart in the queue, or
// joined when they are taken together).
TEST_F(ClaudeStreamOrderTest, MessagesAndStateFollowTheLinesAcrossBatches) {
  std::string script = "@read\n";
  std::vector<std::string> want;
  std::string session;
  for (int i = 0; i < 4000; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 6) {
      case 0:
        script +=
            R"({"type":"assistant","message":{"role":"assistant","model":"m","content":[{"type":"text","text":"t)" +
            n + R"("},{"type":"tool_use","id":"c)" + n +
            R"(","name":"Read","input":{"file_path":"f"}}]}})"
            "\n";
        want.push_back("text|t" + n + "||||||" + "|null");
        want.push_back("tool-use||Read|c" + n + "|||||{\"file_path\":\"f\"}");
        break;
      case 1:
        session = "s" + n;
        script += R"({"type":"system","subtype":"status","session_id":")" + session + "\"}\n";
        want.push_back("status|||||running|" + session + "||null");
        break;
      case 2:
        script +=
            R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c)" +
            n + R"(","content":"out )" + n + "\"}]}}\n";
        want.push_back("tool-result|||c" + n + "|\"out " + n + "\"||||null");
        break;
      case 3:
        script += R"({"type":"log","log":{"level":"info","message":"l)" + n + "\"}}\n";
        want.push_back("log|l" + n + "||||||info|null");
        break;
      case 4:
        script +=
            "\n"
            R"({"type":"assistant","type":"assistant","message":{"content":[{"type":"text","text":"r)" +
            n +
            R"("}]}})"
            "\n";
        want.push_back("text|r" + n + "||||||" + "|null");
        break;
      default:
        script += "garbage " + n + "\n";
    }
  }
  script += R"({"type":"result","session_id":"end","result":"done","is_error":false})"
            "\n@eof\n";
  for (bool traced : {false, true}) {
    for (Pace pace : {Pace::kBatches, Pace::kOneByOne, Pace::kAfterTheResult}) {
      SCOPED_TRACE(std::string(traced ? "traced" : "untraced") + ", pace " +
                   std::to_string(static_cast<int>(pace)));
      ClaudeRun r = runScript(script, traced, {}, pace);
      ASSERT_FALSE(r.startErr);
      EXPECT_EQ(r.result.Status, "completed");
      EXPECT_EQ(r.result.SessionID, "end");
      EXPECT_EQ(described(r.messages), want);
    }
  }
}

// The request sits between two runs of lines that the agent writes in one go; when the
// approver is asked, the messages of every line before it have gone out and none of
// the lines after it has been applied.
TEST_F(ClaudeStreamOrderTest, AControlRequestMidBatchIsAnsweredBeforeLaterLinesApply) {
  const std::string text =
      R"({"type":"assistant","message":{"role":"assistant","model":"m","content":[{"type":"text","text":")";
  const std::string script =
      "@read\n"
      R"({"type":"system","subtype":"init","session_id":"sess-mid"})"
      "\n@repeat 700 " +
      text + R"(before"}]}})" + "\n" +
      R"({"type":"control_request","request_id":"req-mid","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"file_path":"a"}}})" +
      "\n@repeat 700 " + text + R"(after"}]}})" + "\n" +
      R"({"type":"result","session_id":"sess-mid","result":"done","is_error":false})" + "\n@eof\n";
  for (bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "traced" : "untraced");
    fake.Script(script);
    fake.ClearRecords();
    auto mu = std::make_shared<std::mutex>();
    auto records = std::make_shared<std::vector<TraceRecord>>();
    std::promise<std::shared_ptr<Queue<Message>>> queue;
    std::shared_future<std::shared_ptr<Queue<Message>>> queueReady = queue.get_future().share();
    std::vector<Message> beforeAnswer;
    std::size_t afterInTrace = 0;
    ExecOptions opts;
    if (traced) {
      opts.TraceCallback = [mu, records](const std::string& ch, const std::string& content,
                                         const std::string& raw) {
        std::lock_guard lk(*mu);
        records->push_back({ch, content, raw});
      };
    }
    opts.OnApproval = [&](const Context&, const ApprovalRequest&) -> tavix::Result<ApprovalAnswer> {
      std::shared_ptr<Queue<Message>> q = queueReady.get();
      beforeAnswer = q->TryRecvAll();
      std::lock_guard lk(*mu);
      for (const TraceRecord& t : *records) afterInTrace += t.content == "after";
      return ApprovalAnswer{"allow", true};
    };
    claudeBackend backend(config());
    auto session = backend.Execute(Context::Background(), "go", std::move(opts));
    ASSERT_TRUE(session) << session.error().Message();
    queue.set_value((*session)->Messages);
    auto r = (*session)->Result->Recv(Context::Background());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "completed");
    std::size_t before = 0, after = 0;
    for (const Message& m : beforeAnswer) {
      before += m.Content == "before";
      after += m.Content == "after";
    }
    EXPECT_EQ(before, 700u) << "every message of the lines before the request is out";
    EXPECT_EQ(after, 0u);
    EXPECT_EQ(afterInTrace, 0u);
    while (auto m = (*session)->Messages->TryRecv()) after += m->Content == "after";
    EXPECT_EQ(after, 700u);
    std::vector<std::string> in = fake.StdinLines();
    ASSERT_EQ(in.size(), 2u);
    EXPECT_NE(in[1].find("req-mid"), std::string::npos) << in[1];
    session->reset();
  }
}

// More messages than the run's queue holds, taken one at a time: the reader is held
// back rather than the messages dropped.
TEST_F(ClaudeStreamOrderTest, AConsumerThatFallsBehindLosesNothing) {
  const std::size_t n = kMessageQueueCapacity + 5000;
  const std::string script =
      "@read\n"
      "@repeat " +
      std::to_string(n) +
      R"( {"type":"assistant","message":{"role":"assistant","model":"m","content":[{"type":"text","text":"chunk"}]}})"
      "\n"
      R"({"type":"result","session_id":"s","result":"finished","is_error":false})"
      "\n@eof\n";
  fake.Script(script);
  claudeBackend backend(config());
  auto session = backend.Execute(Context::Background(), "go", ExecOptions{});
  ASSERT_TRUE(session) << session.error().Message();
  std::size_t chunks = 0;
  while (auto m = (*session)->Messages->Recv(Context::Background()))
    chunks += m->Content == "chunk";
  EXPECT_EQ(chunks, n);
  EXPECT_EQ((*session)->Messages->Dropped(), 0u);
  auto r = (*session)->Result->Recv(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "completed");
  session->reset();
}

// This process's resident memory in KiB: "VmRSS" now, "VmHWM" its peak since the last
// resetPeak.
long statusKiB(std::string_view key) { return testsupport::StatusKiB(::getpid(), key); }
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A long stream whose consumer fell behind fills the queue and the read-ahead with
// messages made on several threads and freed on another (the consumer takes them in
// batches, as the task runner does). Once the session is dropped, what the run took
// goes back to the system: the process does not keep the run's peak for its next one.
TEST_F(ClaudeStreamOrderTest, ALongRunGivesItsMemoryBackOnceItsSessionIsDropped) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps memory of its own";
#endif
  const std::string text(400, 'w');
  const std::string script =
      "@read\n"
      "@repeat 60000 "
      R"({"type":"assistant","message":{"role":"assistant","model":"m","content":[{"type":"text","text":")" +
      text + R"("}]}})"
      "\n"
      R"({"type":"result","session_id":"s","result":"finished","is_error":false})"
      "\n@eof\n";
  fake.Script(script);
  auto runOnce = [&] {
    claudeBackend backend(config());
    auto session = backend.Execute(Context::Background(), "go", ExecOptions{});
    ASSERT_TRUE(session) << session.error().Message();
    // Held back once, the run has filled its queue and its read-ahead.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((*session)->Messages->WaitingSenders() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE((*session)->Messages->HeldBack()) << "the queue never filled";
    std::size_t texts = 0;
    while (auto batch = (*session)->Messages->RecvAll(Context::Background())) {
      for (const Message& m : *batch) texts += m.Content == text;
    }
    EXPECT_EQ(texts, 60000u);
    auto r = (*session)->Result->Recv(Context::Background());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "completed");
  };
  // A first run leaves the threads, their stacks and the caches a run keeps for the
  // next; its drop also gives back what earlier tests of this process left free.
  detail::forgetLastMemoryGiveBack();
  runOnce();
  detail::forgetLastMemoryGiveBack();  // the first run's pass was a moment ago
  const long before = statusKiB("VmRSS");
  resetPeak();
  runOnce();
  const long peak = statusKiB("VmHWM"), after = statusKiB("VmRSS");
  ASSERT_GT(before, 0);
  ASSERT_GT(peak - before, 4096) << "the run took too little memory to tell";
  // Kept, the run's memory stays whole; given back, most of it goes (not all: what
  // the run's threads keep for the next one, pages still shared with what lives on).
  EXPECT_GT(peak - after, (peak - before) / 4)
      << "before " << before << " KiB, peak " << peak << " KiB, after " << after << " KiB";
}

// Nobody drains: the queue fills, the stages fill their read-ahead and the agent
// waits on its pipe. Cancelling ends the run and everything it started.
TEST_F(ClaudeStreamOrderTest, CancellingARunWhoseStagesAreFullEndsIt) {
  const std::string script =
      "@read\n"
      R"({"type":"system","subtype":"init","session_id":"s"})"
      "\n@repeat 60000 "
      R"({"type":"assistant","message":{"role":"assistant","model":"m","content":[{"type":"text","text":"chunk"}]}})"
      "\n@hang\n";
  fake.Script(script);
  auto [ctx, cancel] = WithCancel(Context::Background());
  claudeBackend backend(config());
  auto session = backend.Execute(ctx, "go", ExecOptions{});
  ASSERT_TRUE(session) << session.error().Message();
  // Held up: the queue is full and nobody takes from it.
  auto full = [&] { return (*session)->Messages->WaitingSenders() > 0; };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!full() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(full()) << "the reader waits for room";
  cancel();
  auto r = (*session)->Result->Recv(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "aborted");
  session->reset();
}

}  // namespace
}  // namespace tavix::agent
