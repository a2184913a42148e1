// `daemon install` and `uninstall`: a LaunchAgent (macOS) or a systemd user unit
// (Linux) that starts the daemon of one instance once at every login.
#include <sys/stat.h>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "cmd/bootstrap.h"
#include "cmd/daemon/shared.h"
#include "daemon/state/daemon_state.h"
#include "platform/systemd.h"

namespace tavix::cmd {
namespace {

// Install turns one instance into a program line and an environment snapshot, probes whether that
// instance's daemon already answers, and passes all of it to the systemd helper or writes it as a
// plist for launchd. The launchd path loads the entry at once only when no daemon of the instance
// is alive. Uninstall keeps no record of what was installed: it derives the label and path again
// from the profile and configuration path, so it must run with the same ones to find the entry.
// Both ask first whether launchctl is supported and otherwise take the systemd route.
const char* const kAutostartEnvKeys[] = {"PATH",       "SHELL",       "HTTP_PROXY", "HTTPS_PROXY",
                                         "ALL_PROXY",  "NO_PROXY",    "http_proxy", "https_proxy",
                                         "all_proxy",  "no_proxy"};

// The instance of the entry: the label and the file name carry the profile and,
// for an explicit configuration file, a digest of its absolute path, so that two
// instances never share (and overwrite) one entry.
std::string instanceLabel(const DaemonInstance& inst) {
  std::string label = launchAgentLabel(inst.profile);
  if (!TrimSpace(inst.configPath).empty()) {
    // If the path cannot be resolved, the text as given is hashed instead, so the label still
    // differs from that of the plain profile. Profile "work" with a configuration file gives
    // "com.tavix.daemon.work.config-" and 12 hex digits.
    auto abs = cli::CLIConfigPathForInstance(inst.env, inst.profile, inst.configPath);
    label += ".config-" + Sha256Hex(abs ? *abs : inst.configPath).substr(0, 12);
  }
  return label;
}

Result<std::string> launchAgentPlistPath(const DaemonInstance& inst) {
  std::string home = TrimSpace(inst.env.Get("HOME"));
  if (home.empty()) return Fail(NewError("$HOME is not defined"));
  return JoinPath(home, "Library", "LaunchAgents", instanceLabel(inst) + ".plist");
}

Result<std::vector<std::string>> autostartProgramArgs(cmdkit::Command& cmd, const DaemonInstance& inst) {
  auto exe = daemonExecutable(cmd);
  if (!exe) return Fail(Wrap(exe.error(), "resolve executable path"));
  // Each flag and value is its own element, so paths with spaces need no quoting here. Empty
  // settings are left out.
  std::vector<std::string> args{*exe, "daemon", "start", "--foreground"};
  if (std::string v = cmd.GetString("server-url"); !v.empty()) args.insert(args.end(), {"--server-url", v});
  if (!inst.configPath.empty()) args.insert(args.end(), {"--config", inst.configPath});
  if (!inst.profile.empty()) args.insert(args.end(), {"--profile", inst.profile});
  return args;
}

// The values are frozen at install time: a later change to PATH or a proxy reaches the entry only
// through another install. Unset and empty variables are both skipped.
std::vector<std::pair<std::string, std::string>> autostartEnvSnapshot(const Env& env) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* key : kAutostartEnvKeys) {
    if (std::string v = env.Get(key); !v.empty()) out.emplace_back(key, v);
  }
  return out;
}

}  // namespace

// Works one character at a time, so an ampersand it has just written is not escaped again: "a&b<c"
// becomes "a&amp;b&lt;c". Quotes stay as they are, which suffices for element text but not for
// attribute values.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string launchAgentLabel(std::string_view profile) {
  std::string label = "com.tavix.daemon";
  if (!profile.empty()) label += "." + std::string(profile);
  return label;
}

std::string renderLaunchAgentPlist(std::string_view label, const std::vector<std::string>& programArgs,
                                   const std::string& errLogPath,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\">\n";
  s += "<dict>\n";
  s += "\t<key>Label</key>\n\t<string>" + xmlEscape(label) + "</string>\n";
  s += "\t<key>EnvironmentVariables</key>\n\t<dict>\n";
  for (const auto& [k, v] : env) {
    s += "\t\t<key>" + xmlEscape(k) + "</key>\n\t\t<string>" + xmlEscape(v) + "</string>\n";
  }
  s += "\t</dict>\n";
  s += "\t<key>ProgramArguments</key>\n\t<array>\n";
  // The shell takes the last "sh" as $0, so programArgs start at $1 and "$@" passes them on
  // unsplit. After the five seconds, exec replaces the shell, leaving the daemon as the process
  // launchd tracks.
  std::vector<std::string> argv{"/bin/sh", "-c", "sleep 5; exec \"$@\"", "sh"};
  argv.insert(argv.end(), programArgs.begin(), programArgs.end());
  for (const std::string& a : argv) s += "\t\t<string>" + xmlEscape(a) + "</string>\n";
  s += "\t</array>\n";
  // This also starts the job when install loads the entry, not just at login. Without a KeepAlive
  // key, launchd does not restart a daemon that exits.
  s += "\t<key>RunAtLoad</key>\n\t<true/>\n";
  s += "\t<key>StandardOutPath</key>\n\t<string>" + xmlEscape(errLogPath) + "</string>\n";
  s += "\t<key>StandardErrorPath</key>\n\t<string>" + xmlEscape(errLogPath) + "</string>\n";
  s += "</dict>\n</plist>\n";
  return s;
}

