// What the fuzz targets share: an invariant that fails aborts with its text, so
// libFuzzer keeps the input as a crash; and a private scratch directory for the
// targets that read files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond, what)                                                   \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, \
                   std::string(what).c_str());                                   \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

namespace tavix::fuzz {

// A directory of this process's own, made on first use (in memory where the system
// offers /dev/shm) and removed when the process exits.
const std::string& ScratchDir();

}  // namespace tavix::fuzz
