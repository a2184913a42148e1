#include "agent/agent_strays.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/secret.h"

namespace tavix::agent {

namespace {

std::mutex markScopeMu;  // guards markScope
std::string markScope;

}  // namespace

void SetAgentRunMarkScope(std::string scope) {
  std::lock_guard lk(markScopeMu);
  markScope = std::move(scope);
}

std::string agentRunMarkScopePrefix(std::string_view scope) {
  return std::string(kAgentRunMarkName) + "=" + std::string(scope) + "-";
}

std::string newAgentRunMark() {
  auto token = RandomHex(16);
  if (!token) return "";
  std::string scope;
  {
    std::lock_guard lk(markScopeMu);
    scope = markScope;
  }
  if (scope.empty()) return std::string(kAgentRunMarkName) + "=" + *token;
  return agentRunMarkScopePrefix(scope) + *token;
}

#if defined(__linux__) && defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)

namespace {

// /proc, held open so that each file of a process is opened relative to it.
struct ProcDir {
  DIR* dir = ::opendir("/proc");
  ProcDir() = default;
  ProcDir(const ProcDir&) = delete;
  ProcDir& operator=(const ProcDir&) = delete;
  ~ProcDir() {
    if (dir) ::closedir(dir);
  }
  int Fd() const { return dir ? ::dirfd(dir) : -1; }
};

// Reads all of /proc/<pid>/<name> into `out` (kept from call to call for its room);
// false when it cannot be opened or read: another user's process, or gone. A file of
// one line (`oneLine`) is whole once a read ends with its newline, which spares the
// read that would find its end: there are a few hundred of them per sweep.
bool readProcFile(int procFd, pid_t pid, const char* name, std::string& out, bool oneLine = false) {
  char path[48];
  char* end = std::to_chars(path, path + 16, pid).ptr;
  *end++ = '/';
  std::strcpy(end, name);  // the names are ours and short
  const int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (oneLine && out.back() == '\n') break;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// What /proc/<pid>/stat tells of a process: its parent and when it started.
struct ProcStat {
  pid_t parent = 0;
  std::uint64_t started = 0;
};

// The fields after the command name, which is in parentheses and may hold anything:
// ") S <ppid> ..." with the start time the 22nd field of the line.
std::optional<ProcStat> readStat(int procFd, pid_t pid, std::string& buf) {
  if (!readProcFile(procFd, pid, "stat", buf, true)) return std::nullopt;
  const std::size_t close = buf.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(buf).substr(close + 1);
  ProcStat st;
  bool haveParent = false, haveStart = false;
  for (int field = 3; field <= 22 && !rest.empty(); ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    if (field == 4) {
      haveParent = std::from_chars(value.data(), value.data() + value.size(), st.parent).ec == std::errc{};
    } else if (field == 22) {
      haveStart = std::from_chars(value.data(), value.data() + value.size(), st.started).ec == std::errc{};
    }
  }
  if (!haveParent || !haveStart) return std::nullopt;
  return st;
}

// How a mark is matched: the whole entry, or its beginning (the runs of a scope).
enum class MarkMatch { kEntry, kPrefix };

bool carriesMark(int procFd, pid_t pid, std::string_view entry, std::string& buf, MarkMatch match) {
  if (!readProcFile(procFd, pid, "environ", buf)) return false;
  std::string_view rest(buf);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view got = rest.substr(0, end);
    if (match == MarkMatch::kEntry ? got == entry : got.starts_with(entry)) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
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

// When each process seen by an earlier sweep of this daemon started, so that a sweep
// reads the stat of only the processes it has not seen before: a start time never
// changes, and a sweep runs a few times per agent run while the machine may hold
// hundreds of processes. A process is known by its pid together with the inode of its
// /proc directory (readdir gives it): a pid that ended and was reused names a new
// process, whose directory is a new inode, so a reused pid is never taken for the
// process it was before. Shared by concurrent sweeps; each sweep leaves it holding
// what that sweep saw, so an ended process does not stay in it.
class StartTimes {
 public:
  struct Known {
    ino_t inode = 0;
    std::uint64_t started = 0;
  };
  std::unordered_map<pid_t, Known> Snapshot() {
    std::lock_guard lk(mu_);
    return known_;
  }
  void Keep(std::unordered_map<pid_t, Known> seen) {
    std::lock_guard lk(mu_);
    known_ = std::move(seen);
  }

 private:
  std::mutex mu_;
  std::unordered_map<pid_t, Known> known_;
};

StartTimes& startTimes() {
  static StartTimes* const times = new StartTimes;  // never destroyed: a sweep may run at exit
  return *times;
}

// The process an entry of /proc names; 0 for anything else, and for `self`.
pid_t entryPid(const dirent& e, pid_t self) {
  pid_t pid = 0;
  const std::string_view name(e.d_name);
  if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{} || pid == self) return 0;
  return pid;
}

// One sweep: the processes that carry the mark or descend from one that does, each
// held by a descriptor opened before the check that admitted it, and confirmed alive
// after that check (so what was read was its own). The parent a descendant names is
// then the admitted process itself: a process is only ever re-parented to an ancestor.
// A process started before `startedFrom` is none of them, and is not looked at again.
std::map<pid_t, PidFD> admit(const ProcDir& proc, const std::string& entry, std::uint64_t startedFrom,
                             MarkMatch match) {
  const pid_t self = ::getpid();
  std::map<pid_t, std::vector<pid_t>> children;
  std::vector<pid_t> marked;
  std::string buf;
  const std::unordered_map<pid_t, StartTimes::Known> known = startTimes().Snapshot();
  std::unordered_map<pid_t, StartTimes::Known> seen;
  seen.reserve(known.size() + 64);
  ::rewinddir(proc.dir);
  while (const dirent* e = ::readdir(proc.dir)) {
    const pid_t pid = entryPid(*e, self);
    if (pid == 0) continue;
    if (const auto k = known.find(pid); k != known.end() && k->second.inode == e->d_ino) {
      seen.emplace(pid, k->second);
      if (k->second.started < startedFrom) continue;  // older than the run: neither marked nor a descendant
    }
    const std::optional<ProcStat> st = readStat(proc.Fd(), pid, buf);
    if (st) seen.emplace(pid, StartTimes::Known{e->d_ino, st->started});
    if (st && st->started < startedFrom) continue;
    if (st) children[st->parent].push_back(pid);
    if (carriesMark(proc.Fd(), pid, entry, buf, match)) marked.push_back(pid);
  }
  startTimes().Keep(std::move(seen));
  std::map<pid_t, PidFD> admitted;
  for (pid_t pid : marked) {
    PidFD h(pid);
    if (h.fd >= 0 && carriesMark(proc.Fd(), pid, entry, buf, match) && h.Signal(0)) {
      admitted.emplace(pid, std::move(h));
    }
  }
  std::vector<pid_t> frontier;
  for (const auto& [pid, _] : admitted) frontier.push_back(pid);
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (pid_t child : children[parent]) {
      if (child == self || admitted.count(child)) continue;
      PidFD h(child);
      if (h.fd < 0) continue;
      const std::optional<ProcStat> st = readStat(proc.Fd(), child, buf);
      if (!st || st->parent != parent || !h.Signal(0)) continue;
      admitted.emplace(child, std::move(h));
      frontier.push_back(child);
    }
  }
  return admitted;
}

}  // namespace

std::uint64_t processStartClockNow() {
  timespec ts{};
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  // Rounded down, as the kernel rounds a start time: a process started after this call
  // never shows an earlier tick.
  const auto ticks = static_cast<std::uint64_t>(ts.tv_sec) * static_cast<std::uint64_t>(hz) +
                     static_cast<std::uint64_t>(ts.tv_nsec) / (1000000000ULL / static_cast<std::uint64_t>(hz));
  return ticks;
}

void primeProcessStartTimes() {
  ProcDir proc;
  if (!proc.dir) return;
  const pid_t self = ::getpid();
  std::unordered_map<pid_t, StartTimes::Known> seen;
  std::string buf;
  while (const dirent* e = ::readdir(proc.dir)) {
    const pid_t pid = entryPid(*e, self);
    if (pid == 0) continue;
    if (const std::optional<ProcStat> st = readStat(proc.Fd(), pid, buf)) {
      seen.emplace(pid, StartTimes::Known{e->d_ino, st->started});
    }
  }
  startTimes().Keep(std::move(seen));
}

namespace {

int killMarked(const std::string& markEntry, std::uint64_t startedFrom, MarkMatch match) {
  if (markEntry.empty()) return 0;
  ProcDir proc;
  if (!proc.dir) return 0;
  int killed = 0;
  std::set<pid_t> done;
  // A process may fork while a sweep runs; the next sweep finds what it made. Killed
  // processes that nobody has reaped yet are found again, and are not counted twice.
  for (int round = 0; round < 4; ++round) {
    int fresh = 0;
    for (auto& [pid, h] : admit(proc, markEntry, startedFrom, match)) {
      if (!h.Signal(SIGKILL)) continue;
      if (done.insert(pid).second) ++fresh;
    }
    if (fresh == 0) break;
    killed += fresh;
  }
  return killed;
}

}  // namespace

int killMarkedProcesses(const std::string& markEntry, std::uint64_t startedFrom) {
  return killMarked(markEntry, startedFrom, MarkMatch::kEntry);
}

int killProcessesMarkedWith(const std::string& markPrefix) { return killMarked(markPrefix, 0, MarkMatch::kPrefix); }

#else

std::uint64_t processStartClockNow() { return 0; }

void primeProcessStartTimes() {}

int killMarkedProcesses(const std::string&, std::uint64_t) { return 0; }

int killProcessesMarkedWith(const std::string&) { return 0; }

#endif

}  // namespace tavix::agent
