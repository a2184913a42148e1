/*
 * Accepts connections and never answers them, keeping for each whether it is still open. The
 * acceptor hands every descriptor to serve, which records it, drains it until it ends and closes
 * it. The flags are guarded by mu_, and each change wakes the waiting calls, which give up after
 * kBound.
 */
#include "support/silent_listener.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace tavix::testsupport {

namespace {
constexpr auto kBound = std::chrono::seconds(60);
}

SilentListener::SilentListener() : acceptor_([this](int fd) { serve(fd); }) {}

std::string SilentListener::URL() const { return "http://127.0.0.1:" + std::to_string(acceptor_.Port()) + "/health"; }

void SilentListener::serve(int fd) {
  std::size_t index = 0;
  {
    std::lock_guard lk(mu_);
    // Entries are never removed, so the index stays valid and the vector's size is the number
    // accepted so far.
    index = open_.size();
    open_.push_back(true);
  }
  cv_.notify_all();
  // Read (and drop) whatever the peer sends until it closes, or the listener stops.
  char buf[1024];
  for (;;) {
    // The wake descriptor lets a stop end this wait, which has no time-out, even when the peer
    // stays silent.
    pollfd fds[2] = {{fd, POLLIN, 0}, {acceptor_.WakeFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    if (::read(fd, buf, sizeof buf) <= 0) break;
  }
  ::close(fd);
  {
    // Marked only after the close, so a test that sees the flag knows the descriptor is already
    // closed.
    std::lock_guard lk(mu_);
    open_[index] = false;
  }
  cv_.notify_all();
}

std::size_t SilentListener::Accepted() {
  std::lock_guard lk(mu_);
  return open_.size();
}

std::size_t SilentListener::Closed() {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (bool o : open_) n += o ? 0 : 1;
  return n;
}

bool SilentListener::Open(std::size_t index) {
  std::lock_guard lk(mu_);
  return index < open_.size() && open_[index];
}

bool SilentListener::WaitAccepted(std::size_t n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, kBound, [&] { return open_.size() >= n; });
}

bool SilentListener::WaitClosed(std::size_t n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, kBound, [&] {
    std::size_t closed = 0;
    for (bool o : open_) closed += o ? 0 : 1;
    return closed >= n;
  });
}

}  // namespace tavix::testsupport
