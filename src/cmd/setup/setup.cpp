#include "cmd/setup/setup.h"

#include <istream>
#include <ostream>

#include "base/strings.h"
#include "cli/config_file.h"
#include "cmd/confirm.h"
#include "cmd/auth/login_flows.h"
#include "cli/errors.h"
#include "cmd/bootstrap.h"
#include "cmd/help.h"
#include "cmd/daemon/shared.h"
#include "cmd/auth/login.h"
#include "daemon/state/daemon_state.h"
#include "daemon/state/server_url.h"
#include "net/http_client.h"
#include "net/url.h"

namespace tavix::cmd {
namespace {

// The managed service is the login flows' default cloud server; the examples are shown to self-hosters.
constexpr const char* kCloudEndpoint = kDefaultCloudServerURL;
constexpr const char* kExampleServerURL = "https://api.example.com";
constexpr const char* kExampleAppURL = "https://app.example.com";

// The managed service's host name, for the help texts.
std::string cloudHost() {
  auto u = net::ParseURL(kCloudEndpoint);
  return u ? u->Hostname() : std::string(kCloudEndpoint);
}

std::string localDefaultURL(std::int64_t port) { return "http://localhost:" + std::to_string(port); }

// Trimmed, as every other reading of these settings is: a blank value is no value.
std::string flagOrEnv(cmdkit::Command& cmd, std::string_view flag, std::string_view env) {
  if (cmd.Changed(flag)) return TrimSpace(cmd.GetString(flag));
  return TrimSpace(cmd.Inv().env.Get(env));
}

// Whether to go on over an existing configuration: --yes says so in advance; without
// it the question is put to someone at a terminal, and without one the setup fails.
Result<bool> confirmOverwrite(cmdkit::Command& cmd, const std::string& profile, const std::string& configPath,
                              const std::string& newServer, const std::string& newApp) {
  auto cfg = cli::LoadCLIConfigForInstance(cmd.Inv().env, profile, configPath);
  if (!cfg || cfg->ServerURL.empty()) return true;
  if (cmd.GetBool("yes")) return true;
  if (Error e = requireTerminalForConfirmation(cmd.Inv().io, "resetting the existing configuration", "--yes")) {
    return Fail(e);
  }
  std::ostream& err = cmd.Err();
  auto shown = [](const std::string& old, const std::string& now) {
    return !now.empty() && now != old ? old + "  ->  " + now : old;
  };
  err << "Current configuration:\n"
      << "  server_url: " << shown(cfg->ServerURL, newServer) << "\n"
      << "  app_url:    " << shown(cfg->AppURL, newApp) << "\n";
  if (!cfg->WorkspaceID.empty()) err << "  workspace:  " << cfg->WorkspaceID << "\n";
  err << "\nThis will reset your configuration. Continue? [y/N] " << std::flush;
  std::string answer;
  if (cmd.Inv().io.in) std::getline(*cmd.Inv().io.in, answer);
  answer = ToLower(TrimSpace(answer));
  if (answer == "y" || answer == "yes") return true;
  err << "Aborted.\n";
  return false;
}

void printConfigLocation(cmdkit::Command& cmd, const std::string& profile, const std::string& configPath) {
  auto path = cli::CLIConfigPathForInstance(cmd.Inv().env, profile, configPath);
  if (!path) return;
  if (!profile.empty()) cmd.Err() << "  profile:    " << profile << "\n";
  cmd.Err() << "  config:     " << *path << "\n";
}

Error dispatchDaemonAfterSetup(cmdkit::Command& cmd, const std::vector<std::string>& args, const Json& health) {
  std::string status = health.is_object() && health.contains("status") && health["status"].is_string()
                           ? health["status"].get<std::string>()
                           : "stopped";
  if (status == "running" || status == "starting") {
    const std::int64_t active = daemon::healthActiveTasks(health);
    if (active < 1) {
      cmd.Err() << "\nRestarting daemon to apply the new configuration...\n";
      return runDaemonRestart(cmd, args);
    }
    std::string restart = "tavix daemon restart";
    if (std::string p = resolveProfile(cmd); !p.empty()) restart += " --profile " + p;
    return Errorf(
        "daemon has {} active {}; setup saved the new configuration but left the running daemon unchanged to "
        "avoid cancelling work. Wait for the active work to finish, then run '{}' to apply the new configuration",
        active, active == 1 ? "task" : "tasks", restart);
  }
  cmd.Err() << "\nStarting daemon...\n";
  return runDaemonBackground(cmd);
}

Error runDaemonAfterSetup(cmdkit::Command& cmd, const std::vector<std::string>& args) {
  const DaemonInstance inst = daemonInstance(cmd);
  return dispatchDaemonAfterSetup(cmd, args, daemon::probeDaemonHealth(inst.port, std::chrono::seconds(2)));
}

// Steps shared by both forms once the configuration is saved.
Error loginAndStartDaemon(cmdkit::Command& cmd, const std::vector<std::string>& args) {
  if (Error e = runLoginBeforeDaemonStart(cmd, args)) return e;
  if (Error e = runDaemonAfterSetup(cmd, args)) return Wrap(e, "start or restart daemon");
  cmd.Err() << "\n✓ Setup complete! Your machine is now connected to Tavix.\n";
  return {};
}

bool probeServer(const Context& ctx, const std::string& baseURL) {
  net::HttpRequest req;
  req.url = TrimRight(baseURL, "/") + "/health";
  req.body_limit = 0;
  auto resp = net::HttpClient(std::chrono::seconds(2)).Do(ctx, req);
  return resp && resp->status == 200;
}

// The server did not answer: nothing was saved, and a script must not read the setup
// as done.
Error unreachable(cmdkit::Command& cmd, const std::string& url, const std::string& rerun) {
  cmd.Err() << "\n⚠ Server at " << url << " is not reachable.\n\n"
            << "  Your existing configuration was left unchanged.\n"
            << "  Verify the URL, then re-run '" << rerun << "' once it's reachable.\n";
  return silentExit(cli::ExitNetwork);
}

Error runSetupCloud(cmdkit::Command& cmd, const std::vector<std::string>& args) {
  const std::string profile = resolveProfile(cmd), configPath = resolveConfigPath(cmd);
  auto confirmed = confirmOverwrite(cmd, profile, configPath, kCloudEndpoint, kCloudEndpoint);
  if (!confirmed) return confirmed.error();
  if (!*confirmed) return {};
  // The new configuration drops the token and the workspace: it is written only once
  // the server has answered, so a setup without network keeps a working one.
  if (!probeServer(cmd.Inv().ctx, kCloudEndpoint)) return unreachable(cmd, kCloudEndpoint, "tavix setup");
  cli::CLIConfig fresh;
  fresh.ServerURL = kCloudEndpoint;
  fresh.AppURL = kCloudEndpoint;
  if (Error e = cli::SaveCLIConfigForInstance(cmd.Inv().env, profile, configPath, fresh)) {
    return Wrap(e, "save config");
  }
  cmd.Err() << "Configured for Tavix Cloud (" << kCloudEndpoint << ").\n"
            << "  server_url: " << kCloudEndpoint << "\n"
            << "  app_url:    " << kCloudEndpoint << "\n";
  printConfigLocation(cmd, profile, configPath);
  cmd.Err() << "\n";
  return loginAndStartDaemon(cmd, args);
}

struct ServerChoice {
  std::string url;
  bool explicitURL = false;
};

std::string normalizedOrAsGiven(const std::string& raw) {
  auto n = daemon::NormalizeServerBaseURL(raw);
  return n ? *n : raw;
}

ServerChoice resolveSelfHostServerURL(cmdkit::Command& cmd, const cli::CLIConfig& existing) {
  if (std::string v = flagOrEnv(cmd, "server-url", "TAVIX_SERVER_URL"); !v.empty()) {
    return {normalizedOrAsGiven(v), true};
  }
  if (!cmd.Changed("port") && !existing.ServerURL.empty()) return {normalizedOrAsGiven(existing.ServerURL), true};
  return {localDefaultURL(cmd.GetInt("port")), false};
}

std::string resolveSelfHostAppURL(cmdkit::Command& cmd, const cli::CLIConfig& existing) {
  if (std::string v = flagOrEnv(cmd, "app-url", "TAVIX_APP_URL"); !v.empty()) return v;
  if (cmd.Changed("frontend-port") || existing.AppURL.empty()) return "";
  return existing.AppURL;
}

bool serverHostIsLocal(const std::string& url) {
  auto u = net::ParseURL(url);
  if (!u) return false;
  std::string host = u->Hostname();
  if (host == "localhost") return true;
  if (host == "::1") return true;
  // An IPv4 literal in 127.0.0.0/8: four decimal octets, the first 127.
  auto parts = Split(host, ".");
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::stoi(p) > 255) return false;
  }
  return parts[0] == "127";
}

