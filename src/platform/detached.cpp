#include "platform/detached.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/sched_slice.h"

namespace tavix::platform {
namespace {

ExitStatus fromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exitCode = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.termSignal = WTERMSIG(st);
#ifdef WCOREDUMP
    s.coreDumped = WCOREDUMP(st);
#endif
  }
  return s;
}

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<pid_t> SpawnDetached(const DetachedSpec& spec) {
  SpawnResources r;
  posix_spawn_file_actions_addopen(&r.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&r.actions, spec.outFd, 1);
  posix_spawn_file_actions_adddup2(&r.actions, spec.outFd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Libraries open descriptors without close-on-exec; none of them may reach a
  // process that lives for weeks.
  posix_spawn_file_actions_addclosefrom_np(&r.actions, 3);
#endif
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#endif
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&r.attr, flags);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&r.attr, &empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&r.attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, spec.program.c_str(), &r.actions, &r.attr, argv.data(), envp.data());
  if (rc != 0) return Fail(Wrapf(ErrnoErr(rc), "fork/exec {}", spec.program));
  // A daemon started from the daemon asks for its own slice; nothing else keeps ours.
  GiveDefaultSlice(pid);
  return pid;
}

ChildWatch::ChildWatch(pid_t pid) : pid_(pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
}

ChildWatch::~ChildWatch() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Result<std::optional<ExitStatus>> ChildWatch::reap() {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(Wrapf(ErrnoErr(errno), "wait for process {}", pid_));
  if (r == 0) return std::optional<ExitStatus>();
  done_ = fromWaitStatus(st);
  return done_;
}

Result<std::optional<ExitStatus>> ChildWatch::WaitFor(Duration d) {
  if (done_) return done_;
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto got = reap();
    if (!got || *got) return got;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return Fail(Wrapf(ErrnoErr(errno), "wait for process {}", pid_));
    } else {
      // Without a process descriptor, look again in short steps.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
  }
}

}  // namespace tavix::platform
