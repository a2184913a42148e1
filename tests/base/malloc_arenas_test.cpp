#include "base/malloc_arenas.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/process.h"
#include "base/strings.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;

constexpr const char* kArenaHelper = "TAVIX_ARENA_HELPER";
constexpr int kThreads = 16;

// The arenas the allocator has made: malloc_info lists each as a heap.
int arenaCount() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* f = ::open_memstream(&text, &size);
  if (!f) return -1;
  ::malloc_info(0, f);
  std::fclose(f);
  const std::string_view s(text, size);
  int n = 0;
  for (auto at = s.find("<heap nr="); at != std::string_view::npos;
       at = s.find("<heap nr=", at + 1))
    ++n;
  std::free(text);
  return n;
}

// Reports "ARENAS:<bound taken>:<arenas>" once kThreads threads have each allocated at
// the same moment (every new thread that allocates gets an arena of its own while the
// allocator may make more), in a process of its own, whose arenas are its own.
TEST(MallocArenasHelper, Child) {
  const char* mode = std::getenv(kArenaHelper);
  if (!mode)
    GTEST_SKIP() << "only runs as the helper of ThreadsAllocatingAtOnceShareTheBoundsArenas";
  const bool taken = std::string(mode) == "limit" && LimitMallocArenas(2);
  std::barrier allocated(kThreads + 1);
  std::barrier release(kThreads + 1);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        void* volatile p = std::malloc(1024);
        allocated.arrive_and_wait();
        release.arrive_and_wait();
        std::free(p);
      });
    }
    allocated.arrive_and_wait();
    std::string line =
        "ARENAS:" + std::to_string(taken) + ":" + std::to_string(arenaCount()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    release.arrive_and_wait();
  }
}

// With the bound, threads that all allocate at once share that many arenas, where
// without it each made one of its own; a bound the environment gives is left alone.
TEST(MallocArenasTest, ThreadsAllocatingAtOnceShareTheBoundsArenas) {
  // (bound taken, arenas) of a helper run in `mode`, with MALLOC_ARENA_MAX set to
  // `envBound` when given.
  auto helper = [](const std::string& mode, const char* envBound) -> std::pair<bool, int> {
    std::vector<std::string> env;
    for (const std::string& e : Environ()) {
      if (!HasPrefix(e, "MALLOC_ARENA_MAX=") && !HasPrefix(e, "GLIBC_TUNABLES=")) env.push_back(e);
    }
    env.push_back(std::string(kArenaHelper) + "=" + mode);
    if (envBound) env.push_back(std::string("MALLOC_ARENA_MAX=") + envBound);
    auto r = RunProcess(Context::Background(), {.program = "/proc/self/exe",
                                                .args = {"--gtest_filter=MallocArenasHelper.Child"},
                                                .env = env,
                                                .timeout = 60s});
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {false, -1};
    std::string report;
    for (const std::string& line : Split(r->out, "\n")) {
      if (HasPrefix(line, "ARENAS:")) report = line.substr(7);
    }
    EXPECT_FALSE(report.empty()) << r->out << r->err;
    if (report.size() < 3) return {false, -1};
    return {report[0] == '1', std::stoi(report.substr(2))};
  };

  const auto [unboundedTaken, unbounded] = helper("none", nullptr);
  ASSERT_GT(unbounded, 0);
  EXPECT_FALSE(unboundedTaken);
  if (unbounded <= 2) {
    GTEST_SKIP() << "this allocator gives threads no arenas of their own (a sanitizer's, or "
                    "another C library's)";
  }

  const auto [taken, bounded] = helper("limit", nullptr);
  EXPECT_TRUE(taken);
  EXPECT_LE(bounded, 2);

  const auto [envTaken, envBounded] = helper("limit", "64");
  EXPECT_FALSE(envTaken) << "the environment's bound is the user's";
  EXPECT_GT(envBounded, 2);
}

}  // namespace
}  // namespace tavix