std::string promptAppURL(cmdkit::Command& cmd, const std::string& serverURL) {
  cmd.Err() << "No --app-url provided, and --server-url (" << serverURL << ") is remote.\n"
            << "Enter the frontend app URL (e.g. " << kExampleAppURL << "): " << std::flush;
  std::string line;
  if (!cmd.Inv().io.in || !std::getline(*cmd.Inv().io.in, line)) return "";
  return TrimRight(TrimSpace(line), "/");
}

// Saves the new URLs over the stored configuration only when the server answers, so a
// mistyped address never replaces a working setup.
Result<bool> persistSelfHostConfigIfReachable(cmdkit::Command& cmd, const std::string& serverURL,
                                              const std::string& appURL, const std::string& profile,
                                              const std::string& configPath) {
  if (!probeServer(cmd.Inv().ctx, serverURL)) return false;
  const Env& env = cmd.Inv().env;
  auto cfg = cli::LoadCLIConfigForInstance(env, profile, configPath);
  if (!cfg) return Fail(Wrap(Wrap(cfg.error(), "load config"), "save config"));
  if (!TrimSpace(serverURL).empty()) cfg->ServerURL = serverURL;
  if (!TrimSpace(appURL).empty()) cfg->AppURL = appURL;
  if (Error e = cli::SaveCLIConfigForInstance(env, profile, configPath, *cfg)) return Fail(Wrap(e, "save config"));
  return true;
}

