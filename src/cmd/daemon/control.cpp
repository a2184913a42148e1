// `daemon stop`, `restart`, `status` and `logs`: they act on the running daemon of
// one instance through its local endpoint, and only on a daemon that proves to be
// that instance's own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <thread>

#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/api_client.h"
#include "cli/errors.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/stored_token.h"
#include "cmd/daemon/shared.h"
#include "daemon/state/config.h"
#include "daemon/state/daemon_state.h"
#include "daemon/state/server_url.h"
#include "platform/process_info.h"

namespace tavix::cmd {
namespace {

constexpr int kStopProbes = 10;
constexpr auto kStopProbeGap = std::chrono::milliseconds(500);

// The health answer of the instance's own daemon; a daemon of another instance that
// answers on our port reads as stopped, with a note on standard error.
Json probeOwnDaemon(cmdkit::Command& cmd, const DaemonInstance& inst) {
  Json h = daemon::probeDaemonHealth(inst.port, std::chrono::seconds(2));
  if (daemon::daemonAlive(h) && !healthIsOurs(inst, h)) {
    cmd.Err() << "Note: port " << inst.port << " is answered by another daemon instance (daemon id "
              << (daemon::healthDaemonID(h).empty() ? "unknown" : daemon::healthDaemonID(h))
              << "), not the daemon of " << inst.Describe() << "; leaving it alone.\n";
    return Json{{"status", "stopped"}};
  }
  return h;
}

// Waits until the daemon no longer answers as alive and its process `pid` has ended;
// true when it stopped. The health port closes as soon as a stop begins, while the
// process may still be finishing a running task and reporting its outcome.
bool waitStopped(const DaemonInstance& inst, pid_t pid) {
  for (int i = 0; i < kStopProbes; ++i) {
    std::this_thread::sleep_for(kStopProbeGap);
    Json h = daemon::probeDaemonHealth(inst.port, std::chrono::seconds(1));
    if (daemon::daemonAlive(h) && healthIsOurs(inst, h)) continue;
    // Only a process that is provably this instance's daemon counts as still running:
    // a zombie, a reused pid or another program is a daemon that has gone.
    if (Error gone = verifyOwnDaemonProcess(inst, pid)) return true;
  }
  return false;
}

// The pid of this instance's daemon when one runs although its endpoint did not
// answer (a daemon swamped by other connections, or one that is stopping): named by
// daemon.pid and verified as this instance's own process.
std::optional<pid_t> unansweringOwnDaemon(const DaemonInstance& inst) {
  auto held = daemon::readPIDFile(inst.pidPath);
  if (!held || *held == ::getpid() || !platform::ProcessExists(*held)) return std::nullopt;
  if (verifyOwnDaemonProcess(inst, *held)) return std::nullopt;
  return *held;
}

// SIGKILL, only to a process that is provably this instance's daemon.
Error killOwnDaemon(const DaemonInstance& inst, pid_t pid) {
  if (Error why = verifyOwnDaemonProcess(inst, pid)) return why;
  if (::kill(pid, SIGKILL) != 0) return Wrapf(ErrnoErr(errno), "kill daemon (pid {})", pid);
  return {};
}

std::string plainText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    long long whole = 0;
    if (cli::wholeNumber(v, whole)) return std::to_string(whole);
    return FormatFloat(v.get<double>());
  }
  if (v.is_null()) return "<nil>";
  return v.dump();
}

// What a stop does to the work in progress, said rather than done silently.
void reportCancelledTasks(std::ostream& err, std::int64_t active, bool stopped) {
  if (active <= 0) return;
  const std::string tasks = std::to_string(active) + (active == 1 ? " running task" : " running tasks");
  err << (stopped ? "Cancelled " + tasks + ".\n" : "Cancelling " + tasks + ".\n");
}

}  // namespace

