// The end of a context on SIGINT or SIGTERM, for commands that run until the user
// stops them: the foreground daemon and the connect command.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/context.h"
#include "base/thread_name.h"

namespace tavix::cmd {

// Turns the first SIGINT or SIGTERM into the end of a context and absorbs later ones
// until it is destroyed, when the previous handlers come back.
//
// Threads: the watcher thread (owned and joined here) alone reads the pipe and
// cancels; the signal handler only writes one byte to it.
class ShutdownSignalWatch {
 public:
  explicit ShutdownSignalWatch(const Context& parent) {
    auto [ctx, cancel] = WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipe_[0] = pipe_[1] = -1;
      return;
    }
    writeFd_.store(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = &ShutdownSignalWatch::onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    thread_ = std::jthread([this] { SetThreadName("signal watch"); watch(); });
  }

  ~ShutdownSignalWatch() {
    if (pipe_[0] < 0) return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    stopping_.store(true);
    char stop = 'x';
    (void)!::write(pipe_[1], &stop, 1);
    thread_.join();
    writeFd_.store(-1);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  ShutdownSignalWatch(const ShutdownSignalWatch&) = delete;
  ShutdownSignalWatch& operator=(const ShutdownSignalWatch&) = delete;

  const Context& Ctx() const { return ctx_; }

 private:
  static void onSignal(int) {
    int saved = errno;
    int fd = writeFd_.load();
    char b = 's';
    if (fd >= 0) (void)!::write(fd, &b, 1);
    errno = saved;
  }

  void watch() {
    for (;;) {
      pollfd p{pipe_[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      char buf[16];
      ssize_t n = ::read(pipe_[0], buf, sizeof buf);
      if (stopping_.load()) return;
      if (n > 0) cancel_();
    }
  }

  // The handler's way to the pipe; one watch exists at a time (one per process run).
  static inline std::atomic<int> writeFd_{-1};
  Context ctx_;
  CancelFunc cancel_;
  int pipe_[2] = {-1, -1};
  struct sigaction oldInt_ {}, oldTerm_ {};
  std::atomic<bool> stopping_{false};
  std::jthread thread_;
};

}  // namespace tavix::cmd
