#include "platform/sysinfo.h"

#define TAVIX_STR2(x) #x
#define TAVIX_STR(x) TAVIX_STR2(x)

namespace tavix::platform {

const char* OSName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

const char* ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

const char* ClientOSName() {
#if defined(__APPLE__)
  return "macos";
#else
  return OSName();
#endif
}

std::string Toolchain() {
#if defined(__clang__)
  return "clang " TAVIX_STR(__clang_major__) "." TAVIX_STR(__clang_minor__) "." TAVIX_STR(
      __clang_patchlevel__);
#elif defined(__GNUC__)
  return "g++ " TAVIX_STR(__GNUC__) "." TAVIX_STR(__GNUC_MINOR__) "." TAVIX_STR(__GNUC_PATCHLEVEL__);
#else
  return "c++";
#endif
}

}  // namespace tavix::platform
