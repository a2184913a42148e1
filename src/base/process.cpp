#include "base/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "base/env.h"
#include "base/fs.h"
#include "base/pooled_thread.h"
#include "base/quote.h"
#include "base/sched_slice.h"
#include "base/thread_name.h"

namespace tavix {

const Error ErrExecNotFound = NewError("executable file not found in $PATH");
const Error ErrExecDot = NewError("cannot run executable found relative to current directory");

std::string ExecError::Message() const { return "exec: " + Quote(name_) + ": " + err_.Message(); }

namespace {

using Clock = std::chrono::steady_clock;

// Waits longer than this are treated as "a day" so that time arithmetic cannot
// overflow; a grace period of that length is effectively unlimited anyway.
constexpr Duration kMaxWait = std::chrono::hours(24);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// An executable regular file (Go's findExecutable, plus the regular-file check).
Error FindExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return PathErr("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return ErrnoErr(EISDIR);
  if (!S_ISREG(st.st_mode)) return ErrnoErr(EACCES);
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return {};
  int e = errno;
  if (e != ENOSYS && e != EPERM) return ErrnoErr(e);
  if (st.st_mode & 0111) return {};
  return ErrPermission;
}

}  // namespace

Result<std::string> LookPathIn(std::string_view name, std::string_view pathList) {
  const std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (Error err = FindExecutable(file)) return Fail(MakeError<ExecError>(file, err));
    return file;
  }
  // Go's SplitList: an empty list has no entries; an empty entry is ".".
  size_t pos = 0;
  while (!pathList.empty() && pos <= pathList.size()) {
    size_t colon = pathList.find(':', pos);
    if (colon == std::string_view::npos) colon = pathList.size();
    std::string_view dir = pathList.substr(pos, colon - pos);
    pos = colon + 1;
    std::string path = JoinPath(dir.empty() ? std::string_view(".") : dir, file);
    if (FindExecutable(path)) continue;
    if (path.front() != '/') return Fail(MakeError<ExecError>(file, ErrExecDot));
    return path;
  }
  return Fail(MakeError<ExecError>(file, ErrExecNotFound));
}

Result<std::string> LookPath(std::string_view name) { return LookPathIn(name, Getenv("PATH")); }

std::string ExitStatus::String() const {
  if (termSignal != 0) {
    const char* d = ::strsignal(termSignal);
    std::string s = d ? d : "signal " + std::to_string(termSignal);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return "signal: " + s + (coreDumped ? " (core dumped)" : "");
  }
  return "exit status " + std::to_string(exitCode);
}

// ---------------------------------------------------------------------------------
// Waiting on a descriptor and a context together.

namespace {

// An eventfd that a context callback pokes to wake a poll().
class Waker {
 public:
  Error Open() {
    fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fd_.Get() < 0) return Wrap(ErrnoErr(errno), "eventfd");
    return {};
  }
  int Fd() const { return fd_.Get(); }
  void Notify() const {
    std::uint64_t one = 1;
    (void)!::write(fd_.Get(), &one, sizeof one);
  }
  void Drain() const {
    std::uint64_t n;
    (void)!::read(fd_.Get(), &n, sizeof n);
  }

 private:
  UniqueFd fd_;
};

// write() that turns the SIGPIPE of a closed reader into a plain EPIPE, whatever the
// process does with SIGPIPE.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t r = ::write(fd, data, n);
  int e = errno;
  if (r < 0 && e == EPIPE && !wasPending) {
    struct timespec zero {};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

// Waits until fd is ready for `events` or ctx ends: empty, ctx.Err(), or poll's error.
Error WaitReady(const Context& ctx, int fd, short events) {
  if (Error err = ctx.Err()) return err;
  Waker waker;
  if (Error err = waker.Open()) return err;
  ContextRegistration reg = ctx.OnDone([&waker] { waker.Notify(); });
  pollfd fds[2] = {{fd, events, 0}, {waker.Fd(), POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno != EINTR) return ErrnoErr(errno);
    if (Error err = ctx.Err()) return err;
    if (r > 0 && fds[0].revents) return {};
  }
}

// A blocking descriptor is read or written only once poll says it is ready, and then
// by no more than a pipe promises to take at once.
bool IsBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && !(fl & O_NONBLOCK);
}

}  // namespace

