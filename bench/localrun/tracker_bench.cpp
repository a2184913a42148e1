// The Claude transcript tracker on a transcript that grows by appends: the cost of
// one pass after one appended line, with the transcript already holding 1,000 to
// 50,000 lines. The incremental reader's cost stays flat as the file grows; beside it,
// a pass that reads and decodes the whole file again (what a reader without a
// remembered offset does) grows with it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/timefmt.h"
#include "localrun/providers/claude_transcript.h"

namespace {

using namespace tavix;
using namespace tavix::localrun;

std::string line(long i) {
  static const std::string t = FormatRFC3339Nano(std::chrono::system_clock::now() + std::chrono::hours(1));
  return R"({"type":"assistant","uuid":"u)" + std::to_string(i) + R"(","timestamp":")" + t +
         R"(","message":{"model":"m","content":[{"type":"text","text":"some reply text of an ordinary length, line )" +
         std::to_string(i) + R"("}]}})" "\n";
}

struct Transcript {
  std::string dir, root, path;
  explicit Transcript(long lines) {
    char tmpl[] = "/tmp/tracker-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    root = JoinPath(dir, ".claude");
    std::string project = claudeProjectDir(root, "/bench");
    std::filesystem::create_directories(project);
    path = JoinPath(project, "s.jsonl");
    std::ofstream f(path);
    for (long i = 0; i < lines; ++i) f << line(i);
  }
  ~Transcript() { std::filesystem::remove_all(dir); }
  void append(long i) const {
    std::ofstream f(path, std::ios::app);
    f << line(i);
  }
};

void BM_IncrementalPassPerAppendedLine(benchmark::State& state) {
  Transcript t(state.range(0));
  claudeTranscriptTracker tracker({}, {}, "/bench", std::chrono::system_clock::now(), t.root);
  tracker.ObserveSessionHook({"s", t.path, "", Json::object()});
  long i = state.range(0);
  for (auto _ : state) {
    t.append(i++);
    tracker.Sync();
  }
  state.SetLabel("lines " + std::to_string(state.range(0)));
}

void BM_FullRereadPassPerAppendedLine(benchmark::State& state) {
  Transcript t(state.range(0));
  long i = state.range(0);
  for (auto _ : state) {
    t.append(i++);
    std::ifstream f(t.path);
    std::string l;
    long decoded = 0;
    while (std::getline(f, l)) decoded += Json::parse(l, nullptr, false).is_object();
    benchmark::DoNotOptimize(decoded);
  }
  state.SetLabel("lines " + std::to_string(state.range(0)));
}

BENCHMARK(BM_IncrementalPassPerAppendedLine)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullRereadPassPerAppendedLine)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
