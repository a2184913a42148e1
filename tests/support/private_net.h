// For tests that run a published program inside a private network namespace
// (`unshare -n`), where nothing it tries can leave the machine.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tavix::testsupport {

// Brings up the loopback device, which is down in a new network namespace.
tavix::Error LoopbackUp();

// Why no interface with a private address can be made in a network namespace here
// (no private namespace, no `ip`, neither a dummy nor a bridge interface); empty when
// one can.
std::string DummyInterfaceSkipReason();

// Inside a private network namespace: the interface "dummy0", up, holding `cidrs`
// ("10.77.0.1/24"). Where the kernel has no dummy type, a bridge without ports stands
// in for one: an interface that is up, holds addresses and leads nowhere.
tavix::Error AddDummyInterface(const std::vector<std::string>& cidrs);

// On that interface: `fromCidr` removed and `toCidr` added, as a renewed lease with
// another address leaves it.
tavix::Error MoveDummyAddress(const std::string& fromCidr, const std::string& toCidr);

}  // namespace tavix::testsupport
