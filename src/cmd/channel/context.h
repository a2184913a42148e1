// `channel context <channel-id>`: everything an agent needs to answer in a channel
// (the channel, its members, the trigger message with its replies, recent messages),
// as the server's JSON. Inside a channel task it also records, in the task's work
// directory, that the context was read: the daemon checks no repository out for a
// channel task before that record matches the task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "cmdkit/command.h"
#include "cli/command_env.h"

namespace tavix::cmd {

// What the read record says: the task, its workspace and channel, the message that
// triggered the task, the message whose surroundings were read, the thread root when
// the task came from a thread, and how the context was read.
struct ChannelContextRead {
  std::string TaskID;
  std::string WorkspaceID;
  std::string ChannelID;
  std::string TriggerMessageID;
  std::string ReadMessageID;
  std::string ThreadRootMessageID;
  bool IncludeReplies = false;
  std::int64_t Recent = 0;
};

// Writes the record into `workDir` (the daemon's marker format lives with the daemon).
using ChannelContextRecorder = std::function<Error(const std::string& workDir, const ChannelContextRead& read)>;

struct ChannelContextOptions {
  std::string ChannelID;
  std::int64_t Recent = 20;
  std::string Message;
  bool IncludeReplies = false;
  std::string Output = "json";  // the context has no table form: json only
  ChannelContextRecorder Record;  // empty: nothing is recorded
};

Error runChannelContext(const cli::CommandEnv& env, const ChannelContextOptions& opts);

// `channel context`; a test's `runF` takes the place of the run. The read is recorded
// in the daemon's own marker format, since the daemon's checkout route is its reader.
std::unique_ptr<cmdkit::Command> newChannelContextCmd(cmdkit::RunFunc<ChannelContextOptions> runF = {});
// Writes `read` as the channel-context-read marker of `workDir`.
Error recordChannelContextRead(const std::string& workDir, const ChannelContextRead& read);

}  // namespace tavix::cmd
