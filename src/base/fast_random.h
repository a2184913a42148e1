#pragma once
// A small per-thread random source for jitter, spreads and scratch names: choices that
// must differ between threads, runs and processes but guard nothing (secret.h and
// uuid.h are for what must not be guessed).
//
// Its per-thread state is one word. The C library sets up every thread-local variable
// of the executable in every thread it starts, whether the thread uses it or not, so a
// standard engine here (2.5 to 5 KB each) would cost every thread of the daemon pages
// of its own.

#include <cstdint>

namespace tavix {

// 64 uniformly distributed bits; the first call on a thread seeds it from the kernel.
std::uint64_t FastRandom();

// A uniform value in [lo, hi]; lo when hi <= lo.
std::int64_t FastRandomIn(std::int64_t lo, std::int64_t hi);

}  // namespace tavix
