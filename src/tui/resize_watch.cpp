#include "tui/resize_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tavix::tui {
namespace {

// The write end of the live watch's pipe plus one (0: none), and the handler that was
// installed before it, as the signal handler reads them.
std::atomic<int> gResizePipe{0};
std::atomic<void (*)(int)> gEarlierHandler{nullptr};
std::atomic<void (*)(int, siginfo_t*, void*)> gEarlierAction{nullptr};
std::atomic<bool> gTaken{false};
struct sigaction gSaved {};  // written before the handler is installed, read after it is removed

void onResize(int sig, siginfo_t* info, void* context) {
  int saved = errno;
  int fd = gResizePipe.load() - 1;
  char b = 'w';
  if (fd >= 0) (void)!::write(fd, &b, 1);
  if (auto action = gEarlierAction.load()) action(sig, info, context);
  else if (auto handler = gEarlierHandler.load()) handler(sig);
  errno = saved;
}

}  // namespace

terminalResizeWatch::terminalResizeWatch() {
  bool expected = false;
  if (!gTaken.compare_exchange_strong(expected, true)) return;
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipe_[0] = pipe_[1] = -1;
    gTaken.store(false);
    return;
  }
  struct sigaction old {};
  ::sigaction(SIGWINCH, nullptr, &old);
  gSaved = old;
  gEarlierAction.store(nullptr);
  gEarlierHandler.store(nullptr);
  if (old.sa_flags & SA_SIGINFO) {
    gEarlierAction.store(old.sa_sigaction);
  } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    gEarlierHandler.store(old.sa_handler);
  }
  gResizePipe.store(pipe_[1] + 1);
  struct sigaction sa {};
  sa.sa_sigaction = onResize;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  ::sigaction(SIGWINCH, &sa, nullptr);
  installed_ = true;
}

terminalResizeWatch::~terminalResizeWatch() {
  if (!installed_) return;
  // Put the earlier handler back only when ours is still the one installed: when the
  // earlier one's owner replaced it meanwhile, its choice stands.
  struct sigaction current {};
  ::sigaction(SIGWINCH, nullptr, &current);
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == onResize) ::sigaction(SIGWINCH, &gSaved, nullptr);
  gResizePipe.store(0);
  gEarlierAction.store(nullptr);
  gEarlierHandler.store(nullptr);
  ::close(pipe_[0]);
  ::close(pipe_[1]);
  gTaken.store(false);
}

bool terminalResizeWatch::drain() {
  if (pipe_[0] < 0) return false;
  bool any = false;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(pipe_[0], buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace tavix::tui
