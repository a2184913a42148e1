/*
 * Makes one scratch directory per process on first use, returns the same path afterwards, and
 * removes the tree at normal exit.
 */
#include "fuzz_check.h"

#include <stdlib.h>
#include <filesystem>
#include <unistd.h>

namespace tavix::fuzz {

const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    // TMPDIR counts only when /dev/shm is not writable.
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0' && base == "/tmp") base = t;
    std::string tmpl = base + "/tavix-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return tmpl;
  }();
  static const bool cleanup = [] {
    // Registered after dir is built, so it runs before dir's destructor.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

}  // namespace tavix::fuzz
