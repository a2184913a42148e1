// For tests that run a published program inside a private network namespace
// (`unshare -n`), where nothing it tries can leave the machine.
#pragma once

#include "base/error.h"

namespace tavix::testsupport {

// Brings up the loopback device, which is down in a new network namespace.
tavix::Error LoopbackUp();

}  // namespace tavix::testsupport
