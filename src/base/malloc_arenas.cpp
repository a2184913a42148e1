/*
 * Caps glibc's arena count through mallopt unless the environment already names a bound, and
 * answers true only when the cap was accepted.
 */
#include "base/malloc_arenas.h"

#include <malloc.h>

#include <string>

#include "base/env.h"

namespace tavix {

bool LimitMallocArenas(int n) {
  if (LookupEnv("MALLOC_ARENA_MAX")) return false;
  if (auto t = LookupEnv("GLIBC_TUNABLES");
      t && t->find("glibc.malloc.arena_max") != std::string::npos) {
    return false;
  }
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  return n > 0 && ::mallopt(M_ARENA_MAX, n) == 1;
#else
  (void)n;
  return false;
#endif
}

}  // namespace tavix
