// A throughput figure for the message drain, run by hand:
//   build/default/tests/daemon/test_daemon --gtest_also_run_disabled_tests
//       --gtest_filter='DrainBenchmark.*'
// A backend pushes 100,000 small text deltas and 10,000 tool calls (a use and a result
// each) as fast as the queue takes them; the drain posts to the fake daemon API over
// loopback on the real clock. Reports messages and posts per second, the messages that
// did not reach the server (must be 0) and the process CPU time per message (the fake
// server runs in the same process and is counted with it).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "daemon/runner/exec_drain.h"
#include "daemon/scripted_backend.h"
#include "daemon/serverlink/client.h"
#include "support/fake_daemon_api.h"

namespace tavix::daemon {
namespace {

constexpr int kDeltas = 100000;
constexpr int kToolCalls = 10000;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

TEST(DrainBenchmark, DISABLED_HundredThousandDeltasAndToolEvents) {
  testsupport::FakeDaemonAPI api;
  std::shared_ptr<Client> client = NewClient(api.URL());
  drainSettings settings;
  settings.clock = SystemClock();
  settings.postMessages = [&](const Context& c, const std::vector<TaskMessageData>& batch) {
    return client->ReportTaskMessages(c, "bench-task", batch);
  };
  testing::ScriptedBackend backend;
  backend.Add([](testing::ScriptedRun& run) {
    for (int i = 0; i < kDeltas; ++i) {
      run.Send(testing::Text("x"));
      if (i % (kDeltas / kToolCalls) == 0) {
        const std::string id = "call-" + std::to_string(i);
        run.Send(testing::ToolUse("Bash", id, {{"command", "true"}}));
        run.Send(testing::ToolResult("", id, "ok"));
      }
    }
    run.Finish(testing::Completed("done"));
  });
  messageSeqCounter seq{0};
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  executeOutcome out =
      executeAndDrainWith(settings, Context::Background(), backend, "bench", Logger(), nullptr, {}, "bench-task", seq);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  ASSERT_EQ(out.result.Status, "completed");

  std::size_t textBytes = 0, toolRecords = 0;
  const auto posts = api.Calls("POST /api/daemon/tasks/{task}/messages");
  for (const auto& p : posts) {
    const Json body = p.Body();
    for (const Json& m : body["messages"]) {
      if (m["type"] == "text") textBytes += m["content"].get<std::string>().size();
      if (m["type"] == "tool_use" || m["type"] == "tool_result") ++toolRecords;
    }
  }
  const long sent = kDeltas + 2L * kToolCalls;
  const long dropped = (kDeltas - static_cast<long>(textBytes)) + (2L * kToolCalls - static_cast<long>(toolRecords));
  std::printf("drain: %ld messages in %.3f s: %.0f messages/s, %zu posts (%.1f posts/s), dropped %ld, "
              "CPU %.2f us/message\n",
              sent, wall, static_cast<double>(sent) / wall, posts.size(), static_cast<double>(posts.size()) / wall,
              dropped, cpu / static_cast<double>(sent) * 1e6);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(out.tools, kToolCalls);
}

}  // namespace
}  // namespace tavix::daemon
