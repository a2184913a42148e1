// What the benchmarks read of their own process from /proc/self/status.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace tavix::bench {

// A size field of /proc/self/status ("VmRSS", "VmHWM", ...) in MiB; 0 when absent.
inline double statusMiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;  // kB
    }
  }
  return 0;
}

}  // namespace tavix::bench
