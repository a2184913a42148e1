// Finding the coding-agent programs installed on this machine. For each provider key
// the daemon supports it decides which executable to run and which default model to
// pass. A daemon started by launchd or a desktop application has a short PATH, so a
// command missing from it is looked up through the user's login shell, and a few
// agents also inside their desktop application bundles. Executables in the
// platform's hook directory (~/.tavix/hooks) are never taken for an agent, symlinked
// installs are reduced to their real location, and the desktop agent's managed
// wrapper script is followed to the real program.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "daemon/state/login_shell.h"
#include "platform/app_bundles.h"

namespace tavix::daemon {

// One agent program found on this machine.
struct AgentEntry {
  std::string Path;     // absolute path of the executable to run
  // The command that was looked up (the path variable's value or the default name);
  // empty when the program was found only inside a desktop bundle, and then it is
  // never re-resolved by command.
  std::string Command;
  std::string Model;    // the provider's model variable, trimmed; empty when unset
  bool operator==(const AgentEntry&) const = default;
};

// Provider key to its program.
using AgentMap = std::map<std::string, AgentEntry>;
// Command name to the absolute path the login shell reported.
using ShellResolved = std::map<std::string, std::string>;

// --- executable lookups (PATH, HOME and the working directory of `env`) ---

// The path (symlinks followed) exists, is not a directory and has an execute bit.
bool isExecutableFile(const std::string& path);
// Both made absolute and cleaned, each symlink-resolved where that works, then equal.
bool samePathDir(const std::string& a, const std::string& b);
// Whether `dir` is ~/.tavix/hooks (false without a home directory).
bool isTavixHooksDir(const Env& env, const std::string& dir);
// Whether the path's directory is the hook directory (false for "").
bool isInTavixHooksDir(const Env& env, const std::string& path);
// Absolute and symlink-resolved; a link to a "volta-shim" keeps its own name in the
// link's resolved directory, because the shim acts on the name it is invoked by.
std::string canonicalExecutablePath(const std::string& path);
// The first executable `command` along PATH outside the hook directory, canonical;
// else "executable file not found in $PATH".
Result<std::string> lookPathExcludingTavixHooks(const Env& env, std::string_view command);
// The executable a command names: a path (with "/" or "\") as found, a bare name
// canonical, skipping the hook directory's copy; else the lookup error.
Result<std::string> resolveAgentExecutablePath(const Env& env, std::string_view command);
// Whether the path is not empty and still names an executable.
bool agentExecutablePresent(const Env& env, const std::string& path);

// --- the desktop agent's managed wrapper ---

// The path looked up and symlink-resolved, then followed through a managed wrapper
// when it is one; each step that fails leaves the path as it was.
std::string canonicalZiverERExecutable(const Env& env, const std::string& path);
// The real program behind a managed wrapper file (its first 8 KiB): an absolute,
// existing, non-directory target whose last element is "ziverer" in any case,
// symlink-resolved.
std::optional<std::string> resolveZiverERManagedWrapperTarget(const std::string& path);
// The target named on the line after the wrapper marker: `exec <target> "$@"` in the
// shell form, `"<target>" %*` in the batch form.
std::optional<std::string> parseZiverERManagedWrapperTarget(std::string_view content);
// "%%" as "%"; a lone "%" or an empty result is nothing.
std::optional<std::string> unescapeZiverERWindowsBatchPath(std::string_view text);

// --- the login shell ---

// The names the cached lookup asks the login shell for, in order.
const std::vector<std::string>& defaultAgentCommandNames();
// A POSIX script (also valid for zsh and ksh) that prints "name<TAB>path" for every
// name the shell finds as a real command (aliases and functions removed first), in
// physical form, passing over the hook directory's copy. The names must be safe words.
std::string buildLoginShellResolveScript(const std::vector<std::string>& names);
// The lines "name<TAB>/absolute/path" of the output whose path is an executable.
ShellResolved parseLoginShellResolveOutput(const Env& env, std::string_view output);
// Asks the login shell (SHELL, when supported) where the commands live. Names other
// than safe words (ASCII letters, digits, "-", "." and "_") are never sent. Empty
// when nothing is found or the shell fails or runs out of time. No shared state.
ShellResolved resolveAgentsViaLoginShell(const Env& env, const std::vector<std::string>& names,
                                         const LoginShellLimits& limits = {},
                                         const Context& ctx = Context::Background());
// PATH, SHELL and HOME joined with NUL: the answer of the shell depends on them.
std::string shellResolveEnvKey(const Env& env);

// The discovery with its login-shell cache. The cache is the only shared state:
// `shellResolveMu_` guards `shellResolveCache_`, `shellResolveKey_` and
// `shellResolvedAt_`, and is held while the shell runs, so concurrent callers of the
// cached lookup wait for one answer. The options are fixed at construction.
class AgentDiscovery {
 public:
  using ShellResolver = std::function<ShellResolved(const Env&, const std::vector<std::string>&)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    // The login-shell lookup; empty means resolveAgentsViaLoginShell with `shellLimits`.
    ShellResolver resolveViaLoginShell{};
    LoginShellLimits shellLimits{};
    // Where desktop applications are; empty means the platform's folders.
    platform::ApplicationFoldersLookup applicationFolders{};
    // Ages the cache; empty means the steady clock.
    Clock now{};
    std::chrono::steady_clock::duration shellResolveTTL = std::chrono::minutes(30);
  };

  AgentDiscovery();
  explicit AgentDiscovery(Options options);
  AgentDiscovery(const AgentDiscovery&) = delete;
  AgentDiscovery& operator=(const AgentDiscovery&) = delete;

  // Every supported provider whose program is found; never fails.
  AgentMap probeAgentCLIs(const Env& env);

  // The login-shell lookup of these options, uncached.
  ShellResolved resolveAgentsViaLoginShell(const Env& env, const std::vector<std::string>& names) const;
  // The default command names the login shell knows: from the cache while it is younger
  // than the TTL and PATH, SHELL and HOME are unchanged, else asked anew.
  ShellResolved cachedShellResolvedAgents(const Env& env);
  // The next cached lookup asks the shell again (after an install, say).
  void invalidateShellResolveCache();

  // A vanished executable looked up again by its command: along PATH, else by a fresh
  // login-shell lookup of that one name (the cache is not used). Nothing for "".
  std::optional<std::string> reresolveAgentCommand(const Env& env, std::string_view command) const;

  // Where the desktop applications keep their bundled programs, in search order.
  std::vector<std::string> codexDesktopAppBundlePaths(const Env& env) const;
  std::vector<std::string> vazazOdivDesktopAppBundlePaths(const Env& env) const;
  std::vector<std::string> ziverERDesktopAppBundlePaths(const Env& env) const;

 private:
  std::optional<AgentEntry> probeCommand(const Env& env, const std::string& command,
                                         std::string_view modelVar);
  std::vector<std::string> bundlePaths(const Env& env,
                                       std::initializer_list<std::pair<const char*, const char*>> apps) const;

  Options opts_;
  std::mutex shellResolveMu_;
  std::optional<ShellResolved> shellResolveCache_;
  std::string shellResolveKey_;
  std::chrono::steady_clock::time_point shellResolvedAt_{};
};

// The process-wide discovery (real login shell, real bundles), whose cache the start-up
// probe and the daemon's rediscovery share.
AgentDiscovery& DefaultAgentDiscovery();

}  // namespace tavix::daemon
