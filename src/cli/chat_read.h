// `chat history` and `chat thread [id]`: an agent of a chat task reads the
// conversation it runs for. The requests name no conversation: the server answers
// for the task whose token and ids the request carries.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "cli/command_env.h"

namespace tavix::cli {

struct ChatReadOptions {
  std::string ThreadID;  // thread only; empty: the thread the agent is in
  std::int64_t Limit = 0;
  std::string Before;
  std::string Output = "json";
};

Error runChatHistory(const CommandEnv& env, const ChatReadOptions& opts);
Error runChatThread(const CommandEnv& env, const ChatReadOptions& opts);

}  // namespace tavix::cli
