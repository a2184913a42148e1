#include "localrun/pty_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/env.h"
#include "base/fs_write.h"
#include "base/process.h"
#include "base/thread_name.h"
#include "cli/errors.h"
#include "localrun/discussion.h"
#include "localrun/output_cut.h"
#include "localrun/terminal_modes.h"

namespace tavix::localrun {
namespace {

// Whether the user interrupted the run: set by the relay thread of forwardSignals and
// by the wait of a child that SIGINT ended, read and reset by the run; an atomic
// because those are different threads.
std::atomic<bool> gInterrupted{false};

// How long an agent asked to end may take before its group is killed.
constexpr std::chrono::milliseconds kStopGrace{2000};

// How long output that may begin a string left out of it waits for the next read (ms).
constexpr int kHeldOutputWait = 50;

// How long a resumed agent may take to draw at the smaller size before it gets its own.
constexpr std::chrono::milliseconds kRedrawWait{1000};

Error errnoError(std::string_view what, int e) { return Errorf("{}: {}", what, std::strerror(e)); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Process-wide relays from signal handlers to watcher threads: the handler writes the
// signal's number to the subscriber's pipe, nothing else. One subscriber per signal.
// Each slot holds the write end plus one, so that zero means no subscriber.
std::array<std::atomic<int>, NSIG> gSignalPipes{};

void relayHandler(int sig) {
  int saved = errno;
  int fd = (sig > 0 && sig < NSIG) ? gSignalPipes[sig].load() - 1 : -1;
  unsigned char b = static_cast<unsigned char>(sig);
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

// A subscription to some signals, handled on a thread of its own by `fn`; ended by
// the stop function, which puts the earlier handlers back and joins the thread.
//
// The pipe's read end and the saved actions belong to the watcher thread and to the
// stop function, which runs after that thread was told to end.
class SignalRelay {
 public:
  SignalRelay(std::vector<int> signals, std::function<void(int)> fn) : signals_(std::move(signals)) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipe_[0] = pipe_[1] = -1;
      return;
    }
    if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) {
      closeFd(pipe_[0]);
      closeFd(pipe_[1]);
      stop_[0] = stop_[1] = -1;
      return;
    }
    old_.resize(signals_.size());
    for (std::size_t i = 0; i < signals_.size(); ++i) {
      gSignalPipes[signals_[i]].store(pipe_[1] + 1);
      struct sigaction sa {};
      sa.sa_handler = relayHandler;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(signals_[i], &sa, &old_[i]);
    }
    thread_ = std::jthread([this, fn = std::move(fn)] {
      SetThreadName("signal relay");
      for (;;) {
        pollfd p[2] = {{pipe_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (p[1].revents) return;
        unsigned char buf[16];
        ssize_t n = ::read(pipe_[0], buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) fn(buf[i]);
      }
    });
  }
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;
  ~SignalRelay() {
    if (pipe_[0] < 0) return;
    for (std::size_t i = 0; i < signals_.size(); ++i) {
      ::sigaction(signals_[i], &old_[i], nullptr);
      gSignalPipes[signals_[i]].store(0);
    }
    char b = 'x';
    (void)!::write(stop_[1], &b, 1);
    if (thread_.joinable()) thread_.join();
    closeFd(pipe_[0]);
    closeFd(pipe_[1]);
    closeFd(stop_[0]);
    closeFd(stop_[1]);
  }

 private:
  std::vector<int> signals_;
  std::vector<struct sigaction> old_;
  int pipe_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  std::jthread thread_;
};

std::function<void()> stopOnce(std::shared_ptr<SignalRelay> relay) {
  return [relay = std::move(relay)]() mutable { relay.reset(); };
}

}  // namespace

Result<std::unique_ptr<ptyChild>> ptyChild::Start(const Spec& spec) {
  auto path = spec.program.find('/') == std::string::npos ? LookPathIn(spec.program, spec.pathList)
                                                          : Result<std::string>(spec.program);
  if (!path) return Fail(path.error());
  int master = -1, slave = -1;
  winsize ws{};
  bool sized = spec.sizeFrom >= 0 && ::ioctl(spec.sizeFrom, TIOCGWINSZ, &ws) == 0;
  if (::openpty(&master, &slave, nullptr, nullptr, sized ? &ws : nullptr) != 0) {
    return Fail(errnoError("open pseudo-terminal", errno));
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(master);
    ::close(slave);
    return Fail(errnoError("pipe", e));
  }
  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::vector<std::string> argvStore;
  argvStore.push_back(spec.program);
  argvStore.insert(argvStore.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = DedupEnv(spec.env);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = *path;
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(master);
    ::close(slave);
    ::close(report[0]);
    ::close(report[1]);
    return Fail(errnoError("fork", e));
  }
  if (pid == 0) {
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      ::sigaction(sig, &sa, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int step = 0;
    if (::setsid() < 0) step = 1;
    else if (::ioctl(slave, TIOCSCTTY, 0) < 0) step = 2;
    else if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0) step = 3;
    else if (dir && ::chdir(dir) < 0) step = 4;
    if (step == 0) {
      int r = report[1];
      if (r != 3) {
        ::dup2(r, 3);
        r = 3;
      }
      ::fcntl(r, F_SETFD, FD_CLOEXEC);
      // Close everything above the report pipe, which closes itself at exec.
#ifdef SYS_close_range
      if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
      {
        long max = ::sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 65536) max = 65536;
        for (int fd = 4; fd < max; ++fd) ::close(fd);
      }
      report[1] = r;
      ::execve(exe.c_str(), argv.data(), envp.data());
      step = 5;
    }
    int msg[2] = {step, errno};
    (void)!::write(report[1], msg, sizeof msg);
    ::_exit(127);
  }
  ::close(slave);
  ::close(report[1]);
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof msg)) {
    int ws;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    static constexpr const char* kSteps[] = {"", "setsid", "set controlling terminal", "dup2", "chdir", "fork/exec"};
    std::string what = msg[0] == 4 ? "chdir " + spec.dir : msg[0] == 5 ? "fork/exec " + exe : kSteps[msg[0] % 6];
    return Fail(errnoError(what, msg[1]));
  }
  std::unique_ptr<ptyChild> c(new ptyChild());
  c->pid_ = pid;
  c->master_ = master;
  return c;
}