Result<size_t> ReadFd(const Context& ctx, int fd, void* buf, size_t n) {
  if (fd < 0) return Fail(Wrap(ErrnoErr(EBADF), "read"));
  const bool blocking = IsBlocking(fd);
  for (;;) {
    if (Error err = ctx.Err()) return Fail(err);
    if (blocking) {
      if (Error err = WaitReady(ctx, fd, POLLIN)) return Fail(err);
    }
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Wrap(ErrnoErr(errno), "read"));
    if (Error err = WaitReady(ctx, fd, POLLIN)) return Fail(err);
  }
}

Error WriteFd(const Context& ctx, int fd, std::string_view data) {
  if (fd < 0) return Wrap(ErrnoErr(EBADF), "write");
  const bool blocking = IsBlocking(fd);
  while (!data.empty()) {
    if (Error err = ctx.Err()) return err;
    if (blocking) {
      if (Error err = WaitReady(ctx, fd, POLLOUT)) return err;
    }
    ssize_t put = WriteNoSigpipe(fd, data.data(), blocking ? std::min<size_t>(data.size(), PIPE_BUF) : data.size());
    if (put >= 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Wrap(ErrnoErr(errno), "write");
    if (Error err = WaitReady(ctx, fd, POLLOUT)) return err;
  }
  return {};
}

// ---------------------------------------------------------------------------------
// Starting a child.

namespace {

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string AbsPath(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return CleanPath(dir);
  std::string cwd(4096, '\0');
  if (!::getcwd(cwd.data(), cwd.size())) return CleanPath(dir);
  cwd.resize(std::strlen(cwd.c_str()));
  return JoinPath(cwd, dir);
}

// posix_spawn's file actions and attributes, released however the start ends.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (haveAttr_) posix_spawnattr_destroy(&attr_);
    if (haveActions_) posix_spawn_file_actions_destroy(&actions_);
  }
  int Init() {
    if (int rc = posix_spawn_file_actions_init(&actions_)) return rc;
    haveActions_ = true;
    if (int rc = posix_spawnattr_init(&attr_)) return rc;
    haveAttr_ = true;
    return 0;
  }
  posix_spawn_file_actions_t* Actions() { return &actions_; }
  posix_spawnattr_t* Attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool haveActions_ = false, haveAttr_ = false;
};

// posix_spawn reports a failed chdir with the errno alone; tell it apart from a
// failed exec by looking at the directory ourselves.
int ChdirProblem(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::access(dir.c_str(), X_OK) != 0) return errno;
  return 0;
}

}  // namespace

// Shared by the caller's threads and the watcher thread: everything below `mu` is
// guarded by it. The fields above it are written before the Subprocess is handed to
// the caller and not changed afterwards, except the pipe ends, which only the caller
// touches.
struct Subprocess::State {
  std::string program;
  pid_t pid = -1;
  bool ownGroup = true;
  Duration killGrace = kDefaultKillGrace;
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;

  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;  // the child has ended (it may still await reaping)
  bool reaped = false;
  bool lost = false;  // someone else reaped it; the status is unknown
  ExitStatus status;
  std::function<void()> onExit;  // called by the watcher once the child has ended
  PooledThread waiter;

  ~State() {
    if (pid > 0 && !reaped) {
      {
        std::unique_lock lk(mu);
        if (!exited) {
          SignalLocked(SIGKILL, true);
          cv.wait(lk, [&] { return exited; });
        }
        KillGroupLocked();
      }
      Reap();
    }
    if (waiter.joinable()) waiter.join();
    CloseFd(stdinFd);
    CloseFd(stdoutFd);
    CloseFd(stderrFd);
  }

  // The watcher is created once the child runs, so that its start does not hold the
  // child back; a failure to create it (a process limit counts threads too) kills and
  // reaps the child there and then (DropUnwatchedChild), so none is left behind
  // without one.
  Error StartWatcher() {
    try {
      waiter = PooledThread([this] { SetThreadName("process wait"); WatchExit(); });
    } catch (const std::system_error& e) {
      return Wrap(ErrnoErr(e.code().value()), "start the watcher thread of a child");
    }
    return {};
  }

