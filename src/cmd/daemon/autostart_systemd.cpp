// The login autostart on Linux: a systemd user unit named like the LaunchAgent's
// label, enabled for the user's default target. Like the LaunchAgent it runs the
// daemon once per login and never respawns it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/strings.h"
#include "cmd/daemon/shared.h"
#include "platform/systemd.h"

namespace tavix::cmd {
namespace {

// A unit file expands "%" specifiers everywhere and "$" variables in command lines;
// both are doubled so that every text reaches the daemon as it was given.
std::string unitEscape(std::string_view s, bool commandLine) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '%': out += "%%"; break;
      case '$': out += commandLine ? "$$" : "$"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unitQuote(std::string_view s, bool commandLine) { return "\"" + unitEscape(s, commandLine) + "\""; }

// A text outside quotes (the description, an output path): specifiers doubled and no
// line break, which would end the setting.
std::string unitBare(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') {
      out += "%%";
    } else {
      out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
    }
  }
  return out;
}

Result<std::string> systemdUserUnitPath(const DaemonInstance& inst, const std::string& label) {
  std::string base = TrimSpace(inst.env.Get("XDG_CONFIG_HOME"));
  if (base.empty() || base[0] != '/') {
    std::string home = TrimSpace(inst.env.Get("HOME"));
    if (home.empty()) return Fail(NewError("$HOME is not defined"));
    base = JoinPath(home, ".config");
  }
  return JoinPath(base, "systemd", "user", label + ".service");
}

}  // namespace

std::string renderSystemdUserUnit(std::string_view label, const std::vector<std::string>& programArgs,
                                  const std::string& errLogPath,
                                  const std::vector<std::pair<std::string, std::string>>& env) {
  std::string s;
  s += "[Unit]\n";
  s += "Description=Tavix daemon (" + unitBare(label) + ")\n";
  s += "\n[Service]\n";
  s += "Type=simple\n";
  for (const auto& [k, v] : env) s += "Environment=" + unitQuote(k + "=" + v, false) + "\n";
  // Let the login settle before the daemon looks for its agents and the network.
  s += "ExecStartPre=/bin/sleep 5\n";
  s += "ExecStart=";
  for (std::size_t i = 0; i < programArgs.size(); ++i) s += (i ? " " : "") + unitQuote(programArgs[i], true);
  s += "\n";
  s += "Restart=no\n";
  // The daemon drains its tasks on SIGTERM; the agents it runs are its to stop.
  s += "KillMode=mixed\n";
  s += "TimeoutStopSec=45\n";
  s += "StandardOutput=append:" + unitBare(errLogPath) + "\n";
  s += "StandardError=append:" + unitBare(errLogPath) + "\n";
  s += "\n[Install]\n";
  s += "WantedBy=default.target\n";
  return s;
}

Error installSystemdAutostart(cmdkit::Command& cmd, const DaemonInstance& inst, const std::string& label,
                              const std::vector<std::string>& programArgs,
                              const std::vector<std::pair<std::string, std::string>>& env, bool alive) {
  auto path = systemdUserUnitPath(inst, label);
  if (!path) return path.error();
  auto systemctl = platform::SystemSystemctlUser(inst.env);
  // Without a user manager (a container, a session without systemd's login) nothing
  // could load the unit: say so before anything is written.
  if (Error e = systemctl->Run({"show-environment"})) {
    return Errorf("the user's systemd manager is not running ({}); start the daemon with `tavix daemon start` instead",
                  e.Message());
  }
  if (Error e = MkdirAll(PathDir(*path), 0755)) return Wrap(e, "create systemd user unit directory");
  // The unit carries the user's PATH and proxy settings (proxy URLs may hold
  // credentials): readable by its owner only.
  if (Error e = WriteFileAtomic(*path, renderSystemdUserUnit(label, programArgs, inst.errLogPath, env), 0600)) {
    return Wrap(e, "write systemd user unit");
  }
  const std::string unit = label + ".service";
  // A unit that systemd did not take in or enable would start nothing at the next
  // login: it goes again.
  auto withdraw = [&](const Error& e, const char* what, bool reload) {
    (void)::unlink(path->c_str());
    if (reload) (void)systemctl->Run({"daemon-reload"});
    return Wrap(e, what);
  };
  if (Error e = systemctl->Run({"daemon-reload"})) return withdraw(e, "reload systemd user units", false);
  if (Error e = systemctl->Run({"enable", unit})) return withdraw(e, "enable systemd user unit", true);
  std::ostream& out = cmd.Out();
  if (alive) {
    out << "Autostart installed: " << *path << "\nDaemon is already running; autostart takes effect at next login.\n";
    return {};
  }
  if (Error e = systemctl->Run({"start", "--no-block", unit})) return Wrap(e, "start systemd user unit");
  out << "Autostart installed and daemon started via systemd: " << *path << "\n";
  return {};
}

Error uninstallSystemdAutostart(cmdkit::Command& cmd, const DaemonInstance& inst, const std::string& label) {
  auto path = systemdUserUnitPath(inst, label);
  if (!path) return path.error();
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    cmd.Out() << "No daemon autostart installed.\n";
    return {};
  }
  // A daemon that runs now is left running (its tasks with it); only the start at
  // the next login goes. `daemon stop` ends it.
  auto systemctl = platform::SystemSystemctlUser(inst.env);
  if (systemctl->Supported()) (void)systemctl->Run({"disable", label + ".service"});
  if (::unlink(path->c_str()) != 0) return Wrap(PathErr("remove", *path, errno), "remove systemd user unit");
  if (systemctl->Supported()) (void)systemctl->Run({"daemon-reload"});
  cmd.Out() << "Autostart removed: " << *path << "\n";
  return {};
}

}  // namespace tavix::cmd
