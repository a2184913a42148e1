// Claude Code's command hooks in a local run: the temporary settings file that
// installs them, the loopback receiver inside this process, and the forwarder that
// Claude Code runs as the hook command (the hidden `__claude-session-hook`).
//
// The receiver takes only requests that carry the run's secret: a random value kept
// in a 0600 file inside the 0700 hooks directory. The hook command line names that
// file, never the secret, so the process list does not show it.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "localrun/providers/claude_transcript.h"

namespace tavix::net {
class HttpServer;
}

namespace tavix::localrun {

// The header the forwarder sends the secret in.
inline constexpr const char* kClaudeHookSecretHeader = "X-Tavix-Hook-Secret";

struct claudePlanHandoffHookPayload {
  claudeSessionHookPayload Session;
  std::string Plan;
  std::string Mode;
  std::string ToolUseID;
  Json Raw;
};

// Returns an optional action to run once the reply is on its way, and an error that
// turns the reply into a block with the error as its reason.
using claudePlanHandoffHandler = std::function<std::pair<std::function<void()>, Error>(const claudePlanHandoffHookPayload&)>;

// The settings directory of one run: the settings file and the secret file.
struct claudeHookSettings {
  std::string dir;
  std::string settingsPath;
  std::string secretPath;
  std::string secret;
  void Remove() const;
};

// `exe` is this executable's absolute path, `tmpDir` the system's temporary directory.
Result<claudeHookSettings> writeClaudeHookSettings(int port, bool nativePlanHandoff, const std::string& exe,
                                                   const std::string& tmpDir);
// The hook command before " --event <event>".
std::string claudeHookCommandPrefix(const std::string& exe, int port, const std::string& secretPath);

class claudeSessionHookServer {
 public:
  ~claudeSessionHookServer();
  int Port() const;
  // Stops serving; requests in progress get up to 2 s.
  void Close();
  void SetSecret(std::string secret);

 private:
  friend Result<std::unique_ptr<claudeSessionHookServer>> startClaudeSessionHookServer(
      std::function<void(const claudeSessionHookPayload&)>, std::vector<claudePlanHandoffHandler>);
  claudeSessionHookServer() = default;
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<net::HttpServer> server_;
};

// Listens on 127.0.0.1 with a free port. Requests are refused (401) until SetSecret
// and then without that secret.
Result<std::unique_ptr<claudeSessionHookServer>> startClaudeSessionHookServer(
    std::function<void(const claudeSessionHookPayload&)> onSession, std::vector<claudePlanHandoffHandler> planHandlers);

Result<claudeSessionHookPayload> parseClaudeSessionHookPayload(std::string_view body);
Result<claudePlanHandoffHookPayload> parseClaudePlanHandoffHookPayload(std::string_view body);
std::string claudePlanFromHook(const Json& object);
std::string claudePlanModeFromHook(const Json& object);
std::string claudePlanHookSourceKey(const claudePlanHandoffHookPayload& payload);

// The hidden command's work: reads the hook input from `in` and the secret from
// `secretFile`, posts it to the receiver, and for the plan hook writes the reply to `out`.
Error runClaudeHookForwarder(const Context& ctx, int port, const std::string& event, const std::string& secretFile,
                             std::istream& in, std::ostream& out);

}  // namespace tavix::localrun
