// A loopback listener that accepts every connection and never answers: the health
// URL of a development server that hangs. It tells how many connections it took, and
// which of them the peer has given up on (closed), so that a test can order its steps
// by "a probe is waiting now" and "that probe has ended".
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_acceptor.h"

namespace tavix::testsupport {

class SilentListener {
 public:
  SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string URL() const;  // "http://127.0.0.1:<port>/health"
  std::size_t Accepted();
  std::size_t Closed();
  // Whether connection `index` (0 for the first accepted) is still held by its peer.
  bool Open(std::size_t index);
  // Waits (real time, bounded) for `n` connections in all; false when they did not come.
  bool WaitAccepted(std::size_t n);
  // Waits (real time, bounded) until the peers have closed `n` connections in all.
  bool WaitClosed(std::size_t n);

 private:
  void serve(int fd);

  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  std::vector<bool> open_;  // by accept order
  LoopbackAcceptor acceptor_;  // last: its threads go before the state they touch
};

}  // namespace tavix::testsupport
