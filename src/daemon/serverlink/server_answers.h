// "The server answers again": every request of the Client that the server answered
// with a success ends the waits registered here, so a report that backs off after an
// outage is tried again as soon as anything else got through, not only when its
// back-off has run out.
//
// Threads: any thread registers a wait or reports an answer; `mu_` guards `waits_`
// and `next_`. The cancel functions are called without the lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "base/context.h"

namespace tavix::daemon {

class ServerAnswers {
 public:
  // A child of `parent` that also ends at the next successful answer after this call;
  // the returned function (call it once, on every way out) releases it.
  std::pair<Context, CancelFunc> untilNextAnswer(const Context& parent);
  // A request got a successful answer.
  void answered();

 private:
  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, CancelFunc> waits_;
};

}  // namespace tavix::daemon
