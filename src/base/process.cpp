#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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
#include <mutex>
#include <thread>
#include <tuple>

#include "base/env.h"
#include "base/fs.h"
#include "base/quote.h"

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
// Starting a child.

namespace {

// What the child reports through the close-on-exec pipe when it cannot exec.
enum class ChildStep : std::int32_t { Setpgid = 1, Stdio, Chdir, Exec };
struct ChildReport {
  std::int32_t step;
  std::int32_t err;
};

[[noreturn]] void ChildFail(int reportFd, ChildStep step) {
  ChildReport r{static_cast<std::int32_t>(step), errno};
  ssize_t n;
  do {
    n = ::write(reportFd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Everything the child needs, prepared before fork so that the child only makes
// async-signal-safe calls.
struct ExecPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;
  bool ownGroup = true;
  bool newSession = false;
  int src[3] = {-1, -1, -1};  // what becomes fd 0, 1, 2; -1 leaves it alone
  bool inherit[3] = {false, false, false};
  int reportFd = -1;
};

[[noreturn]] void RunChild(const ExecPlan& p) {
  if (p.newSession) {
    if (::setsid() < 0) ChildFail(p.reportFd, ChildStep::Setpgid);
  } else if (p.ownGroup && ::setpgid(0, 0) != 0) {
    ChildFail(p.reportFd, ChildStep::Setpgid);
  }

  // The parent's handlers must not run here, and an ignored SIGPIPE must not reach
  // the program. Signals are all blocked until just before exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_DFL) continue;
    if (old.sa_handler == SIG_IGN && sig != SIGPIPE) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }

  // Move the sources above 2 first, so that installing one cannot clobber another;
  // dup2 then clears close-on-exec on the installed copies.
  int moved[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (p.src[i] < 0) continue;
    moved[i] = ::fcntl(p.src[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) {
      if (p.inherit[i] && errno == EBADF) continue;  // our own stream is closed: so is the child's
      ChildFail(p.reportFd, ChildStep::Stdio);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (moved[i] < 0) continue;
    if (::dup2(moved[i], i) < 0) ChildFail(p.reportFd, ChildStep::Stdio);
  }

  if (p.dir && ::chdir(p.dir) != 0) ChildFail(p.reportFd, ChildStep::Chdir);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  ChildFail(p.reportFd, ChildStep::Exec);
}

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

}  // namespace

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
  std::jthread waiter;

  ~State() {
    if (pid > 0 && !reaped) {
      {
        std::unique_lock lk(mu);
        if (!exited) {
          SignalLocked(SIGKILL, true);
          cv.wait(lk, [&] { return exited; });
        }
      }
      Reap();
    }
    CloseFd(stdinFd);
    CloseFd(stdoutFd);
    CloseFd(stderrFd);
  }

  // Runs on the waiter thread: learns of the child's end without reaping it, so
  // the pid cannot be reused while we may still signal it.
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
    cv.notify_all();
  }

  int SignalLocked(int sig, bool group) {
    if (reaped) return ESRCH;
    if (group && ownGroup && ::kill(-pid, sig) == 0) return 0;
    return ::kill(pid, sig) == 0 ? 0 : errno;
  }

  // True when ctx ended before the child did.
  bool WaitExited(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      { std::lock_guard lk(mu); }
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return exited || ctx.Done(); });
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
    if (ownGroup) ::kill(-pid, SIGKILL);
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

  ExecPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  plan.ownGroup = spec.ownProcessGroup;
  plan.newSession = spec.newSession;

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
        plan.src[i] = childEnds[i].Get();
        break;
      }
      case Stdio::Kind::Null: {
        int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return PathErr("open", "/dev/null", errno);
        childEnds[i] = UniqueFd(fd);
        plan.src[i] = fd;
        break;
      }
      case Stdio::Kind::Inherit:
        plan.src[i] = i;
        plan.inherit[i] = true;
        break;
      case Stdio::Kind::Fd:
        if (modes[i]->fd < 0) return PathErr("fork/exec", path, EBADF);
        plan.src[i] = modes[i]->fd;
        break;
    }
  }

  int rp[2];
  if (::pipe2(rp, O_CLOEXEC) != 0) return Wrap(ErrnoErr(errno), "pipe");
  UniqueFd reportRead(rp[0]), reportWrite(rp[1]);
  plan.reportFd = reportWrite.Get();

  // With every signal blocked across fork, no handler of ours can run in the child
  // before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t child = ::fork();
  int forkErr = errno;
  if (child == 0) RunChild(plan);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return PathErr("fork/exec", path, forkErr);

  // A session leader makes its own group, and setsid fails once the parent made it one.
  if (spec.ownProcessGroup && !spec.newSession) ::setpgid(child, child);  // also done by the child; fails harmlessly after exec
  reportWrite.Reset();
  for (auto& fd : childEnds) fd.Reset();

  ChildReport report{};
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(reportRead.Get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (got > 0) {
    int ws;
    while (::waitpid(child, &ws, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof report) return PathErr("fork/exec", path, EIO);
    switch (static_cast<ChildStep>(report.step)) {
      case ChildStep::Chdir:
        return PathErr("chdir", spec.dir, report.err);
      case ChildStep::Setpgid:
        return Wrap(ErrnoErr(report.err), "setpgid");
      default:
        return PathErr("fork/exec", path, report.err);
    }
  }

  program = spec.program;
  pid = child;
  ownGroup = spec.ownProcessGroup || spec.newSession;
  killGrace = spec.killGrace;
  stdinFd = parentEnds[0].Release();
  stdoutFd = parentEnds[1].Release();
  stderrFd = parentEnds[2].Release();
  waiter = std::jthread([this] { WatchExit(); });
  return {};
}

Subprocess::Subprocess() : s_(std::make_unique<State>()) {}
Subprocess::Subprocess(Subprocess&&) noexcept = default;
Subprocess& Subprocess::operator=(Subprocess&&) noexcept = default;
Subprocess::~Subprocess() = default;

Result<Subprocess> Subprocess::Start(const SubprocessSpec& spec) {
  Subprocess p;
  if (Error err = p.s_->Spawn(spec)) return Fail(err);
  return p;
}

pid_t Subprocess::Pid() const { return s_->pid; }
int Subprocess::StdinFd() const { return s_->stdinFd; }
int Subprocess::StdoutFd() const { return s_->stdoutFd; }
int Subprocess::StderrFd() const { return s_->stderrFd; }
void Subprocess::CloseStdin() { CloseFd(s_->stdinFd); }
void Subprocess::CloseStdout() { CloseFd(s_->stdoutFd); }
void Subprocess::CloseStderr() { CloseFd(s_->stderrFd); }

Result<ExitStatus> Subprocess::Wait(const Context& ctx) {
  bool interrupted = s_->WaitExited(ctx);
  if (interrupted) s_->Terminate();
  s_->Reap();
  if (interrupted) {
    ProcessResult partial;
    partial.exitCode = s_->status.exitCode;
    partial.termSignal = s_->status.termSignal;
    return Fail(MakeError<ProcessError>(s_->program, ctx.Err(), std::move(partial)));
  }
  return s_->status;
}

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

// A self-pipe that context callbacks and the killer thread poke to wake poll().
class WakePipe {
 public:
  Error Open() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return Wrap(ErrnoErr(errno), "pipe");
    read_ = UniqueFd(p[0]);
    write_ = UniqueFd(p[1]);
    return {};
  }
  int ReadFd() const { return read_.Get(); }
  void Notify() const {
    char c = 1;
    (void)!::write(write_.Get(), &c, 1);
  }
  void Drain() const {
    char buf[64];
    while (::read(read_.Get(), buf, sizeof buf) > 0) {
    }
  }

 private:
  UniqueFd read_, write_;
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
    if (in_ >= 0) {
      ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
      if (input_.empty()) CloseFd(in_);
    }
  }

  PumpEnd Run(const WakePipe& wake, std::optional<Clock::time_point> deadline) {
    char buf[65536];
    for (;;) {
      if (in_ < 0 && out_ < 0 && err_ < 0) return PumpEnd::Done;
      pollfd fds[4];
      nfds_t n = 0;
      int inIdx = -1, outIdx = -1, errIdx = -1;
      if (in_ >= 0) inIdx = Add(fds, n, in_, POLLOUT);
      if (out_ >= 0) outIdx = Add(fds, n, out_, POLLIN);
      if (err_ >= 0) errIdx = Add(fds, n, err_, POLLIN);
      const int wakeIdx = Add(fds, n, wake.ReadFd(), POLLIN);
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

  WakePipe wake;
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
  bool interrupted = pump.Run(wake, std::nullopt) == PumpEnd::Woken;
  if (interrupted) {
    // Keep reading while the group is being stopped, so that what it writes on the
    // way out is kept and a full pipe cannot hold it up. Once it is dead, wait at
    // most one more grace period for descriptors held by processes outside the group.
    std::atomic<bool> killed{false};
    std::jthread killer([&] {
      st.Terminate();
      killed = true;
      wake.Notify();
    });
    std::optional<Clock::time_point> drainUntil;
    for (;;) {
      PumpEnd end = pump.Run(wake, drainUntil);
      if (end != PumpEnd::Woken) break;
      if (killed && !drainUntil) {
        drainUntil = Clock::now() + std::clamp<Duration>(spec.killGrace, std::chrono::milliseconds(100), kMaxWait);
      }
    }
    killer.join();
  } else if (st.WaitExited(runCtx)) {
    // The child closed its output but was still running when the context ended.
    interrupted = true;
    st.Terminate();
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
