// The code a claimed task runs on its way to its agent, made resident ahead of the
// first claim.
//
// A daemon runs that code for the first time when its first task is claimed, and each
// run of its pages not yet mapped then costs a page fault on the path between the
// claim answer and the agent's start. The Release build places those functions
// together, between two markers (the ordering file src/app/idle.order, written by
// bench/idle/record_order.py). WarmLaunchCode reads a byte of every page between the
// markers, so that the kernel maps them while the daemon still waits for work. Where
// the functions are not so placed the markers lie side by side and it reads a page or
// two; it never reads more than kMaxLaunchCodeSpan.
#pragma once

#include <cstddef>

namespace tavix {

inline constexpr std::size_t kMaxLaunchCodeSpan = std::size_t{8} << 20;

// The bytes between the markers; 0 when they are out of order or too far apart.
std::size_t LaunchCodeSpan();
void WarmLaunchCode();

}  // namespace tavix