ptyChild::~ptyChild() {
  {
    std::unique_lock lock(mu_);
    if (!reaped_ && !waiting_) {
      ::kill(pid_, SIGKILL);
      lock.unlock();
      Wait();
    }
  }
  if (killer_.joinable()) {
    killer_.request_stop();
    killer_.join();
  }
  CloseMaster();
}

ProviderResult ptyChild::Wait() {
  std::unique_lock lock(mu_);
  if (waiting_) {
    cv_.wait(lock, [&] { return reaped_; });
    return result_;
  }
  if (reaped_) return result_;
  waiting_ = true;
  lock.unlock();
  // See the end without reaping, so the pid stays ours until the lock is held.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  lock.lock();
  // The leader has ended, unreaped, so its group's id is still its own. A member that
  // was paused under a screen of ours when the leader ended would keep the hangup the
  // kernel sent it then pending, stopped for good: continued, it takes it.
  if (r == 0) (void)::kill(-pid_, SIGCONT);
  int ws = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &ws, 0);
  } while (got < 0 && errno == EINTR);
  ExitStatus st;
  if (got == pid_) {
    if (WIFEXITED(ws)) {
      st.exitCode = WEXITSTATUS(ws);
    } else if (WIFSIGNALED(ws)) {
      st.termSignal = WTERMSIG(ws);
      st.coreDumped = WCOREDUMP(ws);
      // Ctrl-C typed into the agent's terminal.
      if (st.termSignal == SIGINT) gInterrupted.store(true);
    }
    result_.exitCode = st.exitCode;
    // A death by a signal ends the command as a shell reports it: 128 plus the signal.
    if (st.termSignal != 0) {
      result_.err = cli::WithExitCode(128 + st.termSignal, NewError(st.String()));
    } else if (!st.Success()) {
      result_.err = NewError(st.String());
    }
  } else {
    result_ = {1, errnoError("wait", errno)};
  }
  reaped_ = true;
  waiting_ = false;
  cv_.notify_all();
  return result_;
}

