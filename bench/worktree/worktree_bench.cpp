// Twenty tasks asking for a worktree at the same moment: all of one repository (they
// queue on that repository's lock) and one each of twenty repositories (they run side
// by side). Each creation is the whole checkout a task gets: fetch, base resolution,
// worktree, excludes and co-author hook. The cache is set up as the daemon's is, and its
// clock moves past the fetch reuse window before every batch, so each batch pays for its
// fetches. The anchor is plain `git worktree add` twenty times on the same clone. The
// repositories are local, so the figures are git's own work, not the network's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "daemon/repocache/cache.h"

namespace {

namespace fs = std::filesystem;
using tavix::repocache::Cache;
using tavix::repocache::CacheOptions;
using tavix::repocache::WorktreeParams;

constexpr int kTasks = 20;
constexpr int kFilesPerRepo = 200;
constexpr const char* kWorkspace = "bench-ws";

class World {
 public:
  World() {
    std::string pattern = (fs::temp_directory_path() / "worktree-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    env_ = {"HOME=" + dir_, "GIT_CONFIG_GLOBAL=" + dir_ + "/.gitconfig", "GIT_CONFIG_NOSYSTEM=1",
            "GIT_AUTHOR_NAME=Bench", "GIT_AUTHOR_EMAIL=bench@example.test", "GIT_COMMITTER_NAME=Bench",
            "GIT_COMMITTER_EMAIL=bench@example.test", "PATH=" + tavix::Getenv("PATH")};
    for (int r = 0; r < kTasks; ++r) {
      std::string repo = dir_ + "/remotes/repo" + std::to_string(r);
      git({"init", "-q", "-b", "main", repo});
      for (int f = 0; f < kFilesPerRepo; ++f) {
        std::string path = repo + "/src/dir" + std::to_string(f % 10) + "/file" + std::to_string(f) + ".txt";
        (void)tavix::MkdirAll(tavix::PathDir(path), 0755);
        (void)tavix::WriteFileAtomic(path, std::string(2048, static_cast<char>('a' + f % 26)), 0644);
      }
      git({"-C", repo, "add", "-A"});
      git({"-C", repo, "commit", "-q", "-m", "initial"});
      remotes_.push_back(repo);
    }
    CacheOptions opts;
    opts.env = env_;
    opts.now = [this] { return tavix::SysTime(std::chrono::seconds(clockSecs_.load())); };
    opts.fetchReuse = tavix::repocache::kFetchReuse;
    cache_ = std::make_unique<Cache>(dir_ + "/workspaces/.repos", tavix::Logger(), opts);
    std::vector<tavix::repocache::RepoInfo> infos;
    for (const auto& r : remotes_) infos.push_back({r});
    if (tavix::Error err = cache_->Sync(kWorkspace, infos)) throw std::runtime_error(err.Message());
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Twenty creations at once; repoOf(i) picks the repository of task i.
  template <class RepoOf>
  void CreateAll(int round, RepoOf repoOf) {
    clockSecs_ += std::chrono::duration_cast<std::chrono::seconds>(tavix::repocache::kFetchReuse).count() + 1;
    std::vector<std::jthread> threads;
    std::vector<std::string> errors(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      threads.emplace_back([&, i] {
        WorktreeParams p;
        p.WorkspaceID = kWorkspace;
        p.RepoURL = remotes_[static_cast<std::size_t>(repoOf(i))];
        p.WorkDir = dir_ + "/envs/r" + std::to_string(round) + "-t" + std::to_string(i) + "/workdir";
        p.AgentName = "Bench Agent";
        p.TaskID = "task-" + std::to_string(round) + "-" + std::to_string(i);
        p.CoAuthoredByEnabled = true;
        auto r = cache_->CreateWorktree(p);
        if (!r) errors[static_cast<std::size_t>(i)] = r.error().Message();
      });
    }
    threads.clear();
    for (const auto& e : errors) {
      if (!e.empty()) throw std::runtime_error(e);
    }
  }

  // Plain git: twenty worktrees of the first repository's clone, one after another.
  void PlainAddAll(int round) {
    std::string bare = cache_->Lookup(kWorkspace, remotes_[0]);
    for (int i = 0; i < kTasks; ++i) {
      std::string tag = std::to_string(round) + "-" + std::to_string(i);
      git({"-C", bare, "worktree", "add", "-q", "-b", "agent/plain/" + tag, "--", dir_ + "/envs/plain-" + tag,
           "refs/remotes/origin/main"});
    }
  }

  // Drops the round's worktrees and branches so every round starts alike.
  void Reset() {
    std::error_code ec;
    fs::remove_all(dir_ + "/envs", ec);
    for (const auto& r : remotes_) {
      std::string bare = cache_->Lookup(kWorkspace, r);
      git({"-C", bare, "worktree", "prune"});
      auto refs = git({"-C", bare, "for-each-ref", "--format=delete %(refname)", "refs/heads/agent/"});
      if (!refs.empty()) git({"-C", bare, "update-ref", "--stdin"}, refs);
    }
  }

 private:
  std::string git(const std::vector<std::string>& args, const std::string& input = "") {
    tavix::ProcessSpec spec;
    spec.program = "git";
    spec.args = args;
    spec.env = env_;
    if (!input.empty()) spec.stdinData = input;
    auto r = tavix::RunProcess(tavix::Context::Background(), spec);
    if (!r || r->exitCode != 0) throw std::runtime_error("git failed: " + (r ? r->err : r.error().Message()));
    return r->out;
  }

  std::string dir_;
  std::vector<std::string> env_;
  std::vector<std::string> remotes_;
  std::unique_ptr<Cache> cache_;
  std::atomic<long long> clockSecs_{1'700'000'000};
};

World& world() {
  static World w;
  return w;
}

// CPU seconds of every reaped child so far: git's own work, whatever the machine's load.
double childCPUSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

template <class RepoOf>
void run(benchmark::State& state, RepoOf repoOf) {
  World& w = world();
  int round = 0;
  double gitCPU = 0;
  for (auto _ : state) {
    double before = childCPUSeconds();
    w.CreateAll(round++, repoOf);
    gitCPU += childCPUSeconds() - before;
    state.PauseTiming();
    w.Reset();
    state.ResumeTiming();
  }
  state.counters["worktrees/s"] = benchmark::Counter(static_cast<double>(kTasks) * static_cast<double>(round),
                                                     benchmark::Counter::kIsRate);
  state.counters["git_cpu_s/batch"] = gitCPU / static_cast<double>(round);
}

void BM_PlainGitWorktreeAdd(benchmark::State& state) {
  World& w = world();
  int round = 0;
  for (auto _ : state) {
    w.PlainAddAll(round++);
    state.PauseTiming();
    w.Reset();
    state.ResumeTiming();
  }
}

void BM_TwentyWorktreesOneRepository(benchmark::State& state) {
  run(state, [](int) { return 0; });
}
void BM_TwentyWorktreesTwentyRepositories(benchmark::State& state) {
  run(state, [](int i) { return i; });
}

BENCHMARK(BM_PlainGitWorktreeAdd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TwentyWorktreesOneRepository)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TwentyWorktreesTwentyRepositories)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
