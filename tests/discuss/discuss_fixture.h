// A controller wired to a fake provider: its input is the master side of a
// pseudo-terminal pair whose raw slave side the test reads, its process records every
// signal, and notices and the menu go to recording writers. Signals, notices and menu
// drawings land in one ordered log.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discuss/controller.h"

namespace tavix::discuss::testing {

class EventLog {
 public:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

inline std::string signalName(int sig) {
  switch (sig) {
    case SIGSTOP: return "STOP";
    case SIGCONT: return "CONT";
    case SIGWINCH: return "WINCH";
    case SIGTERM: return "TERM";
    case SIGKILL: return "KILL";
    default: return "SIG" + std::to_string(sig);
  }
}

class FakeProcess final : public localrun::localRunProcess {
 public:
  explicit FakeProcess(EventLog& log) : log_(log) {}
  bool SignalGroup(int sig) override {
    if (sig == SIGSTOP && !canPause) return false;
    log_.add(signalName(sig));
    return true;
  }
  void KillGroupLater(std::chrono::milliseconds) override { log_.add("KILL later"); }
  bool canPause = true;

 private:
  EventLog& log_;
};

class LogWriter final : public tui::Writer {
 public:
  LogWriter(EventLog& log, std::string tag, int fd = -1) : log_(log), tag_(std::move(tag)), fd_(fd) {}
  tui::WriteResult Write(std::string_view b) override {
    {
      std::lock_guard lock(mu_);
      all_.append(b);
    }
    log_.add(tag_ + std::string(b));
    if (fd_ >= 0) return tui::FdWriter(fd_).Write(b);
    return {b.size(), Error()};
  }
  int Fd() const override { return fd_; }
  std::string all() const {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  EventLog& log_;
  std::string tag_;
  int fd_;
  mutable std::mutex mu_;
  std::string all_;
};

// A pseudo-terminal pair with the slave in raw mode; closed on destruction.
struct PtyPair {
  int master = -1, slave = -1;
  PtyPair() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~PtyPair() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
};

// Reads what is there on a non-blocking descriptor; with `want`, keeps reading until
// that many bytes came (bounded by a generous safety time-out).
inline std::string readAvailable(int fd, std::size_t want = 0) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (out.size() >= want || std::chrono::steady_clock::now() > deadline) return out;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 50);
  }
}

// Options for a provider adapter's hand-off: the notice is drawn without waiting for
// output, and every saved provider session id is recorded in `sessions`.
inline localDiscussionControllerOptions handoffOptions(std::vector<std::string>& sessions) {
  localDiscussionControllerOptions opts;
  opts.timings.issueNoticeOutputWait = std::chrono::milliseconds(0);
  opts.sessionUpdate = [&sessions](const std::string& id) {
    sessions.push_back(id);
    return Error();
  };
  return opts;
}

struct ControllerRig {
  EventLog log;
  PtyPair provider;  // the provider's terminal: the controller writes the master
  FakeProcess process{log};
  LogWriter menu{log, "menu:"};
  LogWriter notices{log, "notice:"};
  int inputPipe[2] = {-1, -1};  // the user's keys, for the tests that run the loop
  std::unique_ptr<localDiscussionController> controller;

  explicit ControllerRig(localDiscussionControllerOptions opts = {}) {
    (void)!::pipe2(inputPipe, O_CLOEXEC);
    opts.inputFd = inputPipe[0];
    if (!opts.commandMenuOutput) opts.commandMenuOutput = &menu;
    if (!opts.providerNoticeOutput) opts.providerNoticeOutput = &notices;
    if (!opts.commandMenuSupported) opts.commandMenuSupported = [] { return true; };
    opts.timings.providerOutputWait = std::chrono::milliseconds(0);
    controller = std::make_unique<localDiscussionController>(std::move(opts));
    controller->attachPTY(provider.master, &process);
  }
  ~ControllerRig() {
    controller.reset();
    for (int fd : inputPipe) if (fd >= 0) ::close(fd);
  }
  // What the provider received so far.
  std::string received(std::size_t want = 0) { return readAvailable(provider.slave, want); }
  void type(std::string_view keys) { (void)!::write(inputPipe[1], keys.data(), keys.size()); }
  // The end of the user's keys.
  void endKeys() {
    if (inputPipe[1] >= 0) ::close(inputPipe[1]);
    inputPipe[1] = -1;
  }
};

}  // namespace tavix::discuss::testing