Error runDaemonStop(cmdkit::Command& cmd, const std::vector<std::string>&) {
  const DaemonInstance inst = daemonInstance(cmd);
  std::ostream& err = cmd.Err();
  Json h = probeOwnDaemon(cmd, inst);
  if (!daemon::daemonAlive(h)) {
    const std::optional<pid_t> live = unansweringOwnDaemon(inst);
    if (!live) {
      err << inst.Label() << " is not running.\n";
      return {};
    }
    // It runs but does not answer: the verified process is asked to stop by signal,
    // which starts the same graceful stop as the shutdown request.
    err << inst.Label() << " (pid " << *live << ") does not answer on its local endpoint \u2014 stopping it with "
        << "SIGTERM.\n";
    if (::kill(*live, SIGTERM) != 0) return Wrapf(ErrnoErr(errno), "signal daemon (pid {})", *live);
    err << "Stopping daemon (pid " << *live << ")...\n";
    if (waitStopped(inst, *live)) {
      daemon::removePIDFileIfHolds(inst.pidPath, *live);
      err << "Daemon stopped.\n";
      return {};
    }
    err << "Daemon is still stopping. It may be finishing a running task.\n";
    return {};
  }
  std::int64_t pid = daemon::healthPID(h);
  if (pid <= 0) return NewError("could not determine daemon PID from health endpoint");
  const std::int64_t active = daemon::healthActiveTasks(h);
  if (Error e = daemon::requestDaemonShutdown(inst.port, inst.Secret())) {
    err << "Graceful shutdown request failed: " << e.Message() << " \u2014 falling back to forced kill.\n";
    if (Error k = killOwnDaemon(inst, static_cast<pid_t>(pid))) return k;
  }
  err << "Stopping daemon (pid " << pid << ")...\n";
  if (waitStopped(inst, static_cast<pid_t>(pid))) {
    daemon::removePIDFileIfHolds(inst.pidPath, static_cast<pid_t>(pid));
    err << "Daemon stopped.\n";
    reportCancelledTasks(err, active, true);
    return {};
  }
  err << "Daemon is still stopping. It may be finishing a running task.\n";
  reportCancelledTasks(err, active, false);
  return {};
}

Error requireDaemonRestartPreflight(cmdkit::Command& cmd, const DaemonInstance& inst,
                                   const std::optional<std::string>& serverURLFlag) {
  if (Error e = requireDaemonAuth(inst)) return e;
  auto cfg = inst.LoadConfig();
  if (!cfg) return Wrap(cfg.error(), "load CLI config");
  std::string raw = resolveDaemonServerURL(inst, serverURLFlag);
  if (raw.empty()) raw = std::string(daemon::kDefaultServerURL);
  auto base = daemon::NormalizeServerBaseURL(raw);
  if (!base) return Wrapf(base.error(), "refusing to restart: invalid server URL {}", Quote(raw));
  std::string hint = inst.profile.empty() ? std::string("tavix login") : "tavix login --profile " + inst.profile;
  if (cli::storedTokenFor(*cfg, *base).empty()) {
    return Wrap(cli::tokenForAnotherServer(cli::tokenIssuer(*cfg), *base, inst.profile), "refusing to restart");
  }
  auto client = cli::NewAPIClient(*base, "", cfg->Token, inst.env);
  auto [ctx, cancel] = cli::APIContext(cmd.Inv().ctx, inst.env);
  Error e = client->GetJSON(ctx, "/api/me");
  cancel();
  if (!e) return {};
  if (const auto* http = As<cli::HTTPError>(e)) {
    if (http->StatusCode == 401) {
      return Errorf(
          "refusing to restart: the server rejected your login token (it may have expired or been revoked); "
          "the running daemon was left untouched.\nRun '{}' to sign in again, then rerun 'tavix daemon "
          "restart'",
          hint);
    }
    return Errorf("refusing to restart: preflight check against {} failed ({}); the running daemon was left "
                  "untouched",
                  *base, e.Message());
  }
  return Errorf(
      "refusing to restart: cannot reach the Tavix server at {} ({}); the running daemon was left untouched.\n"
      "Make sure the server is running and reachable, then rerun 'tavix daemon restart'",
      *base, e.Message());
}

Error runDaemonRestart(cmdkit::Command& cmd, const DaemonStartOptions& opts) {
  const DaemonInstance inst = daemonInstance(cmd);
  Json h = probeOwnDaemon(cmd, inst);
  if (daemon::daemonAlive(h)) {
    if (Error e = requireDaemonRestartPreflight(cmd, inst, opts.Start.ServerURL)) return e;
    std::int64_t pid = daemon::healthPID(h);
    if (pid > 0) {
      const std::int64_t active = daemon::healthActiveTasks(h);
      cmd.Err() << "Stopping daemon (pid " << pid << ")...\n";
      if (daemon::requestDaemonShutdown(inst.port, inst.Secret())) {
        // The old daemon must go; a process that is not provably ours is left alone,
        // and the start below then reports the daemon as still running.
        (void)killOwnDaemon(inst, static_cast<pid_t>(pid));
      }
      reportCancelledTasks(cmd.Err(), active, waitStopped(inst, static_cast<pid_t>(pid)));
    }
  }
  return runDaemonStart(cmd, opts);
}

