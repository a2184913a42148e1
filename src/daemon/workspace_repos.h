// The repository errors of a workspace that callers tell apart.
#pragma once

#include "base/error.h"

namespace tavix::daemon {

// "repo is not configured for this workspace": the repository is neither in the
// workspace's list nor brought by a task. Compare with Is; the checkout route answers
// it with 400.
extern const Error ErrRepoNotConfigured;

}  // namespace tavix::daemon
