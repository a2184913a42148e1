#include "agent/agent_strays.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/fs.h"
#include "base/secret.h"

namespace tavix::agent {

std::string newAgentRunMark() {
  auto token = RandomHex(16);
  if (!token) return "";
  return std::string(kAgentRunMarkName) + "=" + *token;
}

#if defined(__linux__) && defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)

namespace {

std::string procFile(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// The parent pid in /proc/<pid>/stat, after the command name (which is in parentheses
// and may hold anything).
std::optional<pid_t> parentOf(pid_t pid) {
  auto stat = ReadFile(procFile(pid, "stat"));
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 4 >= stat->size()) return std::nullopt;
  // ") S 1234 ..."
  const std::size_t start = stat->find(' ', close + 2);
  if (start == std::string::npos) return std::nullopt;
  try {
    return static_cast<pid_t>(std::stol(stat->substr(start + 1)));
  } catch (...) {
    return std::nullopt;
  }
}

bool carriesMark(pid_t pid, std::string_view entry) {
  auto env = ReadFile(procFile(pid, "environ"));
  if (!env) return false;  // another user's process, or gone
  std::string_view rest(*env);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

std::vector<pid_t> listProcesses() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    try {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    } catch (...) {
    }
  }
  return out;
}

// A process descriptor keeps naming the process it was opened for, whatever happens
// to its pid later.
struct PidFD {
  int fd = -1;
  explicit PidFD(pid_t pid) : fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  PidFD(PidFD&& o) noexcept : fd(o.fd) { o.fd = -1; }
  PidFD(const PidFD&) = delete;
  PidFD& operator=(const PidFD&) = delete;
  ~PidFD() {
    if (fd >= 0) ::close(fd);
  }
  bool Signal(int sig) const { return fd >= 0 && ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0; }
};

// One sweep: the processes that carry the mark or descend from one that does, each
// held by a descriptor opened before the check that admitted it, and confirmed alive
// after that check (so what was read was its own). The parent a descendant names is
// then the admitted process itself: a process is only ever re-parented to an ancestor.
std::map<pid_t, PidFD> admit(const std::string& entry) {
  const pid_t self = ::getpid();
  std::map<pid_t, std::vector<pid_t>> children;
  std::vector<pid_t> marked;
  for (pid_t pid : listProcesses()) {
    if (pid == self) continue;
    if (auto parent = parentOf(pid)) children[*parent].push_back(pid);
    if (carriesMark(pid, entry)) marked.push_back(pid);
  }
  std::map<pid_t, PidFD> admitted;
  for (pid_t pid : marked) {
    PidFD h(pid);
    if (h.fd >= 0 && carriesMark(pid, entry) && h.Signal(0)) admitted.emplace(pid, std::move(h));
  }
  std::vector<pid_t> frontier;
  for (const auto& [pid, _] : admitted) frontier.push_back(pid);
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (pid_t child : children[parent]) {
      if (child == self || admitted.count(child)) continue;
      PidFD h(child);
      if (h.fd < 0 || parentOf(child) != parent || !h.Signal(0)) continue;
      admitted.emplace(child, std::move(h));
      frontier.push_back(child);
    }
  }
  return admitted;
}

}  // namespace

int killMarkedProcesses(const std::string& markEntry) {
  if (markEntry.empty()) return 0;
  int killed = 0;
  std::set<pid_t> done;
  // A process may fork while a sweep runs; the next sweep finds what it made. Killed
  // processes that nobody has reaped yet are found again, and are not counted twice.
  for (int round = 0; round < 4; ++round) {
    int fresh = 0;
    for (auto& [pid, h] : admit(markEntry)) {
      if (!h.Signal(SIGKILL)) continue;
      if (done.insert(pid).second) ++fresh;
    }
    if (fresh == 0) break;
    killed += fresh;
  }
  return killed;
}

#else

int killMarkedProcesses(const std::string&) { return 0; }

#endif

}  // namespace tavix::agent
