// The private folders a local run keeps in the temporary directory (the Codex
// sidecar's token, the Claude hooks with their secret) are removed by the run itself;
// a run that was killed cannot. Each such folder names its owner (the process id with
// the process's start time, so a reused id does not pass for it), and the next run or
// `local-run sync-pending` removes the folders whose owner is gone.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::localrun {

// The names of the run folders begin with one of these.
inline constexpr std::string_view kCodexRunDirPrefix = "tavix-codex-";
inline constexpr std::string_view kClaudeHooksDirPrefix = "tavix-claude-hooks-";

// Writes the owner file of `dir` (a folder this process just created).
Error markRunFolderOwner(const std::string& dir);

// Removes every run folder in `tmpDir` (the process's TMPDIR, else /tmp, when empty)
// that belongs to this user, is a real folder (a link is never followed) and whose
// owner file names a process that no longer runs. A folder without an owner file, or
// of a live owner, is left alone. Returns how many were removed.
int sweepDeadRunFolders(const std::string& tmpDir = "");

}  // namespace tavix::localrun
