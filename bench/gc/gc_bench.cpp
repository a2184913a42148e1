// One garbage-collection pass over a workspaces root of 10,000 environments in ten
// workspaces, each a small work tree with a node_modules directory and issue metadata.
// The fake server answers every batch check: a third of the issues are done and old
// (their directories go), a third done recently (their artifacts go), a third open
// (they stay). Reported: the pass's wall time, and the process's peak resident size.
// BM_GCPass/N is the same pass over N environments, for how its cost grows.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "daemon/execenv/markers.h"
#include "daemon/gc/gc.h"
#include "support/fake_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavix::Json;

constexpr int kWorkspaces = 10;
constexpr int kPerWorkspace = 1000;

std::string when(std::chrono::hours before) {
  return tavix::FormatRFC3339(std::chrono::system_clock::now() - before);
}

// Plain writes: the fixture is rebuilt for every pass, and an fsync per file would
// make its building the benchmark's whole run.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// `environments` spread over the ten workspaces.
void buildRoot(const std::string& root, int environments) {
  fs::remove_all(root);
  const std::string file(1024, 'x');
  const std::string done13 = when(13h);
  for (int w = 0; w < kWorkspaces; ++w) {
    std::string ws = root + "/ws-" + std::to_string(w);
    const int here = environments / kWorkspaces + (w < environments % kWorkspaces ? 1 : 0);
    for (int t = 0; t < here; ++t) {
      // Named and marked as the daemon makes them: garbage collection never touches a
      // directory it cannot tell is one of its task roots.
      const std::string taskID = "task-" + std::to_string(w) + "-" + std::to_string(t);
      std::string dir = ws + "/" + taskID;
      fs::create_directories(dir + "/workdir/src");
      if (tavix::Error err = tavix::execenv::WriteTaskRootMarker(dir, "ws-" + std::to_string(w), taskID)) {
        throw std::runtime_error("task-root marker: " + err.Message());
      }
      fs::create_directories(dir + "/workdir/node_modules/pkg");
      write(dir + "/workdir/src/main.js", file);
      write(dir + "/workdir/node_modules/pkg/index.js", file);
      Json meta{{"kind", "issue"}, {"issue_id", "i-" + std::to_string(t)}, {"completed_at", done13}};
      write(dir + "/.gc_meta.json", meta.dump());
    }
  }
}

void runPasses(benchmark::State& state, int environments) {
  std::string pattern = (fs::temp_directory_path() / "gc-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  const std::string root = pattern + "/workspaces";
  tavix::testsupport::FakeServer server;
  const std::string done48 = when(48h), done23 = when(23h);
  for (int w = 0; w < kWorkspaces; ++w) {
    server.OnHandler("POST", "/api/daemon/workspaces/ws-" + std::to_string(w) + "/issues/gc-check",
                     [done48, done23](const tavix::net::ServerRequest& req) {
                       Json body = Json::parse(req.body);
                       Json issues = Json::array();
                       for (const auto& id : body["issue_ids"]) {
                         int n = std::stoi(id.get<std::string>().substr(2));
                         Json j{{"id", id}, {"found", true}};
                         if (n % 3 == 0) j.update({{"status", "done"}, {"updated_at", done48}});
                         if (n % 3 == 1) j.update({{"status", "done"}, {"updated_at", done23}});
                         if (n % 3 == 2) j.update({{"status", "in_progress"}, {"updated_at", done23}});
                         issues.push_back(j);
                       }
                       return tavix::testsupport::Answer(tavix::testsupport::Reply::JSON(200, Json{{"issues", issues}}), req);
                     });
  }
  int removed = 0, artifacts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    buildRoot(root, environments);
    tavix::daemon::gc::GarbageCollectorDeps deps;
    deps.settings.WorkspacesRoot = root;
    deps.client = tavix::daemon::NewClient(server.URL());
    tavix::daemon::gc::GarbageCollector collector(std::move(deps));
    state.ResumeTiming();
    tavix::daemon::gc::gcStats stats = collector.runGC(tavix::Context::Background());
    removed = stats.cleaned;
    artifacts = stats.artifactDirs;
    if (removed == 0) {
      state.SkipWithError("the pass removed no task directory: the fixture no longer looks like the daemon's own");
      break;
    }
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["environments"] = environments;
  state.counters["removed"] = removed;
  state.counters["artifact_dirs"] = artifacts;
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  fs::remove_all(pattern);
}

void BM_GCPassOverTenThousandEnvironments(benchmark::State& state) { runPasses(state, kWorkspaces * kPerWorkspace); }

void BM_GCPass(benchmark::State& state) { runPasses(state, static_cast<int>(state.range(0))); }

}  // namespace

BENCHMARK(BM_GCPassOverTenThousandEnvironments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_GCPass)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
