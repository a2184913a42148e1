// The environment an agent program gets for one task: who it works for (server,
// task-scoped token, workspace, agent, task, run and slot), how it reaches the
// daemon, which channel, autopilot or quick-create request it serves, where its
// private homes lie and which of its agent's own variables apply. The map built here
// is laid over the daemon's environment by the backend, so a name in the map always
// wins over the inherited one; the names that must not be inherited at all go into
// the backend's unset list (inheritedCredentialEnvNames).
//
// Nothing here keeps state; every function runs on the worker of one task.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "daemon/execenv/execenv.h"
#include "daemon/serverlink/task.h"
#include "daemon/state/config.h"

namespace tavix::daemon {

using envMap = std::map<std::string, std::string>;

// Whether an agent's custom_env may not set the variable: on the upper-case form of
// the name, every TAVIX_ name except the five shared-billing gateway names (and the
// same for the former PELLUMO_ prefix, which tavix reads as TAVIX_), and the process
// basics and per-task home and configuration names the daemon sets itself.
bool isBlockedEnvKey(std::string_view name);
// A copy without the blocked names; none for an empty map.
std::optional<envMap> sanitizeAgentEnv(const envMap& customEnv);

// `root` followed by each non-empty ":"-entry of `current` not yet in the list,
// joined with ":"; none when `root` is empty.
std::optional<std::string> composeOpenclawIncludeRoots(std::string_view root, std::string_view current);

// The Hermes agent's custom arguments as launched: with the task's own Hermes home
// (overlayActive) the profile selection is left out, since that home was prepared from
// the selected profile; otherwise unchanged. The caller's list is not modified.
std::vector<std::string> hermesLaunchArgs(const std::vector<std::string>& args, bool overlayActive);

// HOME and the XDG and npm cache variables of a task home.
envMap TaskHomeEnv(const std::string& taskHome);

// What buildAgentEnv reads of the daemon process. FromProcess is the real one; tests
// give their own.
struct agentEnvHost {
  Env env;                                          // PATH, HOME, OPENCLAW_INCLUDE_ROOTS
  std::function<Result<std::string>()> executable;  // the running tavix; unset: unknown
  std::function<std::string(const Env&)> dwsPath;   // the DingTalk program; "" when absent
  static agentEnvHost FromProcess();
  static agentEnvHost From(Env env);  // the real executable and dws lookup on `env`
};

// The DingTalk workspace program found through the environment's PATH, or "".
std::string findDwsOnPath(const Env& env);

// The agent's variables for the task (nothing else is inherited-only). Never fails:
// a lookup that fails leaves its variables out. `env` is the prepared environment or
// none; blocked custom names are logged at warning level with the name only.
envMap buildAgentEnv(const Task& task, std::string_view provider, const Config& cfg, std::string_view agentName,
                     std::string_view traceRunID, int slot, const execenv::Environment* env, const Logger& logger,
                     const agentEnvHost& host);
envMap buildAgentEnv(const Task& task, std::string_view provider, const Config& cfg, std::string_view agentName,
                     std::string_view traceRunID, int slot, const execenv::Environment* env, const Logger& logger);

// The task's auth_token, trimmed, when it is a task-scoped token; otherwise the
// refusal to start an agent with the task's id.
Result<std::string> agentTaskCredential(const Task& task);
// "task_token", "non_task_token" or "missing", for logs.
std::string taskAuthTokenType(const Task& task);
// The names of the custom variables in byte order; values are never listed.
std::vector<std::string> customEnvKeys(const envMap& customEnv);
// The agent's trimmed name, or "Agent".
std::string taskAgentName(const Task& task);

// The names of `daemonEnv` that carry the daemon's own credentials and settings and
// so must not reach an agent: every name beginning TAVIX_ or PELLUMO_ (in any case).
// The agent gets its own TAVIX_ values from the map instead.
std::vector<std::string> inheritedCredentialEnvNames(const Env& daemonEnv);

// What the task runner lays over buildAgentEnv's map before the start: the gateway
// pins of a shared-billing task (non-empty values only), the checked task token, the
// task's temporary directory and the managed zsh directory when there is one.
struct agentRunEnv {
  const envMap* sharedBillingEnv = nullptr;  // a shared-billing task's overrides
  std::string credential;                    // agentTaskCredential's answer
  std::string tempDir;                       // ensureTaskTempDir's answer
  std::string zdotdir;                       // "" when the daemon has none
};
void applyAgentRunEnv(envMap& out, const agentRunEnv& run);

// The task's private temporary directory: "tavix-task-<random>" with mode 0700 in
// socketSafeTempBaseDir. Each argument must be non-empty after trimming.
Result<std::string> ensureTaskTempDir(std::string_view envRoot, std::string_view workspaceID,
                                      std::string_view taskID, const Env& daemonEnv);
// "/tmp" when it is a directory, else the daemon's TMPDIR when set, else "/tmp".
std::string socketSafeTempBaseDir(const Env& daemonEnv);

// Newlines turned into blanks, trimmed, cut to `max` bytes with "…" behind when longer.
std::string truncateLog(std::string_view text, std::size_t max);
// The time in UTC as 20060102T150405.000000000Z.
std::string newTraceRunID(SysTime t);
// "zh" when the trigger comment or the chat message holds a Han character, else "en".
std::string detectVisibleLanguage(const Task& task);

// An OpenClaw agent's mode and, for "gateway", its gateway; unreadable or unknown
// configurations are logged and fall back to local operation.
std::pair<std::string, execenv::OpenclawGatewayPin> decodeOpenclawRuntimeConfig(std::string_view raw,
                                                                               const Logger& logger);

// A display event on the task trace: {"content","metadata"?,"title","type"} on the
// channel "display_event". Nothing without a callback.
void emitDaemonDisplayTrace(const agent::TraceCallback& trace, std::string_view type, std::string_view title,
                            std::string_view content, const Json& metadata = Json::object());

}  // namespace tavix::daemon