  // The child whose watcher could not be started: killed with its group and reaped
  // here, on the caller's thread.
  void DropUnwatchedChild() {
    KillGroup();
    ::kill(pid, SIGKILL);
    Reap();
  }


  // Runs on the watcher thread, started once pid names the child: learns of the
  // child's end without reaping it, so the pid cannot be reused while we may still
  // signal it.
  void WatchExit() {
    siginfo_t info{};
    bool gone = false;
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
      if (errno == EINTR) continue;
      gone = true;
      break;
    }
    std::lock_guard lk(mu);
    exited = true;
    lost = gone;
    if (onExit) onExit();
    cv.notify_all();
  }

  // `fn` (which must not block) is called once the child has ended, at once when it
  // already has; nullptr forgets an earlier one.
  void NotifyOnExit(std::function<void()> fn) {
    std::lock_guard lk(mu);
    if (exited && fn) {
      fn();
      return;
    }
    onExit = std::move(fn);
  }

  int SignalLocked(int sig, bool group) {
    if (reaped) return ESRCH;
    if (group && ownGroup && ::kill(-pid, sig) == 0) return 0;
    return ::kill(pid, sig) == 0 ? 0 : errno;
  }

  // Whatever of the group outlived the leader; only while the leader, even as a
  // zombie, still holds the group id.
  void KillGroupLocked() {
    if (ownGroup && !reaped) ::kill(-pid, SIGKILL);
  }
  void KillGroup() {
    std::lock_guard lk(mu);
    KillGroupLocked();
  }

  // True when ctx ended before the child did.
  bool WaitExited(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      { std::lock_guard lk(mu); }
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return exited || ctx.Done(); });
    if (!exited) {
      // The child may have ended before the watcher could tell us: then it ended
      // first, and the watcher is about to say so. (Only the watcher sets exited, so
      // that nobody reaps the pid while it may still be waiting on it.)
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        cv.wait(lk, [&] { return exited; });
      }
    }
    return !exited;
  }

  // SIGTERM to the group, SIGKILL once the grace has passed, and SIGKILL to whatever
  // of the group outlived the leader; all before reaping, while the group id is
  // still reserved by the (possibly zombie) leader.
  void Terminate() {
    std::unique_lock lk(mu);
    if (reaped) return;
    Duration grace = std::min(killGrace, kMaxWait);
    if (grace > Duration::zero()) {
      SignalLocked(SIGTERM, true);
      cv.wait_for(lk, grace, [&] { return exited; });
    }
    if (!exited) {
      SignalLocked(SIGKILL, true);
      cv.wait(lk, [&] { return exited; });
    }
    KillGroupLocked();
  }

  // Call only once exited is set.
  void Reap() {
    {
      std::lock_guard lk(mu);
      if (reaped) return;
      if (!lost) {
        int ws = 0;
        pid_t r;
        do {
          r = ::waitpid(pid, &ws, 0);
        } while (r < 0 && errno == EINTR);
        if (r == pid) {
          if (WIFEXITED(ws)) {
            status.exitCode = WEXITSTATUS(ws);
          } else if (WIFSIGNALED(ws)) {
            status.termSignal = WTERMSIG(ws);
            status.coreDumped = WCOREDUMP(ws);
          }
        }
      }
      reaped = true;
    }
    if (waiter.joinable()) waiter.join();
  }

  Error Spawn(const SubprocessSpec& spec);
};

