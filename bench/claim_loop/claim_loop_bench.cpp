// 200 short tasks through 20 slots: the claim loop claims from the fake server, a
// runner that stands in for the agent takes a few milliseconds per task, and every
// outcome is reported back. Reports the latency from claim to the runner's start
// (median and p99), the time a slot stays free between one task's run and the next,
// and the process's resident memory while all 20 slots run (the fake server lives in
// the same process and is counted with it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../proc_status.h"
#include "daemon/daemon.h"
#include "daemon/daemon_test_access.h"
#include "support/fake_daemon_api.h"

namespace {

using namespace std::chrono_literals;
using tavix::Context;
using tavix::Json;
using tavix::Result;
using tavix::daemon::TaskResult;

constexpr int kTasks = 200;
constexpr int kSlots = 20;
constexpr auto kTaskWork = 5ms;

double residentMiB() { return tavix::bench::statusMiB("VmRSS"); }

// Records each run; the first kSlots runs wait until all of them run at once, so
// that the memory figure is taken with every slot busy. `mu` guards every field.
class BenchRunner : public tavix::daemon::taskRunner {
 public:
  struct Run {
    int slot;
    std::chrono::system_clock::time_point claimed, start, end;
  };

  Result<TaskResult> run(const Context&, const tavix::daemon::TaskPtr& task, const std::string&, int slot,
                         const tavix::Logger&) override {
    const auto start = std::chrono::system_clock::now();
    {
      std::unique_lock lk(mu);
      ++running;
      if (!rssTaken && running == kSlots) {
        rssAtFull = residentMiB();
        rssTaken = true;
        cv.notify_all();
      }
      cv.wait(lk, [&] { return rssTaken; });
    }
    std::this_thread::sleep_for(kTaskWork);  // the agent's work
    TaskResult r;
    r.Status = "completed";
    r.Comment = "ok";
    std::lock_guard lk(mu);
    --running;
    runs.push_back({slot, *task->ClaimedAt, start, std::chrono::system_clock::now()});
    return r;
  }

  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool rssTaken = false;
  double rssAtFull = 0;
  std::vector<Run> runs;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_ClaimLoop200Tasks20Slots(benchmark::State& state) {
  for (auto _ : state) {
    tavix::testsupport::FakeDaemonAPI api;
    std::vector<Json> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(Json{{"id", "task-" + std::to_string(i)}, {"runtime_id", "rt-1"}, {"workspace_id", "ws-1"},
                           {"issue_id", "issue-" + std::to_string(i)}});
    }
    api.QueueTasks(tasks);

    tavix::daemon::Config cfg;
    cfg.ServerBaseURL = api.URL();
    cfg.DaemonID = "bench-daemon";
    cfg.MaxConcurrentTasks = kSlots;
    cfg.PollInterval = 30s;
    tavix::daemon::DaemonDeps deps;
    deps.env = tavix::Env::FromList({});
    auto daemon = tavix::daemon::New(tavix::Logger{}, cfg, deps);
    auto runner = std::make_shared<BenchRunner>();
    daemon->claims().setTaskRunner(runner);
    // A registered runtime, as the claim loop needs one to claim for.
    tavix::daemon::DaemonTestAccess(*daemon).Watch("ws-1", {{"rt-1", "Bench", "claude", "online", ""}});

    auto [root, cancel] = tavix::WithCancel(Context::Background());
    const auto begin = std::chrono::steady_clock::now();
    std::thread loop([&, root = root] { (void)daemon->claims().pollLoop(root, nullptr); });
    const bool done = api.WaitForCalls("POST /api/daemon/tasks/{task}/complete", kTasks, 120s);
    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    cancel();
    loop.join();
    if (!done) {
      state.SkipWithError("not every task completed");
      return;
    }

    std::vector<double> latencyMs;
    std::map<int, std::vector<BenchRunner::Run>> bySlot;
    for (const auto& r : runner->runs) {
      latencyMs.push_back(std::chrono::duration<double, std::milli>(r.start - r.claimed).count());
      bySlot[r.slot].push_back(r);
    }
    double idleMs = 0;
    int gaps = 0;
    for (auto& [slot, runs] : bySlot) {
      std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
      for (std::size_t i = 1; i < runs.size(); ++i) {
        idleMs += std::chrono::duration<double, std::milli>(runs[i].start - runs[i - 1].end).count();
        ++gaps;
      }
    }
    state.counters["claim_to_start_median_ms"] = percentile(latencyMs, 0.5);
    state.counters["claim_to_start_p99_ms"] = percentile(latencyMs, 0.99);
    state.counters["idle_slot_ms_per_gap"] = gaps ? idleMs / gaps : 0;
    state.counters["idle_slot_ms_total"] = idleMs;
    state.counters["rss_mib_at_20_running"] = runner->rssAtFull;
    state.counters["wall_ms"] = wallMs;
    state.counters["claim_requests"] = static_cast<double>(api.Calls("POST /api/daemon/tasks/claim").size());
  }
}
BENCHMARK(BM_ClaimLoop200Tasks20Slots)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
