#include "localrun/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavix::localrun {
namespace {

TEST(InferCLIName, LastPathElementWithoutExe) {
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"/opt/bin/claude", "claude"}, {"claude.exe", "claude"},   {"/usr/local/bin/claude", "claude"},
      {".exe", ""},                   {"CLAUDE.EXE", "CLAUDE.EXE"}, {"   ", ""},
      {"a.exe", "a"},                {"dir/ claude ", "claude"},
  };
  for (const auto& c : cases) EXPECT_EQ(inferCLIName(c.word), c.want) << c.word;
}

TEST(LocalRunHeartbeat, StopIsIdempotentAndNothingStartsWithoutRun) {
  std::atomic<int> beats{0};
  auto patcher = [&](const Context&, const std::string& path, const OrderedJson& body) {
    EXPECT_EQ(path, "/api/local-runs/r%2F1");
    EXPECT_EQ(body.dump(), R"({"status":"running"})");
    ++beats;
    return Error();
  };
  auto none = startLocalRunHeartbeat(patcher, "", std::chrono::milliseconds(1));
  none();
  none();
  auto stop = startLocalRunHeartbeat(patcher, "r/1", std::chrono::milliseconds(5));
  while (beats.load() < 2) std::this_thread::yield();
  stop();
  int after = beats.load();
  stop();
  EXPECT_EQ(beats.load(), after);  // no beat once stopped
}

}  // namespace
}  // namespace tavix::localrun
