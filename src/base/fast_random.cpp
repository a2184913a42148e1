#include "base/fast_random.h"

#include <unistd.h>

#include <atomic>
#include <random>

namespace tavix {

namespace {

// splitmix64: one add and a mix per value; every state is valid, so a seed needs no care.
std::uint64_t Next(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// One draw from the kernel per process; each thread's state is the mix of it with the
// thread's number, so threads get unrelated streams without a device read each (the
// daemon starts threads for every task). The process id goes in too, so a child forked
// without exec does not repeat its parent's threads.
std::uint64_t ThreadSeed() {
  static const std::uint64_t processSeed = [] {
    std::random_device dev;
    return (static_cast<std::uint64_t>(dev()) << 32) ^ dev();
  }();
  static std::atomic<std::uint64_t> threads{0};
  std::uint64_t state = processSeed ^ (static_cast<std::uint64_t>(::getpid()) << 40);
  state += threads.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ULL;
  return Next(state);
}

}  // namespace

std::uint64_t FastRandom() {
  thread_local bool seeded = false;
  thread_local std::uint64_t state = 0;
  if (!seeded) {
    state = ThreadSeed();
    seeded = true;
  }
  return Next(state);
}

std::int64_t FastRandomIn(std::int64_t lo, std::int64_t hi) {
  if (hi <= lo) return lo;
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  if (span == UINT64_MAX) return static_cast<std::int64_t>(FastRandom());
  // Rejection keeps every value equally likely: draws from the incomplete last block are redrawn.
  const std::uint64_t n = span + 1;
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  std::uint64_t r;
  do {
    r = FastRandom();
  } while (r >= limit);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + r % n);
}

}  // namespace tavix
