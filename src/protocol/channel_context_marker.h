// The marker that a channel task's agent read its channel's context:
// .tavix/channel-context-read.json in the work directory. The command line writes it
// when the agent reads the context; the daemon's checkout gate reads it and the task's
// clean-up removes it. It carries a managed_by value naming its writer; the writer
// never overwrites another writer's file or anything but a regular file, and readers
// treat such a path as absent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tavix::protocol {

inline constexpr std::string_view kChannelContextReadManagedBy = "tavix-channel-context";

struct ChannelContextReadMarker {
  std::string ManagedBy{};
  std::string TaskID{};
  std::string WorkspaceID{};
  std::string ChannelID{};
  std::string TriggerMessageID{};
  std::string ReadMessageID{};
  std::string ThreadRootMessageID{};
  bool IncludeReplies = false;
  std::int64_t Recent = 0;
  std::string ReadAt{};

  friend bool operator==(const ChannelContextReadMarker&,
                         const ChannelContextReadMarker&) = default;
};

// Records that the channel context was read; sets managed_by and read_at.
Error WriteChannelContextReadMarker(const std::string& workDir, ChannelContextReadMarker marker);

std::pair<ChannelContextReadMarker, bool> ReadChannelContextReadMarker(const std::string& workDir);

// The marker in the work directory shows that the agent read the expected channel
// context with replies (of the thread, or with recent main-timeline messages).
bool ChannelContextReadMarkerMatches(const std::string& workDir,
                                     const ChannelContextReadMarker& expected);

// Removes the channel-context-read marker beside an agent-task marker path (the
// daemon's .tavix/agent-task.json), when it is the channel-context writer's.
Error removeChannelContextReadMarker(const std::string& agentTaskMarkerPath);

}  // namespace tavix::protocol
