// Names the repository cache derives from outside text: the bare clone's directory, the
// worktree's directory and the parts of a task branch.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::repocache {

// The directory name of a repository's bare clone inside its workspace directory:
// host (lower case, ":" as "%3A") and path segments joined with "+", ending in ".git"
// ("repo.git" when nothing else is left). Both the URL form and the scp form of one
// repository give the same name, and the name is always one path segment.
std::string bareDirName(std::string_view url);

// The directory a worktree of the repository gets inside a work directory: the last
// element of the URL without ".git" ("repo" when nothing is left).
std::string repoNameFromURL(std::string_view url);

// The agent part of a task branch: lower case a-z and 0-9 with "-" between runs, at most
// 30 characters; "agent" when nothing is left.
std::string sanitizeName(std::string_view name);

// The task part of a task branch: the id without "-", its first 8 characters.
std::string shortID(std::string_view taskID);

// Nothing for one usable path segment; otherwise an error naming what `what` is
// ("workspace id is not a single path segment: \"a/b\"").
Error checkPathSegment(std::string_view what, std::string_view value);

// Refuses outside text that git would read as an option.
Error refuseOptionLike(std::string_view what, std::string_view value);

}  // namespace tavix::repocache
