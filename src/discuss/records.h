// The records that pass between a discussion's controller, its finalizer and the
// provider adapters, and the two outcomes that are not failures.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tavix::discuss {

// The outcome of one finalisation.
struct localDiscussionFinalizeResult {
  bool Created = false;          // an Issue was created
  bool Continue = false;         // the user went back to the discussion
  bool NativeCancelled = false;  // the user cancelled a provider-native hand-off
  bool StopChild = false;        // the provider is to be stopped
  std::string ExecutionMode;     // "current_context", "native_clear", "assignee", "create_only"
  std::string IssueID, IssueKey, IssueTitle, IssueURL;
  std::string RunID;
  std::chrono::system_clock::time_point RunStartedAt{};
};

// Compared by identity (through wrapping).
extern const Error errLocalDiscussionContinue;         // "continue local discussion"
extern const Error errLocalDiscussionNativeCancelled;  // "native local discussion handoff cancelled"

inline constexpr const char* kNativeModeCurrentContext = "current_context";
inline constexpr const char* kNativeModeClear = "native_clear";

}  // namespace tavix::discuss
