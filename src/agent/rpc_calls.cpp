/*
 * Pairs each outgoing call with its reply through one table under a mutex. An entry leaves by
 * take, forget or close, whichever comes first, and that decides how the waiting caller's call
 * ends.
 */
#include "agent/rpc_calls.h"

namespace tavix::agent {

tavix::Result<jsonRPCCalls::call> jsonRPCCalls::open(std::string method) {
  auto box = std::make_shared<Queue<tavix::Result<Json>>>(1);
  std::lock_guard lk(mu_);
  // Once the agent's output has ended no reply can come: fail at once.
  if (closedErr_) return Fail(closedErr_);
  const std::int64_t id = nextID_++;
  calls_[id] = waiting{std::move(method), box};
  return call{id, std::move(box)};
}

void jsonRPCCalls::forget(std::int64_t id) {
  std::lock_guard lk(mu_);
  calls_.erase(id);
}

std::optional<jsonRPCCalls::waiting> jsonRPCCalls::take(std::int64_t id) {
  std::lock_guard lk(mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) return std::nullopt;
  waiting w = std::move(it->second);
  calls_.erase(it);
  return w;
}

bool jsonRPCCalls::close(const tavix::Error& err) {
  std::lock_guard lk(mu_);
  const bool first = !closedErr_;
  if (first) closedErr_ = err;
  // The boxes are failed and the table cleared under one lock, so a later take finds nothing and
  // cannot hand out a box that already holds the closing error.
  for (auto& [id, w] : calls_) w.box->TrySend(Fail(err));
  calls_.clear();
  return first;
}

tavix::Error jsonRPCCalls::closedErr() const {
  std::lock_guard lk(mu_);
  return closedErr_;
}

std::int64_t jsonRPCCalls::lastID() const {
  std::lock_guard lk(mu_);
  return nextID_ - 1;
}

}  // namespace tavix::agent
