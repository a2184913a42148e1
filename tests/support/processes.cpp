#include "support/processes.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tavix::testsupport {

bool ProcessEnded(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return true;
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string stat = buf.str();
    // The state follows the command name, which is in parentheses and may hold blanks.
    std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    ::usleep(10'000);
  }
  return false;
}

}  // namespace tavix::testsupport
