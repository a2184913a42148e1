// The slots of the control server's long-lived answers (the trace streams): a peer
// (by its class, the local user at the other end) holds at most `perPeer` of them and
// all peers together at most `total`, so that streams never take the connections
// that health checks, stops and checkouts need.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavix::daemon {

class StreamSlots : public std::enable_shared_from_this<StreamSlots> {
 public:
  StreamSlots(std::size_t perPeer, std::size_t total) : perPeer_(perPeer), total_(total) {}
  StreamSlots(const StreamSlots&) = delete;
  StreamSlots& operator=(const StreamSlots&) = delete;

  // One slot for `peer`, given back when the last copy of the handle goes (the handle
  // keeps the slots alive); empty when the peer or the server is at its limit. The
  // slots must be owned by a shared_ptr.
  std::shared_ptr<void> Take(const std::string& peer) {
    std::lock_guard lk(mu_);
    std::size_t& mine = held_[peer];
    if (mine >= perPeer_ || all_ >= total_) {
      if (mine == 0) held_.erase(peer);
      return nullptr;
    }
    ++mine;
    ++all_;
    return std::shared_ptr<void>(this, [self = shared_from_this(), peer](StreamSlots*) { self->give(peer); });
  }

 private:
  void give(const std::string& peer) {
    std::lock_guard lk(mu_);
    if (auto it = held_.find(peer); it != held_.end() && --it->second == 0) held_.erase(it);
    --all_;
  }

  const std::size_t perPeer_, total_;
  std::mutex mu_;  // guards held_ and all_
  std::map<std::string, std::size_t> held_;
  std::size_t all_ = 0;
};

}  // namespace tavix::daemon