Error runSetupSelfHost(cmdkit::Command& cmd, const std::vector<std::string>& args) {
  const std::string profile = resolveProfile(cmd), configPath = resolveConfigPath(cmd);
  auto loaded = cli::LoadCLIConfigForInstance(cmd.Inv().env, profile, configPath);
  const cli::CLIConfig existing = loaded ? *loaded : cli::CLIConfig{};
  ServerChoice server = resolveSelfHostServerURL(cmd, existing);
  std::string appURL = resolveSelfHostAppURL(cmd, existing);
  if (appURL.empty()) {
    if (server.explicitURL && !serverHostIsLocal(server.url)) {
      appURL = promptAppURL(cmd, server.url);
      if (appURL.empty()) {
        return Errorf("--app-url is required when --server-url points at a remote host (e.g. --app-url {})",
                      kExampleAppURL);
      }
    } else {
      appURL = localDefaultURL(cmd.GetInt("frontend-port"));
    }
  }
  auto confirmed = confirmOverwrite(cmd, profile, configPath, server.url, appURL);
  if (!confirmed) return confirmed.error();
  if (!*confirmed) return {};
  auto saved = persistSelfHostConfigIfReachable(cmd, server.url, appURL, profile, configPath);
  if (!saved) return saved.error();
  std::ostream& err = cmd.Err();
  if (!*saved) return unreachable(cmd, server.url, "tavix setup self-host");
  err << "Configured for self-hosted server.\n"
      << "  server_url: " << server.url << "\n"
      << "  app_url:    " << appURL << "\n";
  printConfigLocation(cmd, profile, configPath);
  err << "\n";
  return loginAndStartDaemon(cmd, args);
}

