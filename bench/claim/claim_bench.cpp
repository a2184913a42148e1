// Decoding a batch claim answer: 20 tasks, each with every key the server sends
// (agent with inline and referenced skills, issue snapshot, channel and autopilot
// context, raw JSON parts), from the answer's text to shared Task records, as the
// claim loop gets them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "daemon/serverlink/task.h"

namespace {

constexpr int kTasks = 20;

std::string ClaimAnswer() {
  tavix::Result<std::string> text = tavix::ReadFile(TAVIX_CLAIM_TASK_FIXTURE);
  tavix::Result<tavix::Json> task = text ? tavix::ParseJSON(*text) : tavix::Fail(text.error());
  if (!task) {
    std::fprintf(stderr, "claim fixture: %s\n", task.error().Message().c_str());
    std::exit(1);
  }
  tavix::Json tasks = tavix::Json::array();
  for (int i = 0; i < kTasks; ++i) {
    tavix::Json t = *task;
    t["id"] = "task-" + std::to_string(i);
    tasks.push_back(std::move(t));
  }
  return tavix::MarshalGo(tavix::Json{{"tasks", std::move(tasks)}});
}

void BM_DecodeClaimAnswer(benchmark::State& state) {
  const std::string body = ClaimAnswer();
  for (auto _ : state) {
    tavix::Result<tavix::Json> j = tavix::DecodeFirstJSON(body);
    std::vector<tavix::daemon::TaskPtr> tasks;
    tavix::Error err = j ? tavix::daemon::DecodeTaskList(*j, tasks) : j.error();
    if (err || tasks.size() != kTasks) {
      state.SkipWithError("claim answer did not decode");
      break;
    }
    benchmark::DoNotOptimize(tasks);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  state.counters["us_per_task"] = benchmark::Counter(
      static_cast<double>(kTasks) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeClaimAnswer)->Unit(benchmark::kMicrosecond);

// The JSON parse alone, to tell the parser's share from the record decoding.
void BM_ParseClaimAnswer(benchmark::State& state) {
  const std::string body = ClaimAnswer();
  for (auto _ : state) {
    tavix::Result<tavix::Json> j = tavix::DecodeFirstJSON(body);
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_ParseClaimAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
