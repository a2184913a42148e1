// Checks on processes that tests started indirectly (a job of a shell, say).
#pragma once

#include <sys/types.h>

namespace tavix::testsupport {

// Whether the process has ended (gone, or a zombie waiting to be reaped), waiting up
// to two seconds for it.
bool ProcessEnded(pid_t pid);

}  // namespace tavix::testsupport
