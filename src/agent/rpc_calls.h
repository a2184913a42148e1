// The calls a JSON-RPC client has sent and waits on: the ids it hands out, the replies
// still to come, and the end after which none can (the agent's output is over). The
// ACP and Codex clients each keep one and route their replies through it; how a reply
// is read (its id, its error object) stays the client's.
//
// Threads and locks: any thread opens and forgets calls (the waiting caller), takes
// them (the reader, on a reply) and closes the table (the reader, at the end of the
// output). mu_ guards nextID_, calls_ and closedErr_, and is never held while a box is
// waited on. A box is sent to without waiting: each holds room for its one reply.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/queue.h"

namespace tavix::agent {

class jsonRPCCalls {
 public:
  using Box = std::shared_ptr<Queue<tavix::Result<Json>>>;
  struct call {
    std::int64_t id = 0;
    Box box;  // the reply arrives here, or the closing error
  };
  struct waiting {
    std::string method;
    Box box;
  };

  // Ids are handed out from `firstID` up.
  explicit jsonRPCCalls(std::int64_t firstID) : nextID_(firstID) {}

  // A call of `method` under the next id; once closed, the closing error instead.
  tavix::Result<call> open(std::string method);
  // The call of `id` leaves the table without a reply (its caller gave up).
  void forget(std::int64_t id);
  // The call of `id` taken off the table for its reply; none when no call waits under
  // that id.
  std::optional<waiting> take(std::int64_t id);
  // Fails every waiting call, and every later open, with `err` (the first error given
  // stays); true for the call that closed the table.
  bool close(const tavix::Error& err);
  // The closing error; none while open.
  tavix::Error closedErr() const;
  // The last id handed out; one below the first when none was.
  std::int64_t lastID() const;

 private:
  mutable std::mutex mu_;
  std::int64_t nextID_;
  std::map<std::int64_t, waiting> calls_;
  tavix::Error closedErr_;
};

}  // namespace tavix::agent
