// The Claude Code driver of the SDK mode: starts Claude Code in stream-JSON mode,
// sends the prompt, hands back typed messages and turns tool-permission control
// requests into calls of a permission callback whose answer goes back to Claude.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace tavix::agent {

struct claudeSDKPermissionResult {
  bool allow = false;
  Json updatedInput = Json::object();  // allow: the input Claude should use
  std::string message;                 // deny: what Claude is told
};

// Called from the driver's reader thread, concurrently with the caller's message loop;
// Claude waits for the answer.
using claudeSDKPermissionCallback =
    std::function<claudeSDKPermissionResult(const Context&, const std::string& tool, const Json& input)>;

struct claudeSDKOptions {
  std::string ExecutablePath;  // empty: "claude" on PATH
  std::string Cwd;
  std::string Model;
  std::string AppendSystemPrompt;
  std::string Resume;
  int MaxTurns = 0;
  std::map<std::string, std::string> Env;  // extra variables
  std::string Settings;
  std::vector<std::string> SettingSources;
  std::string PermissionMode;
  claudeSDKPermissionCallback CanUseTool;  // empty: Claude decides by its mode alone
  tavix::Logger Logger;
};

struct claudeSDKBlock {
  enum class Kind { Text, Thinking, ToolUse, ToolResult };
  Kind kind = Kind::Text;
  std::string text;  // Text and Thinking
  std::string id, name;
  Json input = Json::object();  // ToolUse
  std::string toolUseID;        // ToolResult
  Json content;                 // ToolResult, any JSON; null when absent
};

// An assistant message, or the tool results that come back as a user message.
struct claudeSDKContentMessage {
  std::string role;
  std::vector<claudeSDKBlock> content;
};

struct claudeSDKSystemMessage {
  std::string subtype;
};

struct claudeSDKResultMessage {
  std::string sessionID;
  bool isError = false;
  std::vector<std::string> errors;
  Json usage;  // the event's usage object, with its per-model counters under "modelUsage"
  std::string result;
};

using claudeSDKMessageEvent = std::variant<claudeSDKContentMessage, claudeSDKSystemMessage, claudeSDKResultMessage>;

// The command line the driver starts Claude Code with.
std::vector<std::string> claudeSDKArgs(const claudeSDKOptions& opts);

// One connection to a running Claude Code.
class claudeSDKClient {
 public:
  virtual ~claudeSDKClient() = default;
  // Sends the prompt as the user's message.
  virtual tavix::Error Query(const std::string& prompt) = 0;
  // The next message; nullopt once the stream has ended cleanly. A stream that broke
  // (unreadable output, a control request nobody can answer, Claude exiting with an
  // error before its result) ends with that error; so does the context ending.
  virtual tavix::Result<std::optional<claudeSDKMessageEvent>> Receive() = 0;
};

// Connects (starts Claude Code bound to ctx), runs fn with the client and disconnects:
// standard input is closed, Claude gets the kill grace to exit and is then stopped with
// its process group. The error is the connection's or fn's.
tavix::Error withClaudeSDKClient(const Context& ctx, const claudeSDKOptions& opts,
                                 const std::function<tavix::Error(claudeSDKClient&)>& fn);

}  // namespace tavix::agent
