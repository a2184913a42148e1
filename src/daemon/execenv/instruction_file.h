// The provider's instruction file in a task's working directory (CLAUDE.md,
// CODEBUDDY.md or AGENTS.md) and the managed block in it that carries the runtime
// brief. Whatever else the file holds is the user's and is never changed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs_sync.h"
#include "daemon/execenv/task_context.h"

namespace tavix::execenv {

inline constexpr std::string_view kRuntimeBlockBegin = "<!-- BEGIN TAVIX-RUNTIME (auto-managed; do not edit) -->";
inline constexpr std::string_view kRuntimeBlockEnd = "<!-- END TAVIX-RUNTIME -->";

struct InjectResult {
  std::string Brief;  // built also when nothing was written or the write failed
  Error Err;          // the write error, if any
};

// Builds the brief for the provider and writes it into the provider's instruction
// file in `workDir`, replacing an earlier block. Providers without an instruction
// file get the brief and nothing is written. A file that exists is always rewritten
// durably (it may hold more than the block); `newFileSync` says how a file that did
// not exist yet is written.
InjectResult InjectRuntimeConfig(const std::string& workDir, std::string_view provider,
                                 const TaskContextForEnv& task, WriteSync newFileSync = WriteSync::kSynced);

// The two halves of InjectRuntimeConfig, for a caller that makes the text before it
// may write: the brief for the provider, and its write into the provider's
// instruction file in `workDir` (nothing for a provider without one).
std::string BuildRuntimeBrief(std::string_view provider, const TaskContextForEnv& task);
Error WriteRuntimeConfig(const std::string& workDir, std::string_view provider, std::string_view brief,
                         WriteSync newFileSync = WriteSync::kSynced);

// Removes the managed block again; a file the injection created is deleted, any
// other file gets back exactly the bytes it held before.
Error CleanupRuntimeConfig(const std::string& workDir, std::string_view provider);

// The instruction file of the provider in `workDir`, or "" when it has none.
std::string runtimeConfigPath(const std::string& workDir, std::string_view provider);

// Writes or replaces the managed block of the file at `path`.
Error writeRuntimeConfigFile(const std::string& path, std::string_view brief,
                             WriteSync newFileSync = WriteSync::kSynced);

// Byte offsets of the managed block: Start at its begin marker, End just past its end
// marker and the line feed after it.
struct MarkerBlock {
  std::size_t Start = 0;
  std::size_t End = 0;
  friend bool operator==(const MarkerBlock&, const MarkerBlock&) = default;
};

// The first complete block: a begin marker followed by an end marker with no other
// begin marker between them. A begin marker without an end marker is user text.
std::optional<MarkerBlock> locateMarkerBlock(std::string_view text);

}  // namespace tavix::execenv
