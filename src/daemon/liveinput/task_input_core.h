// What the live-input component's threads share: the fixed deps and the journal's
// operations. Internal to the folder.
#pragma once

#include <chrono>
#include <string>

#include "base/duration.h"

#include "base/context.h"
#include "base/error.h"
#include "daemon/liveinput/liveinput.h"

namespace tavix::daemon {

// The bound of one acknowledgement, from the poller and from the replay alike.
inline constexpr Duration kTaskInputAckTimeout = std::chrono::seconds(5);

struct LiveInput::core {
  LiveInputDeps deps;

  std::string journalDir() const;
  Result<std::string> receiptPath(const std::string& inputID) const;
  Error save(const std::string& taskID, const std::string& inputID, const std::string& sessionID,
             const std::string& status) const;
  Error ack(const Context& ctx, const std::string& taskID, const std::string& inputID, const std::string& sessionID,
            const std::string& status) const;
  // One replay pass over the journal.
  void replayPass(const Context& ctx) const;
};

}  // namespace tavix::daemon
