#include "base/launch_code.h"

#include <unistd.h>

#include <cstdint>

// The ordering file names these two around the launch path's functions. They are
// never called; their bodies differ so that no pass folds one into the other.
extern "C" {
[[gnu::used, gnu::noinline]] void tavix_launch_code_begin() { asm volatile("# launch code begins"); }
[[gnu::used, gnu::noinline]] void tavix_launch_code_end() { asm volatile("# launch code ends"); }
}

namespace tavix {
namespace {

std::uintptr_t address(void (*fn)()) { return reinterpret_cast<std::uintptr_t>(fn); }

}  // namespace

std::size_t LaunchCodeSpan() {
  const std::uintptr_t begin = address(&tavix_launch_code_begin);
  const std::uintptr_t end = address(&tavix_launch_code_end);
  if (end <= begin || end - begin > kMaxLaunchCodeSpan) return 0;
  return end - begin;
}

void WarmLaunchCode() {
  const std::size_t span = LaunchCodeSpan();
  if (span == 0) return;
  const long size = ::sysconf(_SC_PAGESIZE);
  const std::uintptr_t page = size > 0 ? static_cast<std::uintptr_t>(size) : 4096;
  const std::uintptr_t begin = address(&tavix_launch_code_begin);
  for (std::uintptr_t p = begin & ~(page - 1); p < begin + span; p += page) {
    (void)*reinterpret_cast<const volatile char*>(p);
  }
}

}  // namespace tavix
