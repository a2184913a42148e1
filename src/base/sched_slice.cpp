#include "base/sched_slice.h"

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace tavix {
namespace {

// The kernel's sched_attr as sched_setattr(2) first defined it (48 bytes); a kernel
// that knows a longer one takes this size too.
struct kernelSchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;  // for the default policy: the slice asked for, 0 for the default
  std::uint64_t deadline;
  std::uint64_t period;
};
static_assert(sizeof(kernelSchedAttr) == 48);

constexpr std::uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK, kept as it is

std::atomic<std::uint64_t> wantedNs{0};  // 0: no request
std::atomic<unsigned> generation{0};     // moves with every request and its withdrawal
thread_local unsigned appliedGeneration = 0;

#if defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
// Thread `tid`'s scheduling attributes (0: the calling thread).
bool attrOf(pid_t tid, kernelSchedAttr& a) {
  a = kernelSchedAttr{};
  return ::syscall(SYS_sched_getattr, tid, &a, sizeof a, 0) == 0;
}

// Sets thread `tid`'s slice to `ns` (0: the kernel's default), all else as in `a`.
bool setSlice(pid_t tid, kernelSchedAttr a, std::uint64_t ns) {
  a.size = sizeof a;
  a.flags &= kResetOnFork;
  a.runtime = ns;
  return ::syscall(SYS_sched_setattr, tid, &a, 0) == 0;
}
#endif

// The calling thread's slice; 0 gives it the kernel's default. Threads of another
// policy (real time, batch, idle) are left alone.
bool setThreadSlice(std::uint64_t ns) {
#if defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
  kernelSchedAttr a;
  return attrOf(0, a) && a.policy == SCHED_OTHER && setSlice(0, a, ns);
#else
  (void)ns;
  return false;
#endif
}

// The calling thread's slice as the kernel keeps it (it rounds a request into its
// bounds); 0 when it cannot tell.
std::uint64_t threadSlice() {
#if defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
  kernelSchedAttr a;
  return attrOf(0, a) ? a.runtime : 0;
#else
  return 0;
#endif
}

}  // namespace

bool RequestProcessSlice(std::chrono::microseconds slice) {
  const auto ns = static_cast<std::uint64_t>(std::chrono::nanoseconds(slice).count());
  if (ns == 0 || !setThreadSlice(ns)) return false;
  const std::uint64_t kept = threadSlice();
  wantedNs.store(kept != 0 ? kept : ns);
  appliedGeneration = generation.fetch_add(1) + 1;
  return true;
}

void ApplyProcessSlice() {
  const unsigned g = generation.load(std::memory_order_acquire);
  if (g == appliedGeneration) return;
  appliedGeneration = g;
  (void)setThreadSlice(wantedNs.load());
}

bool ProcessSliceRequested() { return wantedNs.load() != 0; }

#if defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
namespace {

// Gives every thread of process `pid` that still has the requested slice `wanted` the
// default; with `children`, adds the pids of the process's children (each thread's
// own, as /proc lists them) to it.
void giveDefaultToThreads(pid_t pid, std::uint64_t wanted, std::vector<pid_t>* children) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(task.c_str());
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    if (tid <= 0 || end == e->d_name || *end != '\0') continue;
    kernelSchedAttr a;
    // A thread that chose a slice of its own keeps it.
    if (attrOf(static_cast<pid_t>(tid), a) && a.policy == SCHED_OTHER && a.runtime == wanted) {
      (void)setSlice(static_cast<pid_t>(tid), a, 0);
    }
    if (children == nullptr) continue;
    std::ifstream in(task + "/" + e->d_name + "/children");
    for (long child = 0; in >> child;) {
      if (child > 0) children->push_back(static_cast<pid_t>(child));
    }
  }
  ::closedir(dir);
}

}  // namespace
#endif

void GiveDefaultSlice(pid_t pid) {
#if defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
  const std::uint64_t wanted = wantedNs.load();
  if (wanted == 0 || pid <= 0) return;
  giveDefaultToThreads(pid, wanted, nullptr);
#else
  (void)pid;
#endif
}

void GiveDefaultSliceToTree(pid_t pid) {
#if defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
  const std::uint64_t wanted = wantedNs.load();
  if (wanted == 0 || pid <= 0) return;
  // Breadth first, each process once (a pid reused while the walk runs could show
  // up twice), and no further than a tree any agent makes.
  constexpr std::size_t kMostProcesses = 4096;
  std::vector<pid_t> tree{pid};
  std::unordered_set<pid_t> seen{pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    std::vector<pid_t> children;
    giveDefaultToThreads(tree[i], wanted, &children);
    for (pid_t c : children) {
      if (tree.size() < kMostProcesses && seen.insert(c).second) tree.push_back(c);
    }
  }
#else
  (void)pid;
#endif
}

namespace detail {
void ForgetProcessSlice() {
  wantedNs.store(0);
  appliedGeneration = generation.fetch_add(1) + 1;
  (void)setThreadSlice(0);
}
}  // namespace detail

}  // namespace tavix
