// The stand-in agent of bench/compare's claim row. Its entry point reads the wall
// clock before anything else runs (on x86-64 a few instructions ahead of the C
// library's own start; elsewhere the first thing main does), so the time it appends
// to $BENCH_AGENT_LOG ("agent <unix time>") is the moment the agent's first
// instruction runs: after the kernel's exec and nothing else. The program is linked
// statically, so no loader runs before it either. Then it answers like a one-turn
// agent that finishes at once: an init line and a result line. "--version" prints a
// version line only.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Written by the entry point, before the C library has started.
extern "C" {
timespec standin_started;
}

#if defined(__x86_64__) && defined(__linux__)
// clock_gettime(CLOCK_REALTIME, &standin_started) as a bare system call, then on to
// the C library's _start with the stack and %rdx as the kernel left them.
asm(R"(
  .text
  .globl standin_entry
  .type standin_entry, @function
standin_entry:
  mov $228, %eax
  xor %edi, %edi
  lea standin_started(%rip), %rsi
  syscall
  jmp _start
)");
#define STANDIN_ENTRY_CLOCK 1
#endif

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
  timespec now = standin_started;
#ifndef STANDIN_ENTRY_CLOCK
  ::clock_gettime(CLOCK_REALTIME, &now);
#endif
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