Error runDaemonAutostartInstall(cmdkit::Command& cmd, const std::vector<std::string>&) {
  const DaemonInstance inst = daemonInstance(cmd);
  const DaemonServices& services = daemonServices(cmd);
  const bool launchd = services.launchctl->Supported();
  if (!launchd && !platform::SystemSystemctlUser(inst.env)->Supported()) {
    return NewError("login autostart is not supported on this system: it needs launchd (macOS) or systemd (Linux)");
  }
  auto args = autostartProgramArgs(cmd, inst);
  if (!args) return args.error();
  auto env = autostartEnvSnapshot(inst.env);
  // Only this instance's daemon counts: one of another instance that shares the port
  // must not keep this entry from being loaded.
  const Json health = daemon::probeDaemonHealth(inst.port, std::chrono::seconds(2));
  const bool alive = daemon::daemonAlive(health) && healthIsOurs(inst, health);
  if (!launchd) return installSystemdAutostart(cmd, inst, instanceLabel(inst), *args, env, alive);
  auto path = launchAgentPlistPath(inst);
  if (!path) return path.error();
  if (Error e = MkdirAll(PathDir(*path), 0755)) return Wrap(e, "create LaunchAgents directory");
  // The entry carries the user's PATH and proxy settings (proxy URLs may hold
  // credentials): readable by its owner only.
  const std::string label = instanceLabel(inst);
  // Installing again replaces the file, which refreshes its arguments and environment.
  if (Error e = WriteFileAtomic(*path, renderLaunchAgentPlist(label, *args, inst.errLogPath, env), 0600)) {
    return Wrap(e, "write LaunchAgent plist");
  }
  std::ostream& out = cmd.Out();
  // Loading now would start a second daemon through RunAtLoad, so only the file is written.
  if (alive) {
    out << "Autostart installed: " << *path << "\nDaemon is already running; autostart takes effect at next login.\n";
    return {};
  }
  const std::string domain = platform::launchdUserDomain();
  auto& lc = *services.launchctl;
  // An empty Error from print means the label is already loaded. It is booted out first because
  // bootstrap refuses a loaded label; a failed bootout is ignored, since bootstrap then reports
  // the problem.
  if (!lc.Run({"print", domain + "/" + label})) (void)lc.Run({"bootout", domain, *path});
  if (Error boot = lc.Run({"bootstrap", domain, *path})) {
    // The older load subcommand is the fallback, and install fails only if both do, with both
    // messages.
    if (Error load = lc.Run({"load", *path})) {
      return Errorf("load LaunchAgent: bootstrap: {}; load: {}", boot.Message(), load.Message());
    }
  }
  out << "Autostart installed and daemon started via launchd: " << *path << "\n";
  return {};
}

Error runDaemonAutostartUninstall(cmdkit::Command& cmd, const std::vector<std::string>&) {
  const DaemonInstance inst = daemonInstance(cmd);
  if (!daemonServices(cmd).launchctl->Supported()) return uninstallSystemdAutostart(cmd, inst, instanceLabel(inst));
  auto path = launchAgentPlistPath(inst);
  if (!path) return path.error();
  struct stat st {};
  // With no plist there is nothing to undo, so a repeated uninstall still succeeds.
  if (::stat(path->c_str(), &st) != 0) {
    cmd.Out() << "No daemon autostart installed.\n";
    return {};
  }
  auto& lc = *daemonServices(cmd).launchctl;
  // Unloading comes before the removal because both subcommands are given the plist's path. The
  // unload result is ignored: an entry installed beside a running daemon may never have been
  // loaded, and its file must still go.
  if (lc.Run({"bootout", platform::launchdUserDomain(), *path})) (void)lc.Run({"unload", *path});
  if (::unlink(path->c_str()) != 0) return Wrap(PathErr("remove", *path, errno), "remove LaunchAgent plist");
  cmd.Out() << "Autostart removed: " << *path << "\n";
  return {};
}

}  // namespace tavix::cmd
