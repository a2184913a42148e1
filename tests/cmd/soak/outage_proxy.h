// A TCP relay on a fixed port of 127.0.0.1 in front of a test server, which can be
// taken down and brought back: what a client sees of a server that is killed and
// restarted. Down() closes the listening socket (new connections are refused) and
// resets every relayed connection; Up() listens on the same port again.
//
// Each relayed connection has a thread of its own; Down(), Stop() and the destructor
// end and join them.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

namespace tavix::cmd::testing {

class OutageProxy {
 public:
  explicit OutageProxy(int upstreamPort);
  ~OutageProxy();
  OutageProxy(const OutageProxy&) = delete;
  OutageProxy& operator=(const OutageProxy&) = delete;

  int Port() const { return port_; }
  // Whether the relay listens again (false when the port could not be bound back).
  bool Up();
  void Down();
  void Stop();

 private:
  struct Conn {
    int client = -1;
    int server = -1;
    std::atomic<bool> done{false};  // set by the relay as its last step
    std::thread relay;
  };
  bool Listen();
  void AcceptLoop(int listenFd, int wakeFd);
  void Relay(Conn* c, int wakeFd);
  // Joins and closes the relays that have ended (with mu_ held).
  void ReapLocked();

  const int upstream_;
  int port_ = 0;
  std::mutex mu_;  // guards everything below, and the listener's start and end
  int listenFd_ = -1;
  int wakeFd_ = -1;  // an eventfd: readable once the current listener and relays must end
  std::thread acceptor_;
  std::list<Conn> conns_;
};

}  // namespace tavix::cmd::testing
