// `channel message list|send|reply` and `channel thread list|create`: reading a
// channel's timeline and writing into it. Inside a channel task the agent delivers
// its answer with send or reply; the last delivery, marked final, completes the task
// on the server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/text_input.h"
#include "cmdkit/command.h"
#include "cmd/channel/shared.h"
#include "cli/command_env.h"

namespace tavix::cmd {

// message send and reply.
struct ChannelMessageOptions {
  std::string ChannelID;
  std::string MessageID;  // reply only: the message answered
  TextSource Content{"content", "", false, ""};
  bool AllowExternalFile = false;
  std::vector<std::string> Attachments;
  bool Final = false;
  std::string Output = "json";
};

struct ChannelThreadCreateOptions {
  std::string ChannelID;
  std::string Title;
  std::string Content;  // sent as typed: no escapes decoded
  std::string Output = "json";
};

Error runChannelMessageList(const cli::CommandEnv& env, const ChannelReadOptions& opts);
Error runChannelMessageSend(const cli::CommandEnv& env, const ChannelMessageOptions& opts);
Error runChannelMessageReply(const cli::CommandEnv& env, const ChannelMessageOptions& opts);
Error runChannelThreadList(const cli::CommandEnv& env, const ChannelReadOptions& opts);
Error runChannelThreadCreate(const cli::CommandEnv& env, const ChannelThreadCreateOptions& opts);

// message list|send|reply and thread list|create; a test's `runF` takes the place of
// the run.
std::unique_ptr<cmdkit::Command> newChannelMessageCmd();
// send, or reply when `reply` is set: one set of flags, the nouns of their help texts apart.
std::unique_ptr<cmdkit::Command> newChannelMessageWriteCmd(bool reply, cmdkit::RunFunc<ChannelMessageOptions> runF = {});
std::unique_ptr<cmdkit::Command> newChannelThreadCmd();
std::unique_ptr<cmdkit::Command> newChannelThreadCreateCmd(cmdkit::RunFunc<ChannelThreadCreateOptions> runF = {});

}  // namespace tavix::cmd