void printDaemonStatusReport(std::ostream& out, const std::string& label, const Json& h) {
  std::vector<std::pair<std::string, std::string>> rows;
  auto field = [&](const char* key) -> std::string {
    const Json* v = FindKey(h, key);
    return v ? plainText(*v) : "<nil>";
  };
  rows.emplace_back(label, "running (pid " + field("pid") + ", uptime " + field("uptime") + ")");
  if (const Json* v = FindKey(h, "cli_version"); v && v->is_string() && !v->get<std::string>().empty()) {
    rows.emplace_back("Version", v->get<std::string>());
  }
  if (const Json* v = FindKey(h, "agents"); v && v->is_array() && !v->empty()) {
    std::vector<std::string> names;
    for (const Json& a : *v) names.push_back(plainText(a));
    rows.emplace_back("Agents", JoinStrings(names, ", "));
  }
  if (const Json* v = FindKey(h, "workspaces"); v && v->is_array()) {
    rows.emplace_back("Workspaces", std::to_string(v->size()));
  }
  if (const Json* v = FindKey(h, "active_task_count"); v && v->is_number()) {
    rows.emplace_back("Tasks", std::to_string(daemon::healthActiveTasks(h)) + " running");
  }
  if (const Json* v = FindKey(h, "claims_paused"); v && v->is_string() && !v->get<std::string>().empty()) {
    rows.emplace_back("Claims", "paused: " + v->get<std::string>() + "; claiming resumes once a write there succeeds");
  }
  std::size_t width = 0;
  for (const auto& [k, _] : rows) width = std::max(width, k.size());
  for (const auto& [k, v] : rows) {
    std::string key = k + ":";
    key.resize(std::max(key.size(), width + 1), ' ');
    out << key << "  " << v << "\n";
  }
}

Error runDaemonStatus(cmdkit::Command& cmd, const DaemonStatusOptions& o) {
  const DaemonInstance inst = daemonInstance(cmd);
  Json h = probeOwnDaemon(cmd, inst);
  std::ostream& out = cmd.Out();
  if (!daemon::daemonAlive(h)) {
    // A daemon of this instance that runs but does not answer is not "stopped".
    if (const std::optional<pid_t> live = unansweringOwnDaemon(inst)) {
      if (o.Output == "json") {
        return cli::PrintJSON(out, Json{{"status", "not_responding"}, {"pid", static_cast<std::int64_t>(*live)}});
      }
      out << inst.Label() << ": running but not answering (pid " << *live << ")\n";
      return {};
    }
  }
  if (o.Output == "json") {
    // A daemon that is still starting has no workspaces yet: an empty list, not null.
    if (h.is_object() && h.contains("workspaces") && h["workspaces"].is_null()) h["workspaces"] = Json::array();
    return cli::PrintJSON(out, h);
  }
  const Json* s = FindKey(h, "status");
  std::string status = s && s->is_string() ? s->get<std::string>() : "";
  if (status == "running") {
    printDaemonStatusReport(out, inst.Label(), h);
  } else if (status == "starting") {
    const Json* pid = FindKey(h, "pid");
    out << inst.Label() << ": starting (pid " << (pid ? plainText(*pid) : "<nil>") << ")\n";
  } else {
    out << inst.Label() << ": stopped\n";
  }
  return {};
}

Error runDaemonLogs(cmdkit::Command& cmd, const DaemonLogsOptions& o) {
  const DaemonInstance inst = daemonInstance(cmd);
  if (!PathExists(inst.logPath)) {
    return Errorf("no log file found at {}\nThe daemon may not have been started in background mode", inst.logPath);
  }
  // The daemon writes its log as a plain file and never through a link: anything else
  // at that name (a pipe that never ends, a link to a device) is not read.
  struct stat st {};
  if (::lstat(inst.logPath.c_str(), &st) != 0) return PathErr("lstat", inst.logPath, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("refusing to read {}: not a regular file", inst.logPath);
  std::vector<std::string> args =
      platform::tailArgs(inst.logPath, static_cast<long long>(o.Lines), o.Follow);
  const DaemonServices& s = daemonServices(cmd);
  if (s.tail) return s.tail(args);
  cmdkit::IOStreams& io = cmd.Inv().io;
  cmd.Out().flush();
  cmd.Err().flush();
  return platform::RunTail(args, io.outFd, io.errFd);
}

}  // namespace tavix::cmd