bool ptyChild::Exited() {
  std::lock_guard lock(mu_);
  if (reaped_) return true;
  siginfo_t info{};
  info.si_pid = 0;
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid != 0;
}

bool ptyChild::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_ || pid_ <= 0) return false;
  return ::kill(pid_, sig) == 0;
}

bool ptyChild::SignalGroup(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_ || pid_ <= 0) return false;
  return ::kill(-pid_, sig) == 0 || ::kill(pid_, sig) == 0;
}

void ptyChild::CloseMaster() {
  std::call_once(closeOnce_, [&] { closeFd(master_); });
}

void ptyChild::KillGroupLater(std::chrono::milliseconds delay) {
  if (killer_.joinable()) return;
  killer_ = std::jthread([this, delay](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, st, delay, [] { return false; }) && !st.stop_requested()) SignalGroup(SIGKILL);
  });
}

Result<std::function<void()>> makeStdinRaw(int fd) {
  if (!isTerminal(fd)) return std::function<void()>([] {});
  auto restore = pushTerminalModes(
      fd,
      [](termios& raw) {
        raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        raw.c_cflag |= CS8;
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
      },
      "read terminal state", "set terminal raw mode", "restore terminal state");
  if (!restore) return Fail(restore.error());
  return std::function<void()>([r = std::move(*restore)] { (void)r(); });
}

Result<std::function<Error()>> makeTerminalOutputCompatible(int fd) {
  termios now{};
  if (::tcgetattr(fd, &now) != 0) return Fail(Wrap(errnoError("tcgetattr", errno), "read terminal output state"));
  if ((now.c_oflag & OPOST) && (now.c_oflag & ONLCR)) return std::function<Error()>([] { return Error(); });
  return pushTerminalModes(
      fd, [](termios& t) { t.c_oflag |= OPOST | ONLCR; }, "read terminal output state", "set terminal output mode",
      "restore terminal output state");
}

bool isTerminal(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0;
}

Error resizeLocalRunPTY(int masterFd, int reservedRows, int in) {
  winsize ws{};
  if (::ioctl(in, TIOCGWINSZ, &ws) != 0) return errnoError("get window size", errno);
  int rows = static_cast<int>(ws.ws_row) - (reservedRows < 0 ? 0 : reservedRows);
  ws.ws_row = static_cast<unsigned short>(rows < 1 ? 1 : rows);
  if (::ioctl(masterFd, TIOCSWINSZ, &ws) != 0) return errnoError("set window size", errno);
  return {};
}

std::function<void()> watchTerminalResize(int masterFd, std::function<int()> reservedRows, int in) {
  auto rows = [reservedRows] { return reservedRows ? reservedRows() : 0; };
  (void)resizeLocalRunPTY(masterFd, rows(), in);
  auto relay = std::make_shared<SignalRelay>(std::vector<int>{SIGWINCH},
                                             [masterFd, rows, in](int) { (void)resizeLocalRunPTY(masterFd, rows(), in); });
  return stopOnce(std::move(relay));
}

bool localRunInterrupted() { return gInterrupted.load(); }
void resetLocalRunInterrupt() { gInterrupted.store(false); }

std::function<void()> relayTerminationSignals(std::function<void(int)> fn) {
  auto relay = std::make_shared<SignalRelay>(std::vector<int>{SIGINT, SIGTERM, SIGHUP}, [fn = std::move(fn)](int sig) {
    if (sig == SIGINT) gInterrupted.store(true);
    if (fn) fn(sig);
  });
  return stopOnce(std::move(relay));
}

