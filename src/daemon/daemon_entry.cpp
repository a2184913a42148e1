// Until the daemon object is merged, the run serves the local control server alone
// (health and shutdown), so that the daemon commands work end to end.
#include "daemon/daemon_entry.h"

#include "base/fs.h"
#include "base/secret.h"
#include "daemon/control_server.h"
#include "daemon/daemon_state.h"

namespace tavix::daemon {

Result<std::string> RunDaemon(const Context& ctx, const Config& cfg, Logger& log) {
  const Env env = Env::FromProcess();
  auto [runCtx, cancel] = WithCancel(ctx);
  auto secret = RandomHex(32);
  if (!secret) return Fail(Wrap(secret.error(), "generate daemon control secret"));

  ControlServerOptions o;
  o.port = cfg.HealthPort;
  o.daemonID = cfg.DaemonID;
  o.deviceName = cfg.DeviceName;
  o.serverURL = cfg.ServerBaseURL;
  o.cliVersion = cfg.CLIVersion;
  o.profile = cfg.Profile;
  o.configPath = cfg.ConfigPath;
  o.env = env;
  o.secret = *secret;
  o.log = log;
  std::vector<std::string> agents;
  for (const auto& [name, entry] : cfg.Agents) agents.push_back(name);
  o.health = [agents] {
    HealthState st;
    st.ready = true;
    st.agents = agents;
    return st;
  };
  o.shutdown = [cancel = cancel] { cancel(); };
  auto server = ControlServer::Listen(std::move(o));
  if (!server) return Fail(server.error());

  // The secret file is written only once the port is ours: a second start of the
  // same instance fails at the bind above and leaves the running daemon's secret.
  const std::string stateDir = daemonDirForInstance(env, cfg.Profile, cfg.ConfigPath);
  if (!stateDir.empty()) {
    if (Error err = MkdirAll(stateDir, 0700)) return Fail(Wrap(err, "create daemon state directory"));
    if (Error err = WriteFileAtomic(JoinPath(stateDir, kControlSecretFile), *secret + "\n", 0600)) {
      return Fail(Wrap(err, "write daemon control secret"));
    }
  }
  log.Info("daemon started", {{"daemon_id", cfg.DaemonID}, {"port", cfg.HealthPort}});
  (*server)->Serve(runCtx, std::chrono::steady_clock::now());
  cancel();
  log.Info("daemon stopped");
  return std::string();
}

}  // namespace tavix::daemon