void addCallbackHostFlag(cmdkit::Command& c) {
  c.Flags().String("callback-host", "",
                   "Host/IP the OAuth callback URL points at when the browser can reach this CLI directly. For "
                   "SSH-only machines, use the printed tunnel hint instead.");
}

void addYesFlag(cmdkit::Command& c) {
  c.Flags().Bool("yes", false, "Reset an existing configuration without asking (needed when input is not a terminal)");
}

}  // namespace

std::unique_ptr<cmdkit::Command> newSetupCmd() {
  auto setup = std::make_unique<cmdkit::Command>("setup", "Configure the CLI, authenticate, and start the daemon");
  setup->groupID = "additional";
  setup->longDesc = std::string("Configure the CLI for Tavix Cloud (") + cloudHost() +
                    "), authenticate via the browser, and start the agent daemon.\n\n"
                    "An existing configuration is only overwritten after a confirmation prompt.\n\n"
                    "To connect to a self-hosted Tavix server instead, run 'tavix setup self-host'.\n\n"
                    "Use --profile to create an isolated configuration for a separate environment:\n\n"
                    "  tavix setup self-host --profile staging --server-url " +
                    kExampleServerURL;
  setup->run = runSetupCloud;
  addCallbackHostFlag(*setup);
  addYesFlag(*setup);

  auto cloud = std::make_unique<cmdkit::Command>("cloud", std::string("Configure the CLI for Tavix Cloud (") +
                                                              cloudHost() + ")");
  cloud->longDesc = std::string("Explicitly configure the CLI for Tavix Cloud (") + cloudHost() +
                    ").\n\nThis is equivalent to running 'tavix setup' without a subcommand.";
  cloud->run = runSetupCloud;
  addCallbackHostFlag(*cloud);
  addYesFlag(*cloud);
  setup->AddCommand(std::move(cloud));

  auto self = std::make_unique<cmdkit::Command>("self-host", "Configure the CLI for a self-hosted Tavix server");
  self->longDesc = std::string(
                       "Configure the CLI for a self-hosted Tavix server.\n\n"
                       "By default it connects to http://localhost:8080 (backend) and http://localhost:3000 "
                       "(frontend). Use --server-url and --app-url to connect to another server, for example an "
                       "on-premise deployment.\n\n"
                       "When this command runs on another machine than the browser, --callback-host must name an "
                       "address by which the browser can reach this machine, so that the login can return the "
                       "token.\n\nExamples:\n  tavix setup self-host\n  tavix setup self-host --server-url ") +
                   kExampleServerURL + " --app-url " + kExampleAppURL +
                   "\n  tavix setup self-host --port 9090 --frontend-port 4000";
  self->run = runSetupSelfHost;
  addCallbackHostFlag(*self);
  addYesFlag(*self);
  auto& f = self->Flags();
  // The server this setup connects to is the one every later step (the login) uses.
  f.String("server-url", "", std::string("Backend server URL (e.g. ") + kExampleServerURL + ") (env: TAVIX_SERVER_URL)")
      .standsForGlobal = true;
  f.String("app-url", "", std::string("Frontend app URL (e.g. ") + kExampleAppURL + ") (env: TAVIX_APP_URL)");
  f.Int("port", 8080, "Backend server port (used when --server-url is not set)");
  f.Int("frontend-port", 3000, "Frontend port (used when --app-url is not set)");
  setup->AddCommand(std::move(self));
  return setup;
}

}  // namespace tavix::cmd
