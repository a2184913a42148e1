// What a local run hands on to a discussion's terminal mediator. A `run` has none, and
// every call site checks for it; the discussion command supplies the implementation.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::localrun {

// The provider's process as a discussion signals it. Signals go to its whole process
// group, so an agent started through a wrapper script is paused, resumed and stopped
// with the script; nothing is sent once the process was reaped.
class localRunProcess {
 public:
  virtual ~localRunProcess() = default;
  // False when nothing was sent.
  virtual bool SignalGroup(int sig) = 0;
  // SIGKILL to the group `delay` later unless the process was reaped by then.
  virtual void KillGroupLater(std::chrono::milliseconds delay) = 0;
};

// The Issue a discussion created, as a provider adapter reports it on.
struct localDiscussionIssueRef {
  std::string IssueID;
  std::string IssueKey;
  std::string RunID;
};

class localDiscussionController {
 public:
  virtual ~localDiscussionController() = default;
  // Where the provider's input goes and which process it is; the process outlives
  // the mediation (the runner ends it with detachPTY before the process goes).
  virtual void attachPTY(int inputFd, localRunProcess* child) = 0;
  // Ends the mediation: the input loop returns and waits end. Called by the runner
  // once the provider has ended, and again (harmlessly) by the discussion command.
  virtual void detachPTY() = 0;
  // The function that resizes the provider's terminal for a number of reserved rows;
  // an empty function removes it.
  virtual void setProviderTerminalResizer(std::function<Error(int reservedRows)> resizer) = 0;
  virtual int providerTerminalReservedRows() = 0;
  // Runs the discussion's input loop until detachPTY.
  virtual void pumpInput(std::string_view initialInput) = 0;
  // Writes provider output to `fd` unless the command line owns the terminal.
  virtual Result<std::size_t> writeProviderOutput(int fd, std::string_view bytes) = 0;
  virtual std::uint64_t providerOutputSequence() = 0;
  virtual void observeProviderSession(const std::string& sessionID) = 0;
  virtual Error requestNativeHandoffWithOptions(const std::string& mode, bool terminateOnFailure) = 0;
  // A user prompt a transcript tracker read; true when it asked for a hand-off that
  // failed, and the caller then drops the prompt.
  virtual bool observeNativePlanAction(const std::string& text) = 0;
  virtual void scheduleIssueCreatedNoticeAfterProviderOutput(std::uint64_t sequence) = 0;
  // Whether `err` is the discussion's "native hand-off cancelled" error.
  virtual bool isNativeCancelled(const Error& err) = 0;
  // The created Issue; empty fields before one exists.
  virtual localDiscussionIssueRef createdIssue() = 0;
  // The command line's own bytes to the provider's input (a plugin's control frames).
  virtual Error writePTYResult(std::string_view bytes) = 0;
  // Stops the provider through the discussion's stop hook.
  virtual void terminateProvider() = 0;
  // A plugin provider's control-frame prefix; once set, the user's input never
  // carries the frame-start byte.
  virtual void setPluginControlPrefix(std::string prefix) = 0;
};

}  // namespace tavix::localrun
