// `chat history` and `chat thread [id]`: an agent of a chat task reads the
// conversation it runs for. The requests name no conversation: the server answers
// for the task whose token and ids the request carries.
#pragma once

#include <memory>
#include <cstdint>
#include <string>

#include "cmdkit/command.h"
#include "base/error.h"
#include "cli/command_env.h"

namespace tavix::cmd {

struct ChatReadOptions {
  std::string ThreadID;  // thread only; empty: the thread the agent is in
  std::int64_t Limit = 0;
  std::string Before;
  std::string Output = "json";
};

Error runChatHistory(const cli::CommandEnv& env, const ChatReadOptions& opts);
Error runChatThread(const cli::CommandEnv& env, const ChatReadOptions& opts);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newChatHistoryCmd(cmdkit::RunFunc<ChatReadOptions> runF = {});
std::unique_ptr<cmdkit::Command> newChatThreadCmd(cmdkit::RunFunc<ChatReadOptions> runF = {});

}  // namespace tavix::cmd
