// Checks on processes that tests started indirectly (a job of a shell, say).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavix::testsupport {

// Whether the process has ended (gone, or a zombie waiting to be reaped), waiting up
// to two seconds for it.
bool ProcessEnded(pid_t pid);

// The processes of a process group and the state letter of each (R, S, D, T, Z, ...),
// as /proc shows them now.
std::vector<std::pair<pid_t, char>> GroupMemberStates(pid_t pgid);

// The processes of a process group that still run (zombies do not count), as /proc
// shows them now.
std::vector<pid_t> LiveGroupMembers(pid_t pgid);

// Whether every process of the group has ended, waiting up to ten seconds: a member
// killed a moment ago may not have died yet on a busy machine.
bool GroupEnded(pid_t pgid);

// The processes /proc lists as children of process `pid` (of every one of its
// threads), as it shows them now.
std::vector<pid_t> ChildrenOf(pid_t pid);

// A size in KiB that /proc/<pid>/status shows under `key` ("VmRSS", "VmHWM", ...);
// -1 when the process or the key is not there.
long StatusKiB(pid_t pid, std::string_view key);

// The scheduler slice in ns that a /proc sched file ("/proc/<pid>/sched",
// "/proc/thread-self/sched") shows as "se.slice"; -1 when the file or the line is not
// there.
long long SchedSliceNs(const std::string& schedFile);

}  // namespace tavix::testsupport
