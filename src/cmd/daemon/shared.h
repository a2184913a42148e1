// What the files of the `daemon` command group share: the instance a command acts
// on, the checks that a running daemon and a process are that instance's own, and
// the argument list of a detached daemon.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "cli/config_file.h"
#include "cmd/daemon/daemon.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// One daemon instance: the pair of --profile and --config, and what derives from it.
struct DaemonInstance {
  Env env;
  std::string profile;
  std::string configPath;
  std::int64_t port = 0;
  std::string dir;  // "" when the state directory cannot be resolved
  std::string pidPath, logPath, errLogPath, startupErrorPath;

  // "Daemon", or "Daemon [<profile>]".
  std::string Label() const;
  // The instance's CLI configuration: the file the daemon authenticates from.
  Result<cli::CLIConfig> LoadConfig() const;
  // The control secret the running daemon wrote; "" when there is none.
  std::string Secret() const;
  // "profile <p>, config <c>" or "the default instance", for messages.
  std::string Describe() const;
};

DaemonInstance daemonInstance(cmdkit::Command& cmd);
const DaemonServices& daemonServices(cmdkit::Command& cmd);

// Whether a health answer comes from this instance's daemon: its "daemon_id" is the
// instance's "daemon.id". A daemon of another instance whose port collides with ours
// never counts, nor does an answer without an id.
bool healthIsOurs(const DaemonInstance& inst, const Json& health);

// Why `pid` must not be signalled as this instance's daemon, or nothing when it may:
// daemon.pid holds it, and the process runs this executable as `daemon start
// --foreground` with this instance's --profile and --config.
Error verifyOwnDaemonProcess(const DaemonInstance& inst, pid_t pid);
// The --profile and --config values of a daemon command line (empty when absent).
struct InstanceArgs {
  bool isForegroundDaemon = false;
  std::string profile, configPath;
};
InstanceArgs parseDaemonArgs(const std::vector<std::string>& argv);

// The resolved server URL: `flag` (--server-url) when given, TAVIX_SERVER_URL, the
// instance's "server_url"; "" when none.
std::string resolveDaemonServerURL(const DaemonInstance& inst, const std::optional<std::string>& flag);
// `daemon start --foreground` and the start flags that were set, for a detached daemon.
std::vector<std::string> buildDaemonStartArgs(const daemon::DaemonStartFlags& f);
// The start of a command that has none of the start flags of its own (setup): their
// defaults, and the root's --server-url, --profile and --config as `cmd` sees them.
DaemonStartOptions daemonStartOptionsOf(cmdkit::Command& cmd);
// The executable of a detached daemon: the services' hook, else this program.
Result<std::string> daemonExecutable(cmdkit::Command& cmd);

// "you are not logged in ..." unless the instance's configuration holds a token.
Error requireDaemonAuth(const DaemonInstance& inst);

// After a self-update: starts `binary` with `args` as a detached daemon of the
// instance (output to daemon.err.log, the instance's environment) and writes its pid
// to daemon.pid.
Error handOver(const DaemonInstance& inst, const std::string& binary, const std::vector<std::string>& args,
               const Logger& log);

// Before a restart touches the running daemon: the login must hold and the server
// must accept it (GET /api/me), else "refusing to restart: ...".
Error requireDaemonRestartPreflight(cmdkit::Command& cmd, const DaemonInstance& inst,
                                   const std::optional<std::string>& serverURLFlag);

Error runDaemonStart(cmdkit::Command& cmd, const DaemonStartOptions& opts);
Error runDaemonForeground(cmdkit::Command& cmd, const DaemonStartOptions& opts);
Error runDaemonBackground(cmdkit::Command& cmd, const DaemonStartOptions& opts);
Error runDaemonStop(cmdkit::Command& cmd, const std::vector<std::string>& args);
Error runDaemonRestart(cmdkit::Command& cmd, const DaemonStartOptions& opts);
Error runDaemonStatus(cmdkit::Command& cmd, const DaemonStatusOptions& opts);
Error runDaemonLogs(cmdkit::Command& cmd, const DaemonLogsOptions& opts);
Error runDaemonAutostartInstall(cmdkit::Command& cmd, const std::vector<std::string>& args);
Error runDaemonAutostartUninstall(cmdkit::Command& cmd, const std::vector<std::string>& args);

// `daemon disk-usage` (see disk_usage.cpp) and its formatting helpers.
struct DaemonDiskUsageOptions {
  std::string WorkspacesRoot;  // empty: the profile's root
  bool ByWorkspace = false;
  bool ByTask = false;
  std::int64_t Top = 0;  // 0: all
  std::string Output = "table";
  bool JSON = false;  // shorthand for Output "json"
  bool AllProfiles = false;
};
// A test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newDaemonDiskUsageCmd(cmdkit::RunFunc<DaemonDiskUsageOptions> runF = {});
bool samePath(const std::string& a, const std::string& b);
std::string shellQuoteArg(std::string_view s);
std::string formatBytes(std::int64_t bytes);
std::string formatAge(std::int64_t seconds);

// The text of the LaunchAgent property list (see autostart.cpp).
std::string xmlEscape(std::string_view s);
std::string launchAgentLabel(std::string_view profile);
std::string renderLaunchAgentPlist(std::string_view label, const std::vector<std::string>& programArgs,
                                   const std::string& errLogPath,
                                   const std::vector<std::pair<std::string, std::string>>& env);

// The systemd user unit that starts the daemon at login on Linux (see
// autostart_systemd.cpp).
std::string renderSystemdUserUnit(std::string_view label, const std::vector<std::string>& programArgs,
                                  const std::string& errLogPath,
                                  const std::vector<std::pair<std::string, std::string>>& env);
Error installSystemdAutostart(cmdkit::Command& cmd, const DaemonInstance& inst, const std::string& label,
                              const std::vector<std::string>& programArgs,
                              const std::vector<std::pair<std::string, std::string>>& env, bool alive);
Error uninstallSystemdAutostart(cmdkit::Command& cmd, const DaemonInstance& inst, const std::string& label);

// Merges the runtimes of the former product's daemon identity into the current one
// and retires the former daemon; never fails the caller (see legacy.cpp).
void autoMergeLegacyDaemonIdentity(const Logger* log, const Env& env, std::string_view profile,
                                   std::string_view serverURL, std::string_view workspaceID,
                                   std::string_view token, std::string_view daemonID,
                                   const std::shared_ptr<platform::Launchctl>& launchctl);

}  // namespace tavix::cmd
