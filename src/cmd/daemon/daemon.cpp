/*
 * Builds the `daemon` command tree and holds what its verbs share: which instance a command means,
 * whether a process or health answer belongs to it, and how start options become an argument list.
 * Flags write into a record shared with the verb's action; for start and restart, the root's flags
 * are added when the action runs. The action then derives a DaemonInstance from environment,
 * profile and config path. buildDaemonStartArgs and parseDaemonArgs have to agree on how flags are
 * spelled, because the check made before a daemon is signalled reads its command line back.
 */
#include "cmd/daemon/daemon.h"

#include "base/fs.h"
#include "base/strings.h"
#include "cli/command_env.h"
#include "cmd/bootstrap.h"
#include "cmd/daemon/shared.h"
#include "daemon/control/control_server.h"
#include "daemon/state/daemon_state.h"
#include "daemon/state/identity.h"
#include "daemon/state/start_overrides.h"
#include "platform/process_info.h"
#include "selfexec/selfexec.h"

namespace tavix::cmd {
namespace {

// Printed after "Flag --app-url has been deprecated, ", hence the lower-case start and no full
// stop.
constexpr const char* kAppURLDeprecation =
    "the daemon does not use --app-url; persist it with `tavix config set app_url` or `tavix setup "
    "self-host --app-url`";

// The durations and the task limit default to zero, which leaves them to the
// environment and then to the daemon's own defaults; the help names those defaults.
void addStartFlags(cmdkit::Command& c, DaemonStartOptions& o) {
  // The flags are bound to addresses inside `o`, so the record must live as long as the command.
  // startVerb sees to that by holding it in a shared_ptr that the action captures.
  auto& f = c.Flags();
  daemon::DaemonStartFlags& s = o.Start;
  f.Bool(&o.Foreground, "foreground", false, "Run in the foreground instead of background");
  f.String(&s.DaemonID, "daemon-id", "", "Unique daemon identifier (env: TAVIX_DAEMON_ID)");
  f.String(&s.DeviceName, "device-name", "", "Human-readable device name (env: TAVIX_DAEMON_DEVICE_NAME)");
  f.String(&s.RuntimeName, "runtime-name", "", "Runtime display name (env: TAVIX_AGENT_RUNTIME_NAME)");
  f.Duration(&s.PollInterval, "poll-interval", Duration::zero(),
             "Task poll interval (env: TAVIX_DAEMON_POLL_INTERVAL; default 30s)");
  f.Duration(&s.HeartbeatInterval, "heartbeat-interval", Duration::zero(),
             "Heartbeat interval (env: TAVIX_DAEMON_HEARTBEAT_INTERVAL; default 15s)");
  // Given zero is a choice of its own (no cap), so the record knows whether it was given.
  f.Duration(&s.AgentTimeout, "agent-timeout", Duration::zero(),
             "Absolute per-task wall-clock cap; 0 = no cap, rely on the watchdogs (env: TAVIX_AGENT_TIMEOUT; default 0, no cap)");
  f.Duration(&s.CodexSemanticInactivityTimeout, "codex-semantic-inactivity-timeout", Duration::zero(),
             "Codex semantic inactivity timeout (env: TAVIX_CODEX_SEMANTIC_INACTIVITY_TIMEOUT; default 10m)");
  f.Duration(&s.CodexHandshakeTimeout, "codex-handshake-timeout", Duration::zero(),
             "Codex app-server startup RPC timeout (env: TAVIX_CODEX_HANDSHAKE_TIMEOUT; default 30s)");
  f.Int(&s.MaxConcurrentTasks, "max-concurrent-tasks", 0,
        "Max tasks running in parallel (env: TAVIX_DAEMON_MAX_CONCURRENT_TASKS; default 20)");
  f.Bool(&s.NoAutoUpdate, "no-auto-update", false, "Disable periodic CLI self-update (env: TAVIX_DAEMON_AUTO_UPDATE=false)");
  f.Duration(&s.AutoUpdateCheckInterval, "auto-update-interval", Duration::zero(),
             "How often to check for a newer release (env: TAVIX_DAEMON_AUTO_UPDATE_INTERVAL; default 6h)");
  // Still declared so that a command line carrying it parses; startVerb prints a notice when it
  // was given.
  f.String(&o.AppURL, "app-url", "",
           "Ignored. Persist with `tavix config set app_url` or `tavix setup self-host --app-url`.")
      .hidden = true;
}

// --server-url, --profile and --config are the root's, shared by every verb, and are
// read from it by name; a command's own --server-url counts only where it stands for
// the root's.
void readRootStartFlags(cmdkit::Command& cmd, daemon::DaemonStartFlags& f) {
  cmdkit::Flag* server = cmd.GlobalFlag("server-url");
  // `changed` tells a flag that was given from one left at its default. Without it the default
  // text would count as the user's choice and hide the absence that resolveDaemonServerURL is told
  // about through nullopt.
  f.ServerURL = server && server->changed ? std::optional(cmdkit::FlagString(*server)) : std::nullopt;
  f.Profile = resolveProfile(cmd);
  f.ConfigPath = resolveConfigPath(cmd);
}

using StartRun = Error (*)(cmdkit::Command&, const DaemonStartOptions&);

// The framework has no deprecated flags; the notice is the one users know from it.
std::unique_ptr<cmdkit::Command> startVerb(const char* use, const char* shortDesc, StartRun own,
                                           cmdkit::RunFunc<DaemonStartOptions> runF) {
  auto o = std::make_shared<DaemonStartOptions>();
  auto c = std::make_unique<cmdkit::Command>(use, shortDesc);
  // The root's flags can be read only here, once parsing is done, and not when the command is
  // built. A given runF replaces the real action and receives just the filled options.
  c->run = [o, own, runF](cmdkit::Command& cmd, const std::vector<std::string>&) -> Error {
    if (o->AppURL) cmd.Err() << "Flag --app-url has been deprecated, " << kAppURLDeprecation << "\n";
    readRootStartFlags(cmd, o->Start);
    return runF ? runF(*o) : own(cmd, *o);
  };
  addStartFlags(*c, *o);
  return c;
}

std::unique_ptr<cmdkit::Command> sub(const char* use, const char* shortDesc, cmdkit::Action run) {
  auto c = std::make_unique<cmdkit::Command>(use, shortDesc);
  c->run = std::move(run);
  return c;
}

// Linux appends " (deleted)" to the executable link of a process whose file was unlinked, as
// happens when the binary is replaced under a running daemon. "/usr/bin/tavix (deleted)" becomes
// "/usr/bin/tavix", so the old daemon still matches the path in verifyOwnDaemonProcess.
std::string stripDeleted(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (HasSuffix(path, kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace

std::string DaemonInstance::Label() const { return profile.empty() ? "Daemon" : "Daemon [" + profile + "]"; }

// Loads on each call and keeps nothing, so a caller that needs one consistent view should hold on
// to the result.
Result<cli::CLIConfig> DaemonInstance::LoadConfig() const {
  return cli::LoadCLIConfigForInstance(env, profile, configPath);
}

std::string DaemonInstance::Secret() const {
  // With no directory there is no place to look for the secret, and the caller gets an empty
  // string.
  return dir.empty() ? std::string() : daemon::ReadControlSecret(dir);
}

// Worded to complete phrases such as "the daemon of ...". Profile "work" with config "/a/b.json"
// gives "profile work, config /a/b.json"; a config path of blanks alone counts as none.
std::string DaemonInstance::Describe() const {
  if (profile.empty() && TrimSpace(configPath).empty()) return "the default instance";
  std::vector<std::string> parts;
  if (!profile.empty()) parts.push_back("profile " + profile);
  if (!TrimSpace(configPath).empty()) parts.push_back("config " + configPath);
  return JoinStrings(parts, ", ");
}

DaemonInstance daemonInstance(cmdkit::Command& cmd) {
  DaemonInstance inst;
  inst.env = cmd.Inv().env;
  inst.profile = resolveProfile(cmd);
  inst.configPath = resolveConfigPath(cmd);
  // The port lookup is given profile and config path but not the environment, while the paths
  // below get all three. An answer on the port is therefore no proof of the instance; healthIsOurs
  // compares daemon ids for that.
  inst.port = daemon::healthPortForInstance(inst.profile, inst.configPath);
  inst.dir = daemon::daemonDirForInstance(inst.env, inst.profile, inst.configPath);
  inst.pidPath = daemon::daemonPIDPathForInstance(inst.env, inst.profile, inst.configPath);
  inst.logPath = daemon::daemonLogPathForInstance(inst.env, inst.profile, inst.configPath);
  inst.errLogPath = daemon::daemonStderrLogPathForInstance(inst.env, inst.profile, inst.configPath);
  inst.startupErrorPath = daemon::daemonStartupErrorPathForInstance(inst.env, inst.profile, inst.configPath);
  return inst;
}

// An invocation of type DaemonInvocation brings its own services; any other gets the default set.
// That set is static because a reference to it is returned. Callers test a hook before use and
// fall back to the real function when it is unset.
const DaemonServices& daemonServices(cmdkit::Command& cmd) {
  static const DaemonServices system;
  if (auto* d = dynamic_cast<DaemonInvocation*>(&cmd.Inv())) return d->daemon;
  return system;
}

// Doubt counts as "not ours": an answer without an id, or an id of our own that cannot be read,
// gives false. probeOwnDaemon then reports the instance as stopped rather than act on a stranger.
bool healthIsOurs(const DaemonInstance& inst, const Json& health) {
  std::string answered = daemon::healthDaemonID(health);
  if (answered.empty()) return false;
  auto ours = daemon::ReadDaemonID(inst.env, inst.profile, inst.configPath);
  return ours && *ours == answered;
}

// Reads a process's command line in two passes, skipping argv[0]. Profile and config are taken out
// first so that their values cannot pass for verbs: "tavix --profile start daemon start
// --foreground" gives profile "start" and the words daemon, start, --foreground, so
// isForegroundDaemon is true. When a flag is repeated, the last value wins.
InstanceArgs parseDaemonArgs(const std::vector<std::string>& argv) {
  InstanceArgs out;
  std::vector<std::string> words;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Accepts "--name value", stepping the loop's `i` over the value, and "--name=value". For
    // "--profile=work" the flag is 9 characters long, so the value starts at 10. A flag in last
    // place without a value falls through to the words.
    auto value = [&](std::string_view name, std::string& into) {
      std::string flag = "--" + std::string(name);
      if (a == flag && i + 1 < argv.size()) {
        into = argv[++i];
        return true;
      }
      if (HasPrefix(a, flag + "=")) {
        into = a.substr(flag.size() + 1);
        return true;
      }
      return false;
    };
    if (value("profile", out.profile) || value("config", out.configPath)) continue;
    words.push_back(a);
  }
  bool daemon = false, start = false, foreground = false;
  for (const std::string& w : words) {
    if (w == "daemon" && !daemon) daemon = true;
    else if (w == "start" && daemon) start = true;
    else if (w == "--foreground" || w == "--foreground=true") foreground = true;
  }
  out.isForegroundDaemon = daemon && start && foreground;
  return out;
}

// An empty Error means the process is proven to be this instance's daemon; any failed or
// impossible check returns the reason instead. The pid file has to name the process still, which
// is why runDaemonStop removes it only after waitStopped has succeeded.
Error verifyOwnDaemonProcess(const DaemonInstance& inst, pid_t pid) {
  auto held = daemon::readPIDFile(inst.pidPath);
  if (!held || *held != pid) {
    return Errorf("pid {} is not the one recorded in {}; refusing to kill it", pid, inst.pidPath);
  }
  auto self = selfexec::Resolve();
  auto exe = platform::ProcessExecutable(pid);
  if (!self || !exe) {
    return Errorf("cannot verify that pid {} is this instance's daemon ({}); refusing to kill it", pid,
                  !exe ? exe.error().Message() : self.error().Message());
  }
  // Both sides are stripped, since the file behind this command may have been replaced as well as
  // the daemon's.
  if (stripDeleted(*exe) != stripDeleted(*self)) {
    return Errorf("pid {} runs {}, not this tavix executable; refusing to kill it", pid, *exe);
  }
  auto argv = platform::ProcessArgs(pid);
  if (!argv) return Errorf("cannot verify the command line of pid {}; refusing to kill it", pid);
  InstanceArgs a = parseDaemonArgs(*argv);
  // Compared as exact text. A flag missing from the command line leaves an empty string, which
  // matches an instance that has no profile or config path.
  if (!a.isForegroundDaemon || a.profile != inst.profile || a.configPath != inst.configPath) {
    return Errorf("pid {} is not the daemon of {}; refusing to kill it", pid, inst.Describe());
  }
  return {};
}

std::string resolveDaemonServerURL(const DaemonInstance& inst, const std::optional<std::string>& flag) {
  // A config that fails to load counts as an empty one here, leaving the flag and environment to
  // decide. A caller that must report the failure loads the config itself, as the restart
  // preflight does.
  auto cfg = inst.LoadConfig();
  return daemon::resolveDaemonServerURL(inst.env, flag, cfg ? *cfg : cli::CLIConfig{});
}

// Leaves out the program name, and passes on only settings that carry a value: a poll interval of
// zero adds nothing, so the new process resolves it from its environment or default.
// "--foreground" is fixed, because start otherwise goes to the background and parseDaemonArgs
// would not recognise the process.
std::vector<std::string> buildDaemonStartArgs(const daemon::DaemonStartFlags& f) {
  std::vector<std::string> args{"daemon", "start", "--foreground"};
  auto nonEmpty = [&](const char* name, const std::string& v) {
    if (!v.empty()) args.insert(args.end(), {"--" + std::string(name), v});
  };
  auto positive = [&](const char* name, Duration d) {
    if (d > Duration::zero()) args.insert(args.end(), {"--" + std::string(name), FormatDuration(d)});
  };
  nonEmpty("daemon-id", f.DaemonID);
  nonEmpty("device-name", f.DeviceName);
  nonEmpty("runtime-name", f.RuntimeName);
  positive("poll-interval", f.PollInterval);
  positive("heartbeat-interval", f.HeartbeatInterval);
  // Tested for presence, not for being positive: a given 0 means no cap and has to reach the
  // daemon, where leaving it out would let TAVIX_AGENT_TIMEOUT decide.
  if (f.AgentTimeout) args.insert(args.end(), {"--agent-timeout", FormatDuration(*f.AgentTimeout)});
  positive("codex-semantic-inactivity-timeout", f.CodexSemanticInactivityTimeout);
  positive("codex-handshake-timeout", f.CodexHandshakeTimeout);
  if (f.MaxConcurrentTasks > 0) args.insert(args.end(), {"--max-concurrent-tasks", std::to_string(f.MaxConcurrentTasks)});
  if (f.NoAutoUpdate) args.push_back("--no-auto-update");
  positive("auto-update-interval", f.AutoUpdateCheckInterval);
  nonEmpty("server-url", f.ServerURL.value_or(""));
  // These two identify the instance. Without them verifyOwnDaemonProcess would refuse the daemon
  // of any named profile or config.
  nonEmpty("config", f.ConfigPath);
  nonEmpty("profile", f.Profile);
  return args;
}

// For a command that does not bind the start flags: only the root's values are filled in, the rest
// stay at their defaults.
DaemonStartOptions daemonStartOptionsOf(cmdkit::Command& cmd) {
  DaemonStartOptions o;
  readRootStartFlags(cmd, o.Start);
  return o;
}

Result<std::string> daemonExecutable(cmdkit::Command& cmd) {
  const DaemonServices& s = daemonServices(cmd);
  // The hook applies to this lookup only; verifyOwnDaemonProcess asks selfexec::Resolve directly.
  if (s.executable) return s.executable();
  return selfexec::Resolve();
}

// Checks only that a token is stored, without asking the server. Whether the server accepts it is
// tested in requireDaemonRestartPreflight.
Error requireDaemonAuth(const DaemonInstance& inst) {
  auto cfg = inst.LoadConfig();
  if (!cfg) return Wrap(cfg.error(), "load CLI config");
  if (!cfg->Token.empty()) return {};
  return Errorf("you are not logged in. Run '{}' first, then start the daemon",
                inst.profile.empty() ? std::string("tavix login") : "tavix login --profile " + inst.profile);
}

std::unique_ptr<cmdkit::Command> newDaemonStatusCmd(cmdkit::RunFunc<DaemonStatusOptions> runF) {
  auto o = std::make_shared<DaemonStatusOptions>();
  auto status = sub("status", "Show daemon status", [o, runF](cmdkit::Command& c, const std::vector<std::string>&) {
    return runF ? runF(*o) : runDaemonStatus(c, *o);
  });
  status->Flags().OutputForm(&o->Output, "table", "Output format: table or json");
  return status;
}

std::unique_ptr<cmdkit::Command> newDaemonLogsCmd(cmdkit::RunFunc<DaemonLogsOptions> runF) {
  auto o = std::make_shared<DaemonLogsOptions>();
  auto logs = sub("logs", "Show daemon logs", [o, runF](cmdkit::Command& c, const std::vector<std::string>&) {
    return runF ? runF(*o) : runDaemonLogs(c, *o);
  });
  logs->Flags().Bool(&o->Follow, "follow", false, "Follow log output", "f");
  logs->Flags().Int(&o->Lines, "lines", 50, "Number of lines to show", "n");
  return logs;
}

std::unique_ptr<cmdkit::Command> newDaemonStartCmd(cmdkit::RunFunc<DaemonStartOptions> runF) {
  auto start = startVerb("start", "Start the local agent runtime daemon", runDaemonStart, std::move(runF));
  start->longDesc =
      "Start the daemon process that polls for tasks and executes them using local agent CLIs (Claude, "
      "Codex).\nRuns in the background by default. Use --foreground to run in the current terminal.";
  return start;
}

std::unique_ptr<cmdkit::Command> newDaemonRestartCmd(cmdkit::RunFunc<DaemonStartOptions> runF) {
  // Takes the same flags as start because runDaemonRestart ends by handing these options to
  // runDaemonStart. With no daemon of this instance answering, it goes straight to that start.
  return startVerb("restart", "Restart the running daemon (stop + start)", runDaemonRestart, std::move(runF));
}

std::unique_ptr<cmdkit::Command> newDaemonCmd() {
  auto group = std::make_unique<cmdkit::Command>("daemon", "Control the local agent runtime daemon");
  group->groupID = "runtime";
  // The lambda captures nothing and works on the group passed to it, so it does not depend on the
  // local pointer, which has been returned by the time a later build runs.
  group->BuildLater([](cmdkit::Command& group) {
    group.AddCommand(newDaemonStartCmd());
    group.AddCommand(sub("stop", "Stop the running daemon", runDaemonStop));
    group.AddCommand(newDaemonRestartCmd());
    group.AddCommand(newDaemonStatusCmd());

    group.AddCommand(newDaemonLogsCmd());

    auto install = sub("install", "Install login autostart for the daemon (launchd / systemd user unit)",
                       runDaemonAutostartInstall);
    install->longDesc =
        "Install login autostart for the tavix daemon: a LaunchAgent on macOS, a systemd user unit on "
        "Linux.\nThe daemon starts at login. There is no respawn: after 'tavix daemon stop' or a crash it "
        "stays down\nuntil the next login or a manual 'tavix daemon start'.\nIf the daemon is already "
        "running it is left alone; autostart takes effect at next login.";
    group.AddCommand(std::move(install));
    group.AddCommand(sub("uninstall", "Remove the daemon's login autostart entry", runDaemonAutostartUninstall));
    group.AddCommand(newDaemonDiskUsageCmd());
  });
  return group;
}

}  // namespace tavix::cmd