std::function<void()> forwardSignals(ptyChild* child) {
  // On a terminal Ctrl-C reaches the agent as a key; a SIGINT sent to this process
  // asks the run to end, as SIGTERM does, and an agent that takes SIGINT as a key of
  // its own (or ignores it) must not keep the run open: both become SIGTERM, then
  // SIGKILL to its group after a grace.
  return relayTerminationSignals([child](int sig) {
    if (!child) return;
    if (sig == SIGHUP) {
      child->Signal(sig);
      return;
    }
    if (child->Signal(SIGTERM)) child->KillGroupLater(kStopGrace);
  });
}

std::pair<std::function<void()>, bool> pauseLocalRunProcess(localRunProcess* child) {
  if (!child || !child->SignalGroup(SIGSTOP)) return {[] {}, false};
  auto once = std::make_shared<std::once_flag>();
  return {[child, once] { std::call_once(*once, [&] { child->SignalGroup(SIGCONT); }); }, true};
}

void redrawLocalRunProcess(localRunProcess* child) {
  if (child) child->SignalGroup(SIGWINCH);
}

void terminateLocalRunProcess(localRunProcess* child) {
  if (!child) return;
  if (!child->SignalGroup(SIGTERM)) {
    child->SignalGroup(SIGKILL);
    return;
  }
  child->KillGroupLater(std::chrono::seconds(2));
}

void stopCommand(ptyChild* child) {
  if (!child || child->Exited()) return;
  child->Signal(SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!child->Exited() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!child->Exited()) child->Signal(SIGKILL);
  child->Wait();
}

namespace {

// The pipe that SIGCONT is told through while the run is stopped as a job. It is made
// once and never closed: a handler still running on another thread after its
// disposition was put back must never write to a descriptor number that has since
// been closed and given to another file.
int gContPipe[2] = {-1, -1};
std::atomic<int> gContWrite{-1};

void contHandler(int) {
  int saved = errno;
  int fd = gContWrite.load();
  if (fd >= 0) (void)!::write(fd, "c", 1);
  errno = saved;
}

// The read end of the SIGCONT pipe with nothing left in it, or -1 when it cannot be
// made.
int contPipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(gContPipe, O_CLOEXEC | O_NONBLOCK) == 0) gContWrite.store(gContPipe[1]);
  });
  if (gContPipe[0] < 0) return -1;
  char drain[64];
  while (::read(gContPipe[0], drain, sizeof drain) > 0) {
  }
  return gContPipe[0];
}

// Whether a stop of this job is kept rather than discarded: its group has a member
// (this process) whose parent is in another group of the same session, as a shell
// with job control is.
bool jobCanStop() {
  const pid_t parent = ::getppid();
  return ::getsid(parent) == ::getsid(0) && ::getpgid(parent) != ::getpgrp();
}

}  // namespace

int jobSuspendKey(int in) {
  if (!jobCanStop()) return -1;
  termios t{};
  if (!isTerminal(in) || !savedTerminalModes(in, t)) return -1;
  if (!(t.c_lflag & ISIG) || t.c_cc[VSUSP] == _POSIX_VDISABLE || t.c_cc[VSUSP] == 0) return -1;
  if (::tcgetpgrp(in) != ::getpgrp()) return -1;
  return static_cast<unsigned char>(t.c_cc[VSUSP]);
}

