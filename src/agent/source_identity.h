// An agent's source identity, the process-group helpers of the backends that drive a
// whole tree of processes, and the browser MCP rewriting of Windows builds.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"

namespace tavix::agent {

// 0: a platform-native agent ("native", source system "", external id "", prompt
// ownership "platform" or "pellumo"); 1: an agent imported from a runtime
// ("runtime_imported", "ziverer", a non-empty id without surrounding blanks,
// "runtime"); 2: anything else. Exact, case-sensitive comparisons.
int ClassifySourceIdentity(std::string_view sourceType, std::string_view sourceSystem,
                           std::string_view externalAgentID, std::string_view promptOwnership);

// The child will lead a process group of its own.
void configureProcessGroup(SubprocessSpec& spec);
// The signal to the child's whole group, or to the child alone when that fails;
// nothing for an absent or already reaped process.
void signalProcessGroup(Subprocess* proc, int sig);
// Whether the child's group is gone: a null-signal probe, else SIGKILL to the group
// and probes every 20 ms for up to 2 s. Meant for after the child itself was reaped:
// the group's id stays reserved while any member of it lives.
bool confirmGoalProcessStopped(Subprocess* proc);
// The same for the group `group` of a child that was already reaped.
bool confirmGoalProcessStopped(pid_t group);

// Replaceable settings of the browser MCP rewriting: the operating system the build
// targets, and the environment and file lookups it uses.
extern std::string browserMcpGOOS;
extern std::function<std::optional<std::string>(std::string_view)> browserMcpEnv;
extern std::function<bool(const std::string&)> browserMcpStat;

// The configuration unchanged unless browserMcpGOOS is "windows".
tavix::Result<std::string> hardenBrowserMcpConfig(const std::string& raw, const std::string& tempDir);
tavix::Result<std::string> hardenWindowsBrowserMcpConfig(const std::string& raw, const std::string& tempDir);

}  // namespace tavix::agent
