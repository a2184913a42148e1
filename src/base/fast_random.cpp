#include "base/fast_random.h"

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

}  // namespace

std::uint64_t FastRandom() {
  thread_local bool seeded = false;
  thread_local std::uint64_t state = 0;
  if (!seeded) {
    std::random_device dev;
    state = (static_cast<std::uint64_t>(dev()) << 32) ^ dev();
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