void suspendAsJob(localRunProcess& child, TerminalFds fds, const agentScreenModes& screen,
                  const std::function<void(int)>& resize) {
  child.SignalGroup(SIGSTOP);
  // Every mode the agent turned on is turned off for the shell, which would otherwise
  // get mouse reports and focus events typed at its prompt.
  std::string undo = screen.undo();
  if (!undo.empty()) (void)WriteAll(fds.out, undo);
  (void)suspendTerminalModes(fds.in);
  // The resume below waits for the SIGCONT of `fg`: the stop of this process may come
  // a moment after kill returns.
  const int cont = contPipe();
  struct sigaction dfl {}, old {}, onCont {}, oldCont {};
  if (cont >= 0) {
    onCont.sa_handler = contHandler;
    sigemptyset(&onCont.sa_mask);
    onCont.sa_flags = SA_RESTART;
    ::sigaction(SIGCONT, &onCont, &oldCont);
  }
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGTSTP, &dfl, &old);
  ::kill(0, SIGTSTP);
  if (cont >= 0) {
    pollfd p{cont, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::sigaction(SIGCONT, &oldCont, nullptr);
  }
  ::sigaction(SIGTSTP, &old, nullptr);
  resumeTerminalModes(fds.in);
  // The shell turned off what it does not use (bracketed paste, say): the agent's modes
  // go back as it had set them, its alternate screen first.
  std::string redo = screen.redo();
  if (!redo.empty()) (void)WriteAll(fds.out, redo);
  // The screen the agent drew is gone. An agent that draws only what changed redraws
  // everything on a new size, which a bare SIGWINCH with the old one is not: the window
  // is one row smaller while it is stopped (the size change is signalled once it
  // continues), and its own size again once it drew at that one (or after a bound, for
  // an agent that draws nothing).
  const std::uint64_t seen = screen.outputSeen();
  if (resize) resize(1);
  child.SignalGroup(SIGCONT);
  if (resize) {
    (void)screen.waitOutputAfter(seen, kRedrawWait);
    resize(0);
  }
  child.SignalGroup(SIGWINCH);
}

namespace {

// Copies the user's keys to the child until the input ends, a write fails or the
// runner stops it through `stopFd`; the terminal's suspend key suspends the run.
void copyInput(ptyChild& child, TerminalFds fds, int stopFd, std::string initial,
               const agentScreenModes& screen) {
  const int in = fds.in, master = child.MasterFd();
  if (!initial.empty() && WriteAll(master, initial)) return;
  const int suspendKey = jobSuspendKey(in);
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{in, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (suspendKey >= 0) {
      auto at = chunk.find(static_cast<char>(suspendKey));
      if (at == std::string_view::npos) break;
      if (WriteAll(master, chunk.substr(0, at))) return;
      suspendAsJob(child, fds, screen, [&](int less) { (void)resizeLocalRunPTY(master, less, in); });
      chunk.remove_prefix(at + 1);
    }
    if (WriteAll(master, chunk)) return;
  }
}

Error writeOut(int out, localDiscussionController* controller, std::string_view bytes) {
  if (controller) {
    auto r = controller->writeProviderOutput(out, bytes);
    return r ? Error() : r.error();
  }
  return WriteAll(out, bytes);
}

}  // namespace

