// `daemon start`: the foreground run, which is the daemon process itself, and the
// background launch, which starts a detached foreground run and waits for it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/malloc_arenas.h"
#include "base/sched_slice.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/thread_name.h"
#include "cli/api_client.h"
#include "cli/errors.h"
#include "cli/stored_token.h"
#include "cmd/bootstrap.h"
#include "cmd/daemon/shared.h"
#include "cmd/help.h"
#include "cmd/signal_watch.h"
#include "cmd/build_stamps.h"
#include "daemon/state/config.h"
#include "daemon/daemon_entry.h"
#include "daemon/state/daemon_log.h"
#include "daemon/state/daemon_state.h"
#include "daemon/state/daemon_state_startup.h"
#include "daemon/state/server_url.h"
#include "daemon/state/shell_path.h"
#include "daemon/state/start_overrides.h"
#include "logger/logger.h"
#include "platform/detached.h"
#include "platform/process_info.h"

namespace tavix::cmd {
namespace {

// Whether `pid` is a live daemon process of this instance other than us: then its
// pid file is not ours to replace or remove.
bool pidFileNamesOtherDaemon(const DaemonInstance& inst) {
  auto held = daemon::readPIDFile(inst.pidPath);
  if (!held || *held == ::getpid() || !platform::ProcessExists(*held)) return false;
  return !verifyOwnDaemonProcess(inst, *held);
}

// How long `daemon start` waits for the server's answer before it says the server
// cannot be reached.
constexpr Duration kServerCheckWait = std::chrono::seconds(5);

// Whether the server answers at all: any HTTP answer counts (a refused sign-in is the
// daemon's own start-up failure to report); a failure to reach it is returned. No
// token goes with the question, as only an answer is wanted.
Error checkServerReachable(const Context& ctx, const DaemonInstance& inst, const std::string& baseURL) {
  auto client = cli::NewAPIClient(baseURL, "", std::string(), inst.env);
  auto [checkCtx, cancel] = WithTimeout(ctx, kServerCheckWait);
  Error e = client->GetJSON(checkCtx, "/api/me");
  const bool timedOut = checkCtx.Err() && !ctx.Done();
  cancel();
  if (!e || As<cli::HTTPError>(e) != nullptr) return {};
  if (timedOut) return Errorf("no answer within {}", FormatDuration(kServerCheckWait));
  return e;
}

}  // namespace

Error handOver(const DaemonInstance& inst, const std::string& binary, const std::vector<std::string>& args,
               const Logger& log) {
  auto fd = daemon::openBoundedErrLog(inst.errLogPath);
  if (!fd) {
    log.Error("failed to open log file for restart", {{"error", fd.error()}});
    return Wrapf(fd.error(), "failed to open daemon log file {} for restart", inst.errLogPath);
  }
  platform::DetachedSpec spec;
  spec.program = binary;
  spec.args = args;
  spec.env = inst.env.List();
  spec.outFd = *fd;
  auto pid = platform::SpawnDetached(spec);
  ::close(*fd);
  if (!pid) {
    log.Error("failed to start new daemon", {{"error", pid.error()}});
    return Wrapf(pid.error(), "failed to start new daemon at {}", binary);
  }
  (void)daemon::writePIDFile(inst.pidPath, *pid);
  log.Info("new daemon started", {{"pid", static_cast<std::int64_t>(*pid)}});
  return {};
}

Error runDaemonStart(cmdkit::Command& cmd, const DaemonStartOptions& opts) {
  if (opts.Foreground) return runDaemonForeground(cmd, opts);
  return runDaemonBackground(cmd, opts);
}

Error runDaemonForeground(cmdkit::Command& cmd, const DaemonStartOptions& opts) {
  // First, so that every thread made from here on has it.
  (void)RequestProcessSlice(kDaemonSlice);
  (void)LimitMallocArenas(kDaemonMallocArenas);
  const DaemonInstance inst = daemonInstance(cmd);
  cmdkit::Invocation& inv = cmd.Inv();
  // The daemon authenticates from the instance's file, so its settings come from the
  // same file.
  auto loaded = inst.LoadConfig();
  const cli::CLIConfig profileConfig = loaded ? *loaded : cli::CLIConfig{};

  std::shared_ptr<daemon::DaemonLogRotator> rotator;
  Logger log;
  if (inv.io.errIsTerminal) {
    log = logger::NewLogger("daemon");
  } else {
    if (!inst.dir.empty()) (void)MkdirAll(inst.dir, 0700);
    if (Error e = daemon::prepareDaemonLogFile(inst.logPath)) return Wrapf(e, "open log file {}", inst.logPath);
    rotator = daemon::newDaemonLogRotator(inst.env, inst.logPath);
    log = logger::NewWriterLoggerDefault("daemon", rotator);
  }
  ScopeExit closeRotator([&rotator] {
    if (rotator) rotator->Close();
  });

  daemon::AugmentProcessPathFromLoginShell(log);

  auto overrides = daemon::buildStartOverrides(inst.env, opts.Start, profileConfig);
  if (!overrides) return overrides.error();

  auto cfg = daemon::LoadConfig(*overrides);
  if (!cfg) {
    const std::string text = cfg.error().Message();
    if (!inst.dir.empty()) {
      (void)MkdirAll(inst.dir, 0700);
      (void)WriteFileAtomic(inst.startupErrorPath, text, 0644);
    }
    if (!Contains(text, "no agent CLI found")) return cfg.error();
    cmd.Err() << "\n\u274c  Cannot start daemon \u2014 no AI agent CLI detected.\n\n" << text << "\n\n";
    return NewError("no agent CLI found");
  }
  cfg->CLIVersion = resolvedStamps().version;
  cfg->LaunchedBy = inst.env.Get("TAVIX_LAUNCHED_BY");

  autoMergeLegacyDaemonIdentity(&log, inst.env, inst.profile, cfg->ServerBaseURL, profileConfig.WorkspaceID,
                                cli::storedTokenFor(profileConfig, cfg->ServerBaseURL), cfg->DaemonID,
                                daemonServices(cmd).launchctl);

  // The process shows as this in ps and top; every other thread has a name of its own.
  SetThreadName("tavix-daemon");
  ShutdownSignalWatch signals(inv.ctx);

  auto resetFlags = daemon::configureDaemonFeatureFlags(log, inst.env);
  if (!resetFlags) return resetFlags.error();
  // Runs after the pid file's removal: the daemon has stopped by then.
  ScopeExit flagsReset(std::move(*resetFlags));

  // A pid file is removed only by the process it names, so a second start of a
  // running instance, which fails at the port, leaves the running daemon's file.
  const pid_t self = ::getpid();
  bool wrotePID = false;
  if (!inst.dir.empty()) {
    (void)MkdirAll(inst.dir, 0700);
    if (pidFileNamesOtherDaemon(inst)) {
      log.Warn("daemon.pid names another running daemon of this instance; leaving it",
               {{"path", inst.pidPath}});
    } else {
      wrotePID = !daemon::writePIDFile(inst.pidPath, self);
    }
  }
  ScopeExit removePID([&inst, self, armed = wrotePID] {
    if (armed) daemon::removePIDFileIfHolds(inst.pidPath, self);
  });

  auto restartBinary = daemon::RunDaemon(signals.Ctx(), *cfg, log);
  if (!restartBinary) {
    if (!Is(restartBinary.error(), ErrCanceled)) return restartBinary.error();
    return {};
  }
  if (restartBinary->empty()) return {};

  log.Info("restarting daemon with updated binary", {{"path", *restartBinary}});
  if (rotator) {
    log = logger::NewWriterLoggerDefault("daemon", std::make_shared<FdLogSink>(2));
    rotator->Close();
  }
  return handOver(inst, *restartBinary, buildDaemonStartArgs(opts.Start), log);
}

Error runDaemonBackground(cmdkit::Command& cmd, const DaemonStartOptions& opts) {
  const DaemonInstance inst = daemonInstance(cmd);
  std::ostream& err = cmd.Err();

  Json health = daemon::probeDaemonHealth(inst.port, std::chrono::seconds(2));
  if (daemon::daemonAlive(health)) {
    if (!healthIsOurs(inst, health)) {
      return Errorf(
          "cannot start the daemon of {}: its health port {} is held by another daemon instance (daemon id "
          "{}, pid {}); stop that daemon first or choose another --profile or --config",
          inst.Describe(), inst.port, daemon::healthDaemonID(health).empty() ? "unknown" : daemon::healthDaemonID(health),
          daemon::healthPID(health));
    }
    return Errorf("{} is already running (pid {}). Use 'daemon restart' to restart it",
                  inst.profile.empty() ? std::string("daemon") : "daemon [" + inst.profile + "]",
                  daemon::healthPID(health));
  }
  // A daemon of this instance that did not answer still runs. One whose port has
  // closed is on its way out, finishing a running task; one whose port still accepts
  // is swamped or stuck. Either way a second one beside it would share its identity,
  // and the first one's last act, deregistering its runtimes, would take the new one's
  // offline.
  auto held = daemon::readPIDFile(inst.pidPath);
  if (held && *held != ::getpid() && !verifyOwnDaemonProcess(inst, *held)) {
    const std::string name = inst.profile.empty() ? std::string("daemon") : "daemon [" + inst.profile + "]";
    if (daemon::daemonPortAccepts(inst.port, std::chrono::seconds(1))) {
      return Errorf("{} is running (pid {}) but does not answer on its local endpoint; stop it with 'daemon stop' "
                    "before starting it again",
                    name, *held);
    }
    return Errorf("{} is still stopping (pid {}); start it again once it has stopped", name, *held);
  }
  if (Error e = requireDaemonAuth(inst)) return e;
  auto exe = daemonExecutable(cmd);
  if (!exe) return Wrap(exe.error(), "resolve executable path");
  std::vector<std::string> args = buildDaemonStartArgs(opts.Start);
  if (inst.dir.empty()) return NewError("create daemon directory: the state directory cannot be resolved");
  if (Error e = MkdirAll(inst.dir, 0700)) return Wrap(e, "create daemon directory");
  // A marker left by an earlier failed start must not be read as this start's.
  (void)::unlink(inst.startupErrorPath.c_str());

  auto fd = daemon::openBoundedErrLog(inst.errLogPath);
  if (!fd) return Wrapf(fd.error(), "open log file {}", inst.errLogPath);
  if (Error e = daemon::prepareDaemonLogFile(inst.logPath)) {
    ::close(*fd);
    return Wrapf(e, "open log file {}", inst.logPath);
  }
  const std::int64_t logOffset = daemon::fileSizeOrZero(inst.logPath);
  const std::int64_t errOffset = daemon::fileSizeOrZero(inst.errLogPath);

  platform::DetachedSpec spec;
  spec.program = *exe;
  spec.args = args;
  spec.env = inst.env.List();
  spec.outFd = *fd;
  auto pid = platform::SpawnDetached(spec);
  ::close(*fd);
  if (!pid) return Wrap(pid.error(), "start daemon");
  platform::ChildWatch watch(*pid);

  if (Error e = daemon::writePIDFile(inst.pidPath, *pid)) err << "Warning: could not write PID file: " << e.Message() << "\n";

  // The wait below can be long (the first heartbeat is spread over its interval and
  // the daemon is ready only once the server answered it): say at once what it is for.
  std::string serverURL = resolveDaemonServerURL(inst, opts.Start.ServerURL);
  if (serverURL.empty()) serverURL = std::string(daemon::kDefaultServerURL);
  if (auto base = daemon::NormalizeServerBaseURL(serverURL)) serverURL = *base;
  const std::string label = inst.profile.empty() ? std::string("daemon") : "daemon [" + inst.profile + "]";
  err << "Starting " << label << " (pid " << *pid << "); waiting for the server at " << serverURL
      << " to answer it...\n";
  err.flush();

  // Meanwhile this command asks the server itself, so that one it cannot reach is
  // named within seconds rather than after the whole wait.
  struct serverCheck {
    std::mutex mu;
    bool done = false;
    Error err;
  };
  auto check = std::make_shared<serverCheck>();
  auto [checkCtx, stopCheck] = WithCancel(cmd.Inv().ctx);
  std::thread checker([check, checkCtx = checkCtx, &inst, serverURL] {
    SetThreadName("server check");
    Error e = checkServerReachable(checkCtx, inst, serverURL);
    std::lock_guard lk(check->mu);
    check->done = true;
    check->err = std::move(e);
  });
  ScopeExit joinChecker([&stopCheck, &checker] {
    stopCheck();
    checker.join();
  });
  auto unreachable = [&]() -> std::optional<Error> {
    std::lock_guard lk(check->mu);
    if (!check->done || !check->err) return std::nullopt;
    err << "\nCannot reach the Tavix server at " << serverURL << ": " << check->err.Message() << "\n"
        << "The " << label << " (pid " << *pid << ") keeps retrying in the background. Logs: " << inst.logPath
        << "\n";
    return silentExit(cli::ExitNetwork);
  };

  constexpr auto kWait = std::chrono::seconds(45);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::string lastStatus;
  bool started = false;
  // The reason the daemon wrote for its failed start, whole: its headline and what it
  // lists (the accepted agent programs, say) rather than the last lines of a log.
  auto reportStartupError = [&]() -> std::optional<Error> {
    auto marker = ReadFile(inst.startupErrorPath);
    if (!marker) return std::nullopt;
    (void)::unlink(inst.startupErrorPath.c_str());
    err << "\n\u274c  Daemon failed to start.\n\n";
    if (std::string text = TrimSpace(*marker); !text.empty()) err << text << "\n\n";
    err << "Logs: " << inst.logPath << "\n";
    // A start that failed is a failure for scripts too; the text says the rest.
    return errSilent();
  };
  while (std::chrono::steady_clock::now() < deadline) {
    auto exited = watch.WaitFor(std::chrono::milliseconds(500));
    if (!exited || *exited) {
      // A daemon that wrote its reason usually exits right after: the reason counts.
      if (auto reported = reportStartupError()) return *reported;
      daemon::ChildExit ce;
      if (exited) ce.status = **exited;
      else ce.waitErr = exited.error();
      return daemon::daemonStartupFailureError(inst.logPath, logOffset, inst.errLogPath, errOffset, ce,
                                               inst.profile, resolveDaemonServerURL(inst, opts.Start.ServerURL));
    }
    if (auto reported = reportStartupError()) return *reported;
    Json h = daemon::probeDaemonHealth(inst.port, std::chrono::seconds(2));
    const Json* s = FindKey(h, "status");
    lastStatus = s && s->is_string() ? s->get<std::string>() : "";
    if (lastStatus == "running" && healthIsOurs(inst, h)) {
      started = true;
      break;
    }
    if (auto failed = unreachable()) return *failed;
  }
  (void)::unlink(inst.startupErrorPath.c_str());
  if (started) {
    const std::string version = resolvedStamps().version;
    if (inst.profile.empty()) {
      err << "Daemon started (pid " << *pid << ", version " << version << ")\n";
    } else {
      err << "Daemon [" << inst.profile << "] started (pid " << *pid << ", version " << version << ")\n";
    }
    err << "Logs: " << inst.logPath << "\n";
    return {};
  }
  bool stillStarting = lastStatus == "starting";
  if (stillStarting) {
    err << "Daemon is still starting after " << FormatDuration(kWait)
        << " (agent detection / workspace sync is taking longer than expected). Check logs:\n  " << inst.logPath
        << "\n";
  } else {
    err << "Daemon may not have started successfully. Check logs:\n  " << inst.logPath << "\n  "
        << inst.errLogPath << " (crash output)\n";
  }
  if (auto tail = daemon::tailLogForUser(inst.logPath, 12); tail && !tail->empty()) err << "\n" << *tail << "\n";
  return stillStarting ? Error() : errSilent();
}

}  // namespace tavix::cmd
