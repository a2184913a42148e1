// `channel message list|send|reply` and `channel thread list|create`: reading a
// channel's timeline and writing into it. Inside a channel task the agent delivers
// its answer with send or reply; the last delivery, marked final, completes the task
// on the server.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/channel_common.h"
#include "cli/command_env.h"
#include "cli/issue_input.h"

namespace tavix::cli {

// message send and reply.
struct ChannelMessageOptions {
  std::string ChannelID;
  std::string MessageID;  // reply only: the message answered
  TextSource Content{"content", "", false, ""};
  bool AllowExternalFile = false;
  std::vector<std::string> Attachments;
  bool Final = false;
};

struct ChannelThreadCreateOptions {
  std::string ChannelID;
  std::string Title;
  std::string Content;  // sent as typed: no escapes decoded
};

Error runChannelMessageList(const CommandEnv& env, const ChannelReadOptions& opts);
Error runChannelMessageSend(const CommandEnv& env, const ChannelMessageOptions& opts);
Error runChannelMessageReply(const CommandEnv& env, const ChannelMessageOptions& opts);
Error runChannelThreadList(const CommandEnv& env, const ChannelReadOptions& opts);
Error runChannelThreadCreate(const CommandEnv& env, const ChannelThreadCreateOptions& opts);

}  // namespace tavix::cli