ProviderResult runLocalRunPTYCommandWithController(ptyChild& child, std::string_view initialInput,
                                                   localDiscussionController* controller, TerminalFds fds,
                                                   std::vector<std::string> omitted) {
  // Forwarding starts before raw mode and ends after the restore, so that no
  // termination signal can end this process while the terminal is raw.
  auto stopSignals = forwardSignals(&child);
  auto restore = makeStdinRaw(fds.in);
  if (!restore) {
    stopSignals();
    stopCommand(&child);
    child.CloseMaster();
    return {1, restore.error()};
  }
  int master = child.MasterFd();
  if (controller) {
    controller->setProviderTerminalResizer(
        [master, in = fds.in](int reserved) { return resizeLocalRunPTY(master, reserved, in); });
  }
  std::function<int()> reserved;
  if (controller) reserved = [controller] { return controller->providerTerminalReservedRows(); };
  auto stopResize = watchTerminalResize(master, reserved, fds.in);

  // What the agent leaves on the screen is undone when the terminal is given back.
  agentScreenModes screen;
  int stopInput[2] = {-1, -1};
  std::jthread input;
  if (controller) {
    controller->attachPTY(master, &child);
    input = std::jthread([controller, initial = std::string(initialInput)] { controller->pumpInput(initial); });
  } else if (::pipe2(stopInput, O_CLOEXEC) == 0) {
    input = std::jthread([&child, fds, &screen, stop = stopInput[0], initial = std::string(initialInput)] {
      SetThreadName("pty input");
      copyInput(child, fds, stop, initial, screen);
    });
  }

  // The wait thread tells the output copy through `ended` that the child is gone, so
  // the copy ends even while another process still holds the terminal side open.
  int ended[2] = {-1, -1};
  (void)::pipe2(ended, O_CLOEXEC);
  ProviderResult result;
  std::jthread waiter([&] {
    SetThreadName("pty wait");
    result = child.Wait();
    char b = 'x';
    (void)!::write(ended[1], &b, 1);
  });

  agentOutputCut cut(std::move(omitted));
  char buf[16384];
  bool childGone = false;
  for (;;) {
    pollfd p[2] = {{master, POLLIN, 0}, {ended[0], POLLIN, 0}};
    // A held-back tail waits for the next read a moment only.
    int pr = ::poll(p, childGone ? 1 : 2, childGone ? 0 : cut.holding() ? kHeldOutputWait : -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0 && !childGone) {
      if (std::string rest = cut.flush(); !rest.empty() && writeOut(fds.out, controller, rest)) break;
      continue;
    }
    if (!childGone && p[1].revents) childGone = true;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        screen.observe(chunk);
        std::string edited;
        if (!cut.empty()) {
          edited = cut.feed(chunk);
          chunk = edited;
        }
        if (!chunk.empty() && writeOut(fds.out, controller, chunk)) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EIO: the terminal side is gone
    }
    if (childGone) break;  // drained what was left
  }
  if (std::string rest = cut.flush(); !rest.empty()) (void)writeOut(fds.out, controller, rest);
  waiter.join();
  // The mediation lasts as long as the provider: its input loop ends here, before the
  // thread that runs it is joined.
  if (controller) controller->detachPTY();

  if (isTerminal(fds.out)) resetScreenAfterTerminalModes(fds.in, fds.out, screen.undo());
  (*restore)();
  stopSignals();
  stopResize();
  if (controller) controller->setProviderTerminalResizer(nullptr);
  if (stopInput[1] >= 0) {
    char b = 'x';
    (void)!::write(stopInput[1], &b, 1);
  }
  if (input.joinable()) input.join();
  closeFd(stopInput[0]);
  closeFd(stopInput[1]);
  closeFd(ended[0]);
  closeFd(ended[1]);
  child.CloseMaster();
  return result;
}

ProviderResult runLocalRunPTY(const std::vector<std::string>& args, const std::string& dir,
                              const std::vector<std::string>& env, std::string_view initialInput,
                              localDiscussionController* controller, TerminalFds fds,
                              std::vector<std::string> omitted) {
  if (args.empty()) return {1, NewError("missing local CLI command")};
  ptyChild::Spec spec;
  spec.program = args[0];
  spec.args.assign(args.begin() + 1, args.end());
  spec.env = env;
  spec.dir = dir;
  spec.pathList = Env::FromList(env).Get("PATH");
  spec.sizeFrom = fds.in;
  auto child = ptyChild::Start(spec);
  if (!child) return {1, child.error()};
  return runLocalRunPTYCommandWithController(**child, initialInput, controller, fds, std::move(omitted));
}

ProviderResult runProviderPTY(const std::vector<std::string>& args, const std::string& dir,
                              std::string_view initialInput, const localCLIEnv& env) {
  return runLocalRunPTY(args, dir, localCLIProcessEnv(env.BaseEnv, env), initialInput, env.DiscussionController,
                        TerminalFds{env.TerminalIn, env.TerminalOut});
}

}  // namespace tavix::localrun
