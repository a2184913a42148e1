// The agent kinds: one row per kind holds everything the daemon and the backends know
// of it by name (its backend, its program and variables, the files and folders it
// reads, what it can do, how it talks). Code that differs by kind asks the row
// instead of comparing names, so a new kind is a row and its backend's files. The
// table is fixed at compile time and only read, safe from any thread.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "agent/agent.h"
#include "agent/capability.h"

namespace tavix::agent {

// How a kind's program talks to its backend.
enum class agentDialect {
  claudeStream,  // Claude Code's stream-JSON events (claude and its siblings)
  cursorStream,  // Cursor's own stream-JSON events
  codexAppServer,
  agentClientProtocol,
  opencodeEvents,
  openclawJSON,  // the OpenClaw family's one JSON answer
  oneshot,       // one printed answer (antigravity, pi)
  deepseekAppServer,
  mmxChat,
};

// The gateway through which a task billed to a workspace's shared account reaches its model.
enum class sharedBillingGateway { none, claude, codex };

// Where a kind's program keeps the user's MCP servers.
enum class userMcpStore { none, claudeJSON, codexTOML, cursorJSON, openclawJSON, opencodeJSON };

// One folder of a kind's installed skills: `homeVar`'s value joined with "skills"
// when that variable is set, else `underHome` below the home directory.
struct skillFolder {
  std::string_view underHome{};
  std::string_view homeVar{};
};

struct agentKind;
using backendMaker = std::unique_ptr<Backend> (*)(const agentKind& row, Config cfg);

struct agentKind {
  std::string_view name{};
  backendMaker make = nullptr;

  // --- the program ---
  std::string_view executable{};           // the backend's default when Config::ExecutablePath is empty
  std::string_view alternateExecutable{};  // the older command discovery tries when `executable` is not found
  std::string_view pathVar{};              // a command name or path that replaces both
  std::string_view modelVar{};             // the default model
  // The variables of the kind's former name, read when the current ones find nothing.
  std::string_view formerPathVar{};
  std::string_view formerModelVar{};
  bool followsManagedWrapper = false;  // the found program may be the desktop agent's managed wrapper
  // Whether New itself fills ExecutablePath with the default (the desktop agents);
  // every other backend substitutes its default when it starts.
  bool newFillsExecutable = false;
  std::string_view minVersion{};  // "" for none
  // The OpenClaw family's provider name ("" behaves as openclaw).
  std::string_view providerName{};
  // Offered to users and the server (SupportedTypes); false for a kind that is only
  // ever named by the daemon's own runtimes.
  bool offered = true;

  // --- what it can do ---
  Capability capability{};  // ExternalAgentDiscovery is `externalAgentDiscovery`, not read from here
  bool externalAgentDiscovery = false;
  agentDialect dialect = agentDialect::agentClientProtocol;
  // Takes Claude's permission flags: with an approver (or an enforced policy) the flags
  // that skip permissions are kept out of the user's arguments.
  bool claudePermissionFlags = false;
  // Takes Claude's permission mode, its native plan mode among them.
  bool claudePermissionModes = false;
  // Runs through the SDK bridge when the run plans or approvals are prompted.
  bool sdkBridge = false;
  sharedBillingGateway sharedBilling = sharedBillingGateway::none;
  // The system prompt goes inline, ahead of the task's prompt.
  bool inlineSystemPrompt = false;
  // The desktop application's agent: its OpenClaw state lives in ~/.ziverer, never in
  // a shared OpenClaw home.
  bool desktopAgent = false;
  bool quietEnvDiagnostics = false;  // its environment turns the program's own diagnostics off

  // --- files and folders ---
  std::string_view instructionFile{};  // the brief's file in the working directory; "" for none
  // The task's skills folder's parent in the working directory: "." the directory
  // itself, "" the shared fallback.
  std::string_view taskSkillsBase{};
  bool repoSkillsInAgentsFolder = false;  // repository skills go to .agents/skills
  // Runs in the task's own Codex home, which holds its sandbox settings, its shell
  // environment and the task's skills (written there, not in the working directory).
  bool codexHome = false;
  bool writesTaskSkills = true;             // the task's skills are written for it
  bool discoversSkills = false;             // finds installed skills by itself
  std::array<skillFolder, 3> homeSkills{};  // the user's installed skills, in order; empty entries end the list
  bool claudeCommandsAndPlugins = false;    // also Claude's commands and enabled plugins
  userMcpStore mcp = userMcpStore::none;
};

// Every kind, in the order of SupportedTypes with the kinds not offered last.
std::span<const agentKind> agentKinds();
// The row of `name` (exact), or nullptr.
const agentKind* findAgentKind(std::string_view name);

// Questions of a kind's row that read as false for a name without one.
inline bool kindIs(std::string_view name, bool agentKind::*field) {
  const agentKind* k = findAgentKind(name);
  return k && k->*field;
}
inline bool kindSpeaks(std::string_view name, agentDialect dialect) {
  const agentKind* k = findAgentKind(name);
  return k && k->dialect == dialect;
}

}  // namespace tavix::agent
