// What the benchmarks of agent streams share: scratch directories, the stand-in agent
// installed under the program's name, one run drained as the task runner drains it,
// the counters each such benchmark reports, and a main that runs them as the daemon
// runs its readers.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/agent.h"
#include "base/context.h"
#include "base/sched_slice.h"

namespace tavix::bench {

inline std::string tempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavix-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

inline double peakRSSMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

// Copies the stand-in program `feeder` to `dir`/`name` (it reads the files in its own
// directory); the copy's path.
inline std::string installFeeder(const std::string& dir, const char* feeder, const std::string& name) {
  std::string program = dir + "/" + name;
  {
    std::ifstream in(feeder, std::ios::binary);
    std::ofstream out(program, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    if (!in || !out) std::abort();
  }
  ::chmod(program.c_str(), 0755);
  return program;
}

// One run of `backend`, its messages taken a batch at a time, in the runs they are kept
// in, as the task runner's drain does; adds what the consumer received and what the
// queue refused. The result, or an error text when the run did not start or complete.
struct drainedRun {
  agent::Result result;
  std::string error;
};
inline drainedRun drainRun(agent::Backend& backend, std::size_t& messages, std::size_t& dropped) {
  drainedRun out;
  auto s = backend.Execute(Context::Background(), "benchmark", agent::ExecOptions{});
  if (!s) {
    out.error = s.error().Message();
    return out;
  }
  while (auto runs = (*s)->Messages->RecvRuns(Context::Background())) {
    for (const std::vector<agent::Message>& run : *runs) messages += run.size();
  }
  dropped += (*s)->Messages->Dropped();
  auto r = (*s)->Result->Recv(Context::Background());
  if (!r || r->Status != "completed") {
    out.error = "run did not complete";
    return out;
  }
  out.result = std::move(*r);
  return out;
}

// events_per_second (recorded lines per second of wall time), messages and dropped per
// run, peak_rss_mib (the process's peak resident memory after the run: run each
// benchmark in a process of its own, --benchmark_filter, to read it for that
// recording alone), and the recording's bytes per second.
inline void streamCounters(benchmark::State& state, std::size_t lines, std::size_t bytes, std::size_t messages,
                           std::size_t dropped) {
  const double runs = static_cast<double>(state.iterations());
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(lines) * runs, benchmark::Counter::kIsRate);
  state.counters["messages"] = static_cast<double>(messages) / runs;
  state.counters["dropped"] = static_cast<double>(dropped) / runs;
  state.counters["peak_rss_mib"] = peakRSSMiB();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

// The benchmarks' main. The readers run only in the daemon, which asks for its short
// scheduler slice before anything else (and an agent it starts keeps it for its first
// second): so does the benchmark, so that a busy machine's figures are the daemon's.
inline int mainAsTheDaemon(int argc, char** argv) {
  (void)RequestProcessSlice(kDaemonSlice);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tavix::bench
