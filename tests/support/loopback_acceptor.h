// A listener on 127.0.0.1 that hands each accepted connection to a thread of its
// own, for the test servers that speak their protocol on raw sockets.
//
// Stop (and the destructor) makes WakeFd readable, stops accepting and joins every
// connection's thread; a handler that may block watches WakeFd beside its socket.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tavix::testsupport {

class LoopbackAcceptor {
 public:
  // `serve` owns the descriptor it is given.
  explicit LoopbackAcceptor(std::function<void(int fd)> serve);
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  int Port() const { return port_; }
  int WakeFd() const { return wakeFd_; }
  void Stop();

 private:
  void AcceptLoop();

  const std::function<void(int)> serve_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_
  std::list<std::thread> conns_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tavix::testsupport
