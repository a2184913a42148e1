// The capability gate: every claimed task's capability context is checked before
// anything is prepared for it, and the rules that keep a code-atlas run's failures and
// environment from leaking: the fixed failure vocabulary and the removal of the task's
// environment root, only inside the workspaces root.
//
// All functions are pure functions of their arguments and the file system.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/execenv/local_directory.h"
#include "daemon/serverlink/task.h"

namespace tavix::daemon {

// The source record of a code-atlas context.
struct codeAtlasSource {
  std::string kind;  // "local", "public_git", "private_git" or "none"
  std::string revision;
  std::string localPath;
  std::string repositoryURL;
  std::string ref;
  std::string sourceSessionID;
};
// The capability record of a code-atlas context.
struct codeAtlasCapabilityRecord {
  std::string outputContract;
  std::string baseline;  // raw JSON text; "" when absent
  std::string key;
  std::string runID;
  std::string phase;
  codeAtlasSource source;
};
struct codeAtlasContextRecord {
  std::string prompt;
  codeAtlasCapabilityRecord capability;
};

inline constexpr std::string_view kInvalidCapabilityContext = "invalid_capability_context";
inline constexpr std::string_view kCodeAtlasRefinementContract = "code-atlas-refinement-v1";

// The task's context decoded as a code-atlas context: only when it decodes, its key is
// "code-atlas" and it has a run id.
std::optional<codeAtlasContextRecord> decodeCodeAtlasContext(const Task& task);

// The local-directory answer of a code-atlas task: `atlas` says that the task is one
// (and that this answer is final); a local source's grant normalised to an assignment,
// or the error "code atlas local source grant is invalid".
struct codeAtlasLocalAnswer {
  std::optional<execenv::localDirectoryAssignment> assignment;
  bool atlas = false;
  Error err;
};
codeAtlasLocalAnswer codeAtlasLocalAssignment(const Task& task);

// nil for a task that is no capability task and for a valid capability context; the
// meeting validator's answer for a meeting-minutes context (nil when none is given);
// otherwise the error "invalid_capability_context".
Error validateCapabilityTask(const Task& task, const std::function<Error(const Task&)>& validateMeetingTask = {});

// Activity text of a code-atlas run with its local paths hidden: the source's
// local_path becomes "<repository-source>", then the work directory "<repository>".
// Without an atlas run (no record) the text is returned unchanged.
std::string sanitizeCodeAtlasActivityText(const codeAtlasContextRecord* atlas, const std::string& workDir,
                                          const std::string& text);

// The failure text a code-atlas task may send: one of the 17 codes of the shared
// vocabulary, one derived from the failure reason, or "code atlas analysis failed".
std::string safeCodeAtlasFailure(std::string_view message, std::string_view reason);

// The failure message of a code-atlas run that ended in an error: a code of the
// vocabulary unchanged; a refusal of the source snapshot (its fixed texts, which name no
// path) as "repository_source_failed"; anything else "code atlas analysis failed". A
// refused source is the user's to mend (another URL, a reachable host), which the
// server can say only when it gets the shared vocabulary's code for it, as it already
// does for the same refusal of a private source's code host.
std::string codeAtlasRunnerFailure(std::string_view message);

// Removes a code-atlas task's environment root: only the root the task's ids predict,
// and only when, with every link resolved, it still lies inside the workspaces root.
Error cleanupCodeAtlasEnvironment(const std::string& root, const std::string& workspacesRoot,
                                  const std::string& workspaceID, const std::string& taskID);

}  // namespace tavix::daemon
