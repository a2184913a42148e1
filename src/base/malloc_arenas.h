// A bound on the C library allocator's arenas for a process of many short threads.
// glibc gives each new thread that allocates an arena of its own (unless an ended
// thread's is free), up to eight per processor. Each new arena reserves 64 MiB,
// unmapping the unaligned ends of a larger reservation (a flush of the address
// translations on every processor the process runs on) and faulting its first pages
// in one at a time; arenas are never given back. The daemon's first batch of tasks
// starts a few hundred threads at once, which made some fifty arenas in that batch and
// held every task's start up behind that work.
#pragma once

namespace tavix {

// The daemon's bound: its threads mostly wait, so a few arenas serve them without
// queueing on one another, and its memory does not spread over fifty.
inline constexpr int kDaemonMallocArenas = 8;

// Lets the allocator make at most `n` arenas from now on (those made already stay).
// Left as it is when the environment sets a bound of its own (MALLOC_ARENA_MAX, or
// glibc.malloc.arena_max in GLIBC_TUNABLES), and where the allocator has no such
// setting (another C library, a sanitizer's allocator): false then.
bool LimitMallocArenas(int n);

}  // namespace tavix
