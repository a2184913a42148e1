#include "base/thread_name.h"

#include <pthread.h>

#include <string>

namespace tavix {

void SetThreadName(std::string_view name) {
  std::string cut(name.substr(0, kThreadNameMax));
  if (cut.empty()) return;
  // Only fails for a name over the limit, which the cut rules out.
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace tavix
