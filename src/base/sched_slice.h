// Short scheduler slices for a process whose threads mostly wait and must answer
// soon. When every processor is busy, a thread that wakes (an answer on its socket, a
// hand-off from another thread) or a process just started waits until the running
// task's slice ends, about 3 ms, unless it asked the kernel (Linux 6.12 and later)
// for a shorter slice, which lets it take the processor at once. Its share of
// processor time is unchanged; only the grain is finer. Older kernels accept the
// request and ignore it.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace tavix {

// The slice the daemon asks for. Its threads mostly wait: for a claim's answer, a
// task's hand-off, a report's answer, an agent just started, an agent's next lines. On
// a machine whose processors are all busy (a build beside it) each of those waits out
// another program's slice unless the daemon asks for a short one; its share of the
// processors stays what it was.
inline constexpr std::chrono::microseconds kDaemonSlice{300};

// Asks for `slice` for every thread of the process from now on: the calling thread at
// once, threads and processes it starts by inheritance, pooled threads before their
// next function (ApplyProcessSlice). Only threads of the default policy take it. False
// when the kernel refused, which leaves everything as it was.
bool RequestProcessSlice(std::chrono::microseconds slice);
bool ProcessSliceRequested();

// Gives the calling thread the requested slice if it has not taken it yet; one atomic
// load when it has, or when none was requested.
void ApplyProcessSlice();

// Gives every thread of process `pid` (a child, which inherited the slice) that still
// has the requested slice the kernel's default back; its threads and processes made
// afterwards inherit the default. Best effort.
void GiveDefaultSlice(pid_t pid);
// The same for `pid` and every process descended from it that the kernel still lists
// as a child of its parent (one that a subreaper or init took over is not found), so
// that what a child started while it had the slice gives it back too. Best effort.
void GiveDefaultSliceToTree(pid_t pid);

namespace detail {
// Drops the request and gives the calling thread the default slice back (tests).
void ForgetProcessSlice();
}  // namespace detail

}  // namespace tavix