Error Subprocess::State::Spawn(const SubprocessSpec& spec) {
  // Resolve the program. A relative name with a slash is relative to the child's
  // working directory, so that is where it is checked.
  std::string path;
  if (spec.program.find('/') != std::string::npos) {
    std::string check = spec.program;
    if (check[0] != '/' && !spec.dir.empty()) check = JoinPath(spec.dir, check);
    if (Error err = FindExecutable(check)) return MakeError<ExecError>(spec.program, err);
    path = spec.program;
  } else {
    auto found = LookPath(spec.program);
    if (!found) return found.error();
    path = *found;
  }

  std::vector<std::string> argStrings;
  argStrings.reserve(spec.args.size() + 1);
  argStrings.push_back(spec.program);
  argStrings.insert(argStrings.end(), spec.args.begin(), spec.args.end());
  for (const auto& a : argStrings) {
    if (HasNul(a)) return PathErr("fork/exec", path, EINVAL);
  }
  std::vector<std::string> envStrings;
  if (spec.env) {
    for (const auto& e : *spec.env) {
      if (HasNul(e)) return NewError("exec: environment variable contains NUL");
    }
    envStrings = DedupEnv(*spec.env);
  } else {
    envStrings = Environ();
    if (!spec.dir.empty()) envStrings.push_back("PWD=" + AbsPath(spec.dir));
    envStrings = DedupEnv(envStrings);
  }
  std::vector<char*> argv = CStrings(argStrings);
  std::vector<char*> envp = CStrings(envStrings);

  // What becomes the child's descriptor t: 0, 1 and 2, then the extra ones.
  const int targets = 3 + static_cast<int>(spec.extraFds.size());
  std::vector<int> source(static_cast<size_t>(targets), -1);
  UniqueFd childEnds[3], parentEnds[3];
  const Stdio* modes[3] = {&spec.stdinMode, &spec.stdoutMode, &spec.stderrMode};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]->kind) {
      case Stdio::Kind::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return Wrap(ErrnoErr(errno), "pipe");
        UniqueFd r(p[0]), w(p[1]);
        childEnds[i] = i == 0 ? std::move(r) : std::move(w);
        parentEnds[i] = i == 0 ? std::move(w) : std::move(r);
        // Only our end: the child's end is a file description of its own.
        int fl = ::fcntl(parentEnds[i].Get(), F_GETFL);
        if (fl < 0 || ::fcntl(parentEnds[i].Get(), F_SETFL, fl | O_NONBLOCK) != 0) {
          return Wrap(ErrnoErr(errno), "pipe");
        }
        source[i] = childEnds[i].Get();
        break;
      }
      case Stdio::Kind::Null: {
        int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return PathErr("open", "/dev/null", errno);
        childEnds[i] = UniqueFd(fd);
        source[i] = fd;
        break;
      }
      case Stdio::Kind::Inherit:
        source[i] = i;
        break;
      case Stdio::Kind::Fd:
        if (modes[i]->fd < 0) return PathErr("fork/exec", path, EBADF);
        source[i] = modes[i]->fd;
        break;
    }
  }
  for (size_t j = 0; j < spec.extraFds.size(); ++j) {
    if (spec.extraFds[j] < 0) return PathErr("fork/exec", path, EBADF);
    source[3 + j] = spec.extraFds[j];
  }

  // Copies of every source above the targets' numbers, so that installing one
  // target cannot clobber the source of another; the copies are close-on-exec.
  std::vector<UniqueFd> staged(static_cast<size_t>(targets));
  for (int t = 0; t < targets; ++t) {
    int fd = ::fcntl(source[t], F_DUPFD_CLOEXEC, targets);
    if (fd < 0) {
      // Our own standard stream is closed: so is the child's.
      if (t < 3 && modes[t]->kind == Stdio::Kind::Inherit && errno == EBADF) continue;
      return PathErr("fork/exec", path, errno);
    }
    staged[static_cast<size_t>(t)] = UniqueFd(fd);
  }

  SpawnSetup setup;
  int rc = setup.Init();
  for (int t = 0; rc == 0 && t < targets; ++t) {
    if (staged[static_cast<size_t>(t)].Get() < 0) continue;
    rc = posix_spawn_file_actions_adddup2(setup.Actions(), staged[static_cast<size_t>(t)].Get(), t);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(setup.Actions(), targets);
  if (rc == 0 && !spec.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(setup.Actions(), spec.dir.c_str());
  // posix_spawn itself resets every signal we handle to its default in the child;
  // SIGPIPE is reset as well, since we may ignore it and a program expects it.
  sigset_t none, toDefault;
  sigemptyset(&none);
  sigemptyset(&toDefault);
  sigaddset(&toDefault, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A session leader leads a group of its own as well.
  if (spec.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (spec.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (rc == 0) rc = posix_spawnattr_setsigmask(setup.Attr(), &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(setup.Attr(), &toDefault);
  if (rc == 0) rc = posix_spawnattr_setpgroup(setup.Attr(), 0);
  if (rc == 0) rc = posix_spawnattr_setflags(setup.Attr(), flags);
  if (rc != 0) return PathErr("fork/exec", path, rc);

  pid_t child = -1;
  rc = ::posix_spawn(&child, path.c_str(), setup.Actions(), setup.Attr(), argv.data(), envp.data());
  if (rc != 0) {
    if (!spec.dir.empty()) {
      if (int e = ChdirProblem(spec.dir)) return PathErr("chdir", spec.dir, e);
    }
    return PathErr("fork/exec", path, rc);
  }

  if (!spec.keepSlice) GiveDefaultSlice(child);
  // The child ended our wait at the start of its exec, which is not done yet, and the
  // kernel tends to wake us on its processor, where we would run first and start its
  // watchers before it runs its first instruction. Yielding once lets a child that
  // shares our processor finish its start.
  ::sched_yield();
  program = spec.program;
  ownGroup = spec.ownProcessGroup || spec.newSession;
  killGrace = spec.killGrace;
  pid = child;
  if (Error err = StartWatcher()) {
    DropUnwatchedChild();
    return Wrap(err, "fork/exec " + path);
  }
  stdinFd = parentEnds[0].Release();
  stdoutFd = parentEnds[1].Release();
  stderrFd = parentEnds[2].Release();
  return {};
}

Subprocess::Subprocess() : s_(std::make_unique<State>()) {}
Subprocess::Subprocess(Subprocess&&) noexcept = default;
Subprocess& Subprocess::operator=(Subprocess&&) noexcept = default;
Subprocess::~Subprocess() = default;

Result<Subprocess> Subprocess::Start(const SubprocessSpec& spec) {
  // Nothing that can throw runs once the child exists, and the State's destructor
  // kills and reaps a child it holds; so an exception here leaves nothing behind.
  try {
    Subprocess p;
    if (Error err = p.s_->Spawn(spec)) return Fail(err);
    return p;
  } catch (const std::exception& e) {
    return Fail(Errorf("start {}: {}", spec.program, e.what()));
  }
}

pid_t Subprocess::Pid() const { return s_->pid; }
int Subprocess::StdinFd() const { return s_->stdinFd; }
int Subprocess::StdoutFd() const { return s_->stdoutFd; }
int Subprocess::StderrFd() const { return s_->stderrFd; }
void Subprocess::CloseStdin() { CloseFd(s_->stdinFd); }
void Subprocess::CloseStdout() { CloseFd(s_->stdoutFd); }
void Subprocess::CloseStderr() { CloseFd(s_->stderrFd); }

Result<size_t> Subprocess::ReadStdout(const Context& ctx, void* buf, size_t n) {
  return ReadFd(ctx, s_->stdoutFd, buf, n);
}
Result<size_t> Subprocess::ReadStderr(const Context& ctx, void* buf, size_t n) {
  return ReadFd(ctx, s_->stderrFd, buf, n);
}
Error Subprocess::WriteStdin(const Context& ctx, std::string_view data) { return WriteFd(ctx, s_->stdinFd, data); }

Result<ExitStatus> Subprocess::Wait(const Context& ctx) {
  bool interrupted = s_->WaitExited(ctx);
  if (interrupted) {
    s_->Terminate();
  } else if (ctx.Done()) {
    s_->KillGroup();
  }
  s_->Reap();
  if (interrupted) {
    ProcessResult partial;
    partial.exitCode = s_->status.exitCode;
    partial.termSignal = s_->status.termSignal;
    return Fail(MakeError<ProcessError>(s_->program, ctx.Err(), std::move(partial)));
  }
  return s_->status;
}

bool Subprocess::WaitExit(const Context& ctx) { return !s_->WaitExited(ctx); }

Error Subprocess::Signal(int sig) {
  std::lock_guard lk(s_->mu);
  if (s_->reaped) return NewError("os: process already finished");
  int e = s_->SignalLocked(sig, false);
  return e ? ErrnoErr(e) : Error();
}

Error Subprocess::SignalGroup(int sig) {
  std::lock_guard lk(s_->mu);
  if (s_->reaped) return NewError("os: process already finished");
  int e = s_->SignalLocked(sig, true);
  return e ? ErrnoErr(e) : Error();
}

// ---------------------------------------------------------------------------------
// RunProcess: one thread moves the data; the child's end, the context and the kill
// sequence are the Subprocess machinery above.

namespace {

struct Capture {
  std::string data;
  size_t limit = 0;
  bool truncated = false;
  void Add(const char* p, size_t n) {
    if (limit != 0 && data.size() + n > limit) {
      data.append(p, limit - data.size());
      truncated = true;
      return;
    }
    data.append(p, n);
  }
};

enum class PumpEnd { Done, Woken, TimedOut };

// Feeds stdin and drains stdout and stderr until all three are finished, the wake
// pipe is poked, or the deadline passes.
class Pump {
 public:
  Pump(int& in, int& out, int& err, std::string_view input, size_t limit)
      : in_(in), out_(out), err_(err), input_(input) {
    outCap_.limit = errCap_.limit = limit;
    if (in_ >= 0 && input_.empty()) CloseFd(in_);
  }

  PumpEnd Run(const Waker& wake, std::optional<Clock::time_point> deadline) {
    char buf[65536];
    for (;;) {
      if (in_ < 0 && out_ < 0 && err_ < 0) return PumpEnd::Done;
      pollfd fds[4];
      nfds_t n = 0;
      int inIdx = -1, outIdx = -1, errIdx = -1;
      if (in_ >= 0) inIdx = Add(fds, n, in_, POLLOUT);
      if (out_ >= 0) outIdx = Add(fds, n, out_, POLLIN);
      if (err_ >= 0) errIdx = Add(fds, n, err_, POLLIN);
      const int wakeIdx = Add(fds, n, wake.Fd(), POLLIN);
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
      }
      int r = ::poll(fds, n, timeout);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        CloseFd(in_);  // poll itself failed: give up on the streams
        CloseFd(out_);
        CloseFd(err_);
        return PumpEnd::Done;
      }
      if (r == 0) {
        if (deadline && Clock::now() >= *deadline) return PumpEnd::TimedOut;
        continue;
      }
      if (inIdx >= 0 && fds[inIdx].revents) Feed();
      if (outIdx >= 0 && fds[outIdx].revents) Drain(out_, outCap_, buf, sizeof buf);
      if (errIdx >= 0 && fds[errIdx].revents) Drain(err_, errCap_, buf, sizeof buf);
      if (fds[wakeIdx].revents) {
        wake.Drain();
        return PumpEnd::Woken;
      }
    }
  }

  Capture& Out() { return outCap_; }
  Capture& Err() { return errCap_; }
  // Lets go of the streams, whoever still holds their other ends.
  void CloseAll() {
    CloseFd(in_);
    CloseFd(out_);
    CloseFd(err_);
  }

 private:
  static int Add(pollfd* fds, nfds_t& n, int fd, short events) {
    fds[n] = pollfd{fd, events, 0};
    return static_cast<int>(n++);
  }

  void Feed() {
    size_t chunk = std::min<size_t>(input_.size(), 65536);
    ssize_t w = WriteNoSigpipe(in_, input_.data(), chunk);
    if (w > 0) {
      input_.remove_prefix(static_cast<size_t>(w));
      if (input_.empty()) CloseFd(in_);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      CloseFd(in_);  // EPIPE: the child does not read its input
    }
  }

  static void Drain(int& fd, Capture& cap, char* buf, size_t size) {
    ssize_t r = ::read(fd, buf, size);
    if (r > 0) {
      cap.Add(buf, static_cast<size_t>(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      CloseFd(fd);
    }
  }

  int& in_;
  int& out_;
  int& err_;
  std::string_view input_;
  Capture outCap_, errCap_;
};

}  // namespace

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec) {
  if (Error err = ctx.Err()) return Fail(MakeError<ProcessError>(spec.program, err, ProcessResult{}));

  Waker wake;
  if (Error err = wake.Open()) return Fail(err);

  SubprocessSpec sub;
  sub.program = spec.program;
  sub.args = spec.args;
  sub.env = spec.env;
  sub.dir = spec.dir;
  sub.stdinMode = spec.stdinData ? Stdio::Pipe() : Stdio::Null();
  sub.killGrace = spec.killGrace;
  sub.ownProcessGroup = spec.ownProcessGroup;
  sub.newSession = spec.newSession;
  auto proc = Subprocess::Start(sub);
  if (!proc) return Fail(proc.error());
  Subprocess::State& st = *proc->s_;

  Context runCtx = ctx;
  CancelFunc stopTimer;
  if (spec.timeout > Duration::zero()) std::tie(runCtx, stopTimer) = WithTimeout(ctx, spec.timeout);
  auto reg = runCtx.OnDone([&wake] { wake.Notify(); });

  Pump pump(st.stdinFd, st.stdoutFd, st.stderrFd, spec.stdinData ? *spec.stdinData : std::string_view(),
            spec.outputLimit);
  const bool graceAfterExit = spec.outputGrace > Duration::zero();
  if (graceAfterExit) st.NotifyOnExit([&wake] { wake.Notify(); });
  PumpEnd end = pump.Run(wake, std::nullopt);
  if (end == PumpEnd::Woken && graceAfterExit && !runCtx.Done()) {
    // The child has ended with its streams still open: what arrives within the grace
    // is kept, then the streams are let go.
    const Clock::time_point until = Clock::now() + spec.outputGrace;
    do {
      end = pump.Run(wake, until);
    } while (end == PumpEnd::Woken && !runCtx.Done());
    if (end == PumpEnd::TimedOut) pump.CloseAll();
  }
  if (graceAfterExit) st.NotifyOnExit(nullptr);
  bool interrupted = end == PumpEnd::Woken;
  if (interrupted) {
    // Keep reading while the group is being stopped, so that what it writes on the
    // way out is kept and a full pipe cannot hold it up. Once it is dead, wait at
    // most one more grace period for descriptors held by processes outside the group.
    std::atomic<bool> killed{false};
    std::jthread killer;
    try {
      killer = std::jthread([&] { SetThreadName("process kill");
        st.Terminate();
        killed = true;
        wake.Notify();
      });
    } catch (const std::system_error&) {
      // No thread to be had: stop the group from here. Its output is read
      // afterwards, which a full pipe cannot hold up, since signals kill anyway.
      st.Terminate();
      killed = true;
    }
    std::optional<Clock::time_point> drainUntil;
    for (;;) {
      PumpEnd end = pump.Run(wake, drainUntil);
      if (end != PumpEnd::Woken) break;
      if (killed && !drainUntil) {
        drainUntil = Clock::now() + std::clamp<Duration>(spec.killGrace, std::chrono::milliseconds(100), kMaxWait);
      }
    }
    if (killer.joinable()) killer.join();
  } else if (st.WaitExited(runCtx)) {
    // The child closed its output but was still running when the context ended.
    interrupted = true;
    st.Terminate();
  } else if (runCtx.Done()) {
    st.KillGroup();
  }
  st.Reap();
  reg.Reset();

  ProcessResult result;
  result.exitCode = st.status.exitCode;
  result.termSignal = st.status.termSignal;
  result.out = std::move(pump.Out().data);
  result.err = std::move(pump.Err().data);
  result.outTruncated = pump.Out().truncated;
  result.errTruncated = pump.Err().truncated;
  if (interrupted) {
    result.timedOut = spec.timeout > Duration::zero() && !ctx.Done();
    return Fail(MakeError<ProcessError>(spec.program, runCtx.Err(), std::move(result)));
  }
  return result;
}

}  // namespace tavix
