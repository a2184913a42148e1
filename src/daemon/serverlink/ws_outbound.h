// Frames waiting for the WebSocket's writer, and the link's fixed errors.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/queue.h"

namespace tavix::daemon {

// "runtime set changed": ends a connection whose runtime list is out of date.
extern const Error errRuntimeSetChanged;
// "ws rpc: no active connection"
extern const Error errWSRPCUnavailable;
// "ws rpc: write buffer full"
extern const Error errWSRPCWriteBufferFull;

// One frame in the outbound queue. Exactly one of the writer (beginWrite) and the
// producer (cancel) wins the frame; `mu` guards the two flags.
class wsOutbound {
 public:
  explicit wsOutbound(std::string data) : data_(std::move(data)) {}
  const std::string& data() const { return data_; }

  // True (and the frame is marked sent) unless the producer withdrew it.
  bool beginWrite() {
    std::lock_guard lock(mu_);
    if (canceled_) return false;
    sent_ = true;
    return true;
  }
  // True (and the frame is marked withdrawn) unless the writer already took it.
  bool cancel() {
    std::lock_guard lock(mu_);
    if (sent_) return false;
    canceled_ = true;
    return true;
  }

 private:
  const std::string data_;
  std::mutex mu_;
  bool sent_ = false;
  bool canceled_ = false;
};

using wsOutboundPtr = std::shared_ptr<wsOutbound>;
using wsOutboundQueue = Queue<wsOutboundPtr>;

// A connection's request path into its outbound queue: the queued frame, or
// errWSRPCUnavailable / errWSRPCWriteBufferFull.
using wsSendFrame = std::function<Result<wsOutboundPtr>(std::string data)>;
// A connection's notification result writer: whether the frame was queued.
using wsResultWriter = std::function<bool(std::string data)>;

}  // namespace tavix::daemon
