// Kept apart so that changing a stamp rebuilds one small file.
#include "cmd/build_stamps.h"

#ifndef TAVIX_VERSION
#define TAVIX_VERSION "dev"
#endif
#ifndef TAVIX_COMMIT
#define TAVIX_COMMIT "unknown"
#endif
#ifndef TAVIX_DATE
#define TAVIX_DATE "unknown"
#endif

namespace tavix::cmd {

BuildStamps compiledStamps() { return {TAVIX_VERSION, TAVIX_COMMIT, TAVIX_DATE}; }

}  // namespace tavix::cmd
