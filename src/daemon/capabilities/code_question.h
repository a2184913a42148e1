// The check of a code question's answer on this machine: every cited source must be a
// line range of a real, readable file inside the snapshot, at the task's revision.
#pragma once

#include <string>

#include "base/error.h"

namespace tavix::daemon {

inline constexpr std::size_t kCodeQuestionFileLimit = 5242880;

// nil, or "invalid_agent_output" when the output holds no answer object (the text from
// the first "{" to the last "}"), the answer is blank, or a reference names another
// revision, a bad line range, a path that is not a clean relative one, a file outside
// the snapshot (links resolved), one that is not a non-empty regular file of at most
// 5 MiB, or lines beyond the file's end.
Error validateQuestionReferences(const std::string& snapshotDir, const std::string& revision,
                                 const std::string& output);

}  // namespace tavix::daemon
