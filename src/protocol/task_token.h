// Task-scoped tokens: the credential the daemon hands the agent of one task. The
// command line and the daemon tell one from a personal access token by its prefix.
#pragma once

namespace tavix::protocol {

inline constexpr const char* kTaskTokenPrefix = "tvt_";

}  // namespace tavix::protocol
