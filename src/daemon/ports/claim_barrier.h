// What the self-update needs of the claim loop: how many tasks run, and the claim
// barrier, set only while no claim is half-way and no task runs; from then on nothing
// is claimed until it is released. Implemented by the claims (claims/claims.h); called
// from the auto-update loop and the server-requested updates, which take turns.
#pragma once

#include <cstdint>

namespace tavix::daemon {

class claimBarrier {
 public:
  virtual ~claimBarrier() = default;
  virtual std::int64_t activeTasks() const = 0;
  virtual bool trySetClaimBarrier() = 0;
  virtual void releaseClaimBarrier() = 0;
};

}  // namespace tavix::daemon
