#include "cmd/setup/setup.h"

#include <istream>
#include <ostream>

#include "base/strings.h"
#include "cli/config_file.h"
#include "cli/server_url_check.h"
#include "cli/stored_token.h"
#include "cli/api_client.h"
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

constexpr std::int64_t kDefaultPort = 8080;
constexpr std::int64_t kDefaultFrontendPort = 3000;

std::string localDefaultURL(std::int64_t port) { return "http://localhost:" + std::to_string(port); }

// Trimmed, as every other reading of these settings is: a blank value is no value.
std::string givenOrEnv(const std::optional<std::string>& flag, const Env& env, std::string_view variable) {
  if (flag) return TrimSpace(*flag);
  return TrimSpace(env.Get(variable));
}

// Whether to go on over an existing configuration: --yes says so in advance; without
// it the question is put to someone at a terminal, and without one the setup fails.
Result<bool> confirmOverwrite(cmdkit::Command& cmd, const SetupOptions& o, const std::string& profile,
                              const std::string& configPath, const std::string& newServer, const std::string& newApp) {
  auto cfg = cli::LoadCLIConfigForInstance(cmd.Inv().env, profile, configPath);
  if (!cfg || cfg->ServerURL.empty()) return true;
  if (o.Yes) return true;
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

Error dispatchDaemonAfterSetup(cmdkit::Command& cmd, const Json& health) {
  std::string status = health.is_object() && health.contains("status") && health["status"].is_string()
                           ? health["status"].get<std::string>()
                           : "stopped";
  if (status == "running" || status == "starting") {
    const std::int64_t active = daemon::healthActiveTasks(health);
    if (active < 1) {
      cmd.Err() << "\nRestarting daemon to apply the new configuration...\n";
      return runDaemonRestart(cmd, daemonStartOptionsOf(cmd));
    }
    std::string restart = "tavix daemon restart";
    if (std::string p = resolveProfile(cmd); !p.empty()) restart += " --profile " + p;
    return Errorf(
        "daemon has {} active {}; setup saved the new configuration but left the running daemon unchanged to "
        "avoid cancelling work. Wait for the active work to finish, then run '{}' to apply the new configuration",
        active, active == 1 ? "task" : "tasks", restart);
  }
  cmd.Err() << "\nStarting daemon...\n";
  return runDaemonBackground(cmd, daemonStartOptionsOf(cmd));
}

Error runDaemonAfterSetup(cmdkit::Command& cmd) {
  const DaemonInstance inst = daemonInstance(cmd);
  return dispatchDaemonAfterSetup(cmd, daemon::probeDaemonHealth(inst.port, std::chrono::seconds(2)));
}

// Steps shared by both forms once the configuration is saved.
Error loginAndStartDaemon(cmdkit::Command& cmd, const SetupOptions& o) {
  if (Error e = runLoginBeforeDaemonStart(cmd, o.CallbackHost, o.Args)) return e;
  if (Error e = runDaemonAfterSetup(cmd)) return Wrap(e, "start or restart daemon");
  cmd.Err() << "\n✓ Setup complete! Your machine is now connected to Tavix.\n";
  return {};
}

// How long the health probe waits: TAVIX_HTTP_TIMEOUT when set, else 2 s.
constexpr Duration kDefaultProbeLimit = std::chrono::seconds(2);

// What the health probe found wrong, as the sentence after "Server at <url>"; empty
// when the server answered 200.
std::string probeServer(const Context& ctx, const Env& env, const std::string& baseURL) {
  net::HttpRequest req;
  req.url = TrimRight(baseURL, "/") + "/health";
  req.body_limit = 0;
  const Duration limit = cli::httpTimeoutSetting(env).value_or(kDefaultProbeLimit);
  auto resp = net::HttpClient(limit).Do(ctx, req);
  if (resp && resp->status == 200) return "";
  if (resp) {
    return "answered its health check (/health) with status " + std::to_string(resp->status) + ", not 200";
  }
  switch (cli::classifyNetworkError(resp.error())) {
    case cli::KindNetworkRefused:
      return "is not reachable: the connection was refused";
    case cli::KindNetworkTimeout:
      return "did not answer its health check within " + FormatDuration(limit) +
             " (TAVIX_HTTP_TIMEOUT sets how long to wait)";
    case cli::KindNetworkDNS:
      return "is not reachable: its host name could not be resolved";
    default:
      return "is not reachable: " + cli::TerminalSafe(resp.error().Message());
  }
}

// The server did not answer as it should: nothing was saved, and a script must not
// read the setup as done.
Error unreachable(cmdkit::Command& cmd, const std::string& url, const std::string& found, const std::string& rerun) {
  cmd.Err() << "\n⚠ Server at " << url << " " << found << ".\n\n"
            << "  Your existing configuration was left unchanged.\n"
            << "  Verify the URL, then re-run '" << rerun << "' once it's reachable.\n";
  return silentExit(cli::ExitNetwork);
}

Error runSetupCloud(cmdkit::Command& cmd, const SetupOptions& o) {
  const std::string profile = resolveProfile(cmd), configPath = resolveConfigPath(cmd);
  auto confirmed = confirmOverwrite(cmd, o, profile, configPath, kCloudEndpoint, kCloudEndpoint);
  if (!confirmed) return confirmed.error();
  if (!*confirmed) return {};
  // The new configuration drops the token and the workspace: it is written only once
  // the server has answered, so a setup without network keeps a working one.
  if (std::string found = probeServer(cmd.Inv().ctx, cmd.Inv().env, kCloudEndpoint); !found.empty()) {
    return unreachable(cmd, kCloudEndpoint, found, "tavix setup");
  }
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
  return loginAndStartDaemon(cmd, o);
}

std::string normalizedOrAsGiven(const std::string& raw) {
  auto n = daemon::NormalizeServerBaseURL(raw);
  return n ? *n : raw;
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

// Moving to another server resets what belonged to the old one: its token (and the
// server it was issued for), the account and the workspace, and the projects last
// used there. The new server's token comes with the sign-in that follows; until then
// there is none, so an interrupted sign-in never leaves the old token aimed at the
// new server. The same server again keeps them.
void resetForServer(cli::CLIConfig& c, const std::string& serverURL) {
  if (!c.ServerURL.empty() && !cli::sameServer(c.ServerURL, serverURL)) {
    c.Token.clear();
    c.TokenServerURL.clear();
    c.UserID.clear();
    c.WorkspaceID.clear();
    c.LocalRunLastProjects.clear();
  }
  c.ServerURL = serverURL;
}

// Saves the new URLs over the stored configuration only when the server answers, so a
// mistyped address never replaces a working setup.
// What the probe found wrong (nothing saved), or "" once saved.
Result<std::string> persistSelfHostConfigIfReachable(cmdkit::Command& cmd, const std::string& serverURL,
                                                     const std::string& appURL, const std::string& profile,
                                                     const std::string& configPath) {
  if (std::string found = probeServer(cmd.Inv().ctx, cmd.Inv().env, serverURL); !found.empty()) return found;
  const Env& env = cmd.Inv().env;
  auto cfg = cli::LoadCLIConfigForInstance(env, profile, configPath);
  if (!cfg) return Fail(Wrap(Wrap(cfg.error(), "load config"), "save config"));
  auto saved = cli::UpdateCLIConfigForInstance(
      env, profile, configPath,
      [&](cli::CLIConfig& c) -> Error {
        if (!TrimSpace(serverURL).empty()) resetForServer(c, serverURL);
        if (!TrimSpace(appURL).empty()) c.AppURL = appURL;
        return {};
      },
      cmd.Inv().ctx);
  if (!saved) return Fail(Wrap(saved.error(), "save config"));
  return std::string();
}

// The addresses given by flag or environment are http(s) URLs, checked before any
// question or request: a refused one saves nothing.
Error checkGivenAddresses(const SetupSelfHostOptions& o, const Env& env) {
  struct Given {
    cli::AddressKind kind;
    const std::optional<std::string>& flag;
    const char* flagName;
    const char* variable;
  };
  for (const Given& g : {Given{cli::AddressKind::kServer, o.ServerURL, "--server-url", "TAVIX_SERVER_URL"},
                         Given{cli::AddressKind::kApp, o.AppURL, "--app-url", "TAVIX_APP_URL"}}) {
    const char* source = g.flag ? g.flagName : g.variable;
    if (Error e = cli::checkAddressURL(g.kind, source, givenOrEnv(g.flag, env, g.variable))) return e;
  }
  return {};
}

Error runSetupSelfHost(cmdkit::Command& cmd, const SetupSelfHostOptions& o) {
  const std::string profile = resolveProfile(cmd), configPath = resolveConfigPath(cmd);
  if (Error e = checkGivenAddresses(o, cmd.Inv().env)) return e;
  auto loaded = cli::LoadCLIConfigForInstance(cmd.Inv().env, profile, configPath);
  const cli::CLIConfig existing = loaded ? *loaded : cli::CLIConfig{};
  const SelfHostChoice choice = chooseSelfHostURLs(o, cmd.Inv().env, existing);
  const std::string& serverURL = choice.serverURL;
  std::string appURL = choice.appURL;
  if (appURL.empty()) {
    if (choice.explicitServer && !serverHostIsLocal(serverURL)) {
      // The server is checked before anything is asked, and without a terminal nothing
      // is: the address must then come as --app-url.
      if (std::string found = probeServer(cmd.Inv().ctx, cmd.Inv().env, serverURL); !found.empty()) {
        return unreachable(cmd, serverURL, found, "tavix setup self-host");
      }
      if (!cmd.Inv().io.inIsTerminal) {
        return Errorf("--app-url is required when --server-url points at a remote host and standard input is not "
                      "a terminal (e.g. --app-url {})",
                      kExampleAppURL);
      }
      appURL = promptAppURL(cmd, serverURL);
      if (appURL.empty()) {
        return Errorf("--app-url is required when --server-url points at a remote host (e.g. --app-url {})",
                      kExampleAppURL);
      }
      if (Error e = cli::checkAddressURL(cli::AddressKind::kApp, "the app URL", appURL)) return e;
    } else {
      appURL = localDefaultURL(o.FrontendPort.value_or(kDefaultFrontendPort));
    }
  }
  auto confirmed = confirmOverwrite(cmd, o, profile, configPath, serverURL, appURL);
  if (!confirmed) return confirmed.error();
  if (!*confirmed) return {};
  auto saved = persistSelfHostConfigIfReachable(cmd, serverURL, appURL, profile, configPath);
  if (!saved) return saved.error();
  std::ostream& err = cmd.Err();
  if (!saved->empty()) return unreachable(cmd, serverURL, *saved, "tavix setup self-host");
  err << "Configured for self-hosted server.\n"
      << "  server_url: " << serverURL << "\n"
      << "  app_url:    " << appURL << "\n";
  printConfigLocation(cmd, profile, configPath);
  err << "\n";
  return loginAndStartDaemon(cmd, o);
}

// The flags `setup` and each of its verbs declare for themselves.
void addSetupFlags(cmdkit::Command& c, SetupOptions& o) {
  c.Flags().String(&o.CallbackHost, "callback-host", "",
                   "Host/IP the OAuth callback URL points at when the browser can reach this CLI directly. For "
                   "SSH-only machines, use the printed tunnel hint instead.");
  c.Flags().Bool(&o.Yes, "yes", false,
                 "Reset an existing configuration without asking (needed when input is not a terminal)");
}

// A setup verb over its own record, with the words after it kept for the login.
template <class Options>
std::unique_ptr<cmdkit::Command> setupVerb(std::string use, std::string shortDesc, std::shared_ptr<Options> o,
                                           Error (*own)(cmdkit::Command&, const Options&),
                                           cmdkit::RunFunc<Options> runF) {
  auto c = std::make_unique<cmdkit::Command>(std::move(use), std::move(shortDesc));
  c->run = [o, own, runF](cmdkit::Command& cmd, const std::vector<std::string>& args) -> Error {
    o->Args = args;
    return runF ? runF(*o) : own(cmd, *o);
  };
  addSetupFlags(*c, *o);
  return c;
}

std::string cloudSummary() { return std::string("Configure the CLI for Tavix Cloud (") + cloudHost() + ")"; }

}  // namespace

SelfHostChoice chooseSelfHostURLs(const SetupSelfHostOptions& o, const Env& env, const cli::CLIConfig& existing) {
  SelfHostChoice c;
  if (std::string v = givenOrEnv(o.ServerURL, env, "TAVIX_SERVER_URL"); !v.empty()) {
    c.serverURL = normalizedOrAsGiven(v);
    c.explicitServer = true;
  } else if (!o.Port && !existing.ServerURL.empty()) {
    c.serverURL = normalizedOrAsGiven(existing.ServerURL);
    c.explicitServer = true;
  } else {
    c.serverURL = localDefaultURL(o.Port.value_or(kDefaultPort));
  }
  if (std::string v = givenOrEnv(o.AppURL, env, "TAVIX_APP_URL"); !v.empty()) {
    c.appURL = v;
  } else if (!o.FrontendPort) {
    c.appURL = existing.AppURL;
  }
  return c;
}

std::unique_ptr<cmdkit::Command> newSetupCloudCmd(cmdkit::RunFunc<SetupOptions> runF) {
  auto cloud = setupVerb("cloud", cloudSummary(), std::make_shared<SetupOptions>(), runSetupCloud, std::move(runF));
  cloud->longDesc = std::string("Explicitly configure the CLI for Tavix Cloud (") + cloudHost() +
                    ").\n\nThis is equivalent to running 'tavix setup' without a subcommand.";
  return cloud;
}

std::unique_ptr<cmdkit::Command> newSetupSelfHostCmd(cmdkit::RunFunc<SetupSelfHostOptions> runF) {
  auto o = std::make_shared<SetupSelfHostOptions>();
  auto self = setupVerb("self-host", "Configure the CLI for a self-hosted Tavix server", o, runSetupSelfHost,
                        std::move(runF));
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
  auto& f = self->Flags();
  // The server this setup connects to is the one every later step (the login) uses.
  f.String(&o->ServerURL, "server-url", "",
           std::string("Backend server URL (e.g. ") + kExampleServerURL + ") (env: TAVIX_SERVER_URL)")
      .standsForGlobal = true;
  f.String(&o->AppURL, "app-url", "", std::string("Frontend app URL (e.g. ") + kExampleAppURL + ") (env: TAVIX_APP_URL)");
  f.Int(&o->Port, "port", kDefaultPort, "Backend server port (used when --server-url is not set)");
  f.Int(&o->FrontendPort, "frontend-port", kDefaultFrontendPort, "Frontend port (used when --app-url is not set)");
  return self;
}

std::unique_ptr<cmdkit::Command> newSetupCmd() {
  // Bare, the group is the cloud setup, with a record of its own.
  auto setup = setupVerb("setup", "Configure the CLI, authenticate, and start the daemon",
                         std::make_shared<SetupOptions>(), runSetupCloud, cmdkit::RunFunc<SetupOptions>());
  setup->groupID = "additional";
  setup->longDesc = std::string("Configure the CLI for Tavix Cloud (") + cloudHost() +
                    "), authenticate via the browser, and start the agent daemon.\n\n"
                    "An existing configuration is only overwritten after a confirmation prompt.\n\n"
                    "To connect to a self-hosted Tavix server instead, run 'tavix setup self-host'.\n\n"
                    "Use --profile to create an isolated configuration for a separate environment:\n\n"
                    "  tavix setup self-host --profile staging --server-url " +
                    kExampleServerURL;
  setup->AddCommand(newSetupCloudCmd());
  setup->AddCommand(newSetupSelfHostCmd());
  return setup;
}

}  // namespace tavix::cmd
