// The stand-in agent of bench/compare's claim row. The first thing main does is read
// the wall clock, so the time it appends to $BENCH_AGENT_LOG ("agent <unix time>") is
// the moment the agent's own code begins: after the kernel's exec and nothing else
// (the program is linked statically, so no loader runs before main). Then it answers
// like a one-turn agent that finishes at once: an init line and a result line.
// "--version" prints a version line only.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

void writeAll(int fd, const char* text, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void say(const char* line) { writeAll(1, line, std::strlen(line)); }

}  // namespace

int main(int argc, char** argv) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    say("2.1.0 (Claude Code)\n");
    return 0;
  }
  if (const char* log = std::getenv("BENCH_AGENT_LOG")) {
    char line[64];
    int n = std::snprintf(line, sizeof line, "agent %lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
    int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && n > 0) {
      writeAll(fd, line, static_cast<size_t>(n));
      ::close(fd);
    }
  }
  say("{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s1\",\"model\":\"m1\"}\n");
  say("{\"type\":\"result\",\"subtype\":\"success\",\"session_id\":\"s1\",\"result\":\"done\",\"is_error\":false}\n");
  return 0;
}
