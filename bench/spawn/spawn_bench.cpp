// How many children a second the daemon can start and reap, with a small parent and
// with a parent holding 2 GB resident. The two rates should stay close: the cost of
// starting a child must not grow with the parent's memory.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>

#include "base/process.h"

namespace {

// Anonymous memory with every page touched, in small pages (as a heap of many
// allocations is), so that the parent's page tables are as large as they get.
class Resident {
 public:
  explicit Resident(size_t bytes) : bytes_(bytes) {
    if (bytes_ == 0) return;
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    ::madvise(p, bytes_, MADV_NOHUGEPAGE);
    std::memset(p, 1, bytes_);
    mem_ = p;
  }
  ~Resident() {
    if (mem_) ::munmap(mem_, bytes_);
  }
  bool Ok() const { return bytes_ == 0 || mem_ != nullptr; }

 private:
  size_t bytes_;
  void* mem_ = nullptr;
};

void BM_StartAndWait(benchmark::State& state) {
  Resident resident(static_cast<size_t>(state.range(0)) << 20);
  if (!resident.Ok()) {
    state.SkipWithError("cannot map the resident memory");
    return;
  }
  for (auto _ : state) {
    auto p = tavix::Subprocess::Start({.program = "/bin/true"});
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    auto st = p->Wait(tavix::Context::Background());
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StartAndWait)->ArgName("resident_mb")->Arg(0)->Arg(2048)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
