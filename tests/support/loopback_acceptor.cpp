/*
 * One thread polls the listening socket and an eventfd, and starts a further thread per accepted
 * connection. Stop writes the eventfd, then joins the acceptor before the connection threads.
 */
#include "support/loopback_acceptor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "support/ports.h"

namespace tavix::testsupport {

LoopbackAcceptor::LoopbackAcceptor(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  listenFd_ = ListenLoopback(port_);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  // No thread starts on failure; Stop copes with that state.
  if (listenFd_ < 0 || wakeFd_ < 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    return;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopbackAcceptor::~LoopbackAcceptor() { Stop(); }

void LoopbackAcceptor::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, fd] { serve_(fd); });
  }
}

void LoopbackAcceptor::Stop() {
  // Later calls return at once, so the destructor may follow an explicit Stop.
  if (stopped_.exchange(true)) return;
  if (wakeFd_ >= 0) {
    // An eventfd stays readable once written, so every watcher sees it.
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  // Joined first, so that no connection can be added after the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  // Closed last, as the joined threads used these descriptors.
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

}  // namespace tavix::testsupport
