// What a local run hands on to a discussion's terminal mediator. A `run` has none, and
// every call site checks for it; the discussion command supplies the implementation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::localrun {

class localDiscussionController {
 public:
  virtual ~localDiscussionController() = default;
  // Where the provider's input goes and which process it is.
  virtual void attachPTY(int inputFd, pid_t child) = 0;
  // The function that resizes the provider's terminal for a number of reserved rows;
  // an empty function removes it.
  virtual void setProviderTerminalResizer(std::function<Error(int reservedRows)> resizer) = 0;
  virtual int providerTerminalReservedRows() = 0;
  // Runs the discussion's input loop until it ends.
  virtual void pumpInput(std::string_view initialInput) = 0;
  // Writes provider output to `fd` unless the command line owns the terminal.
  virtual Result<std::size_t> writeProviderOutput(int fd, std::string_view bytes) = 0;
  virtual std::uint64_t providerOutputSequence() = 0;
  virtual void observeProviderSession(const std::string& sessionID) = 0;
  virtual Error requestNativeHandoffWithOptions(const std::string& mode, bool terminateOnFailure) = 0;
  virtual void scheduleIssueCreatedNoticeAfterProviderOutput(std::uint64_t sequence) = 0;
  // Whether `err` is the discussion's "native hand-off cancelled" error.
  virtual bool isNativeCancelled(const Error& err) = 0;
};

}  // namespace tavix::localrun
