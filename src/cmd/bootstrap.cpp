#include "cmd/bootstrap.h"

#include <ostream>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "cli/errors.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/server_url_check.h"
#include "cli/stored_token.h"
#include "cmd/help.h"
#include "cmd/task_marker.h"
#include "daemon/state/server_url.h"

namespace tavix::cmd {
namespace {

const Env& envOf(cmdkit::Command& cmd) { return cmd.Inv().env; }

std::string envTrimmed(cmdkit::Command& cmd, std::string_view name) {
  return TrimSpace(envOf(cmd).Get(name));
}

// The instance's configuration. A file that exists but cannot be loaded is an error
// of its own: reporting it as a missing value would send the user after the wrong fault.
Result<cli::CLIConfig> loadConfig(cmdkit::Command& cmd) {
  return cli::LoadCLIConfigForInstance(envOf(cmd), resolveProfile(cmd), resolveConfigPath(cmd));
}

// "; detected ... marker at <path> - ..." when a marker file (and no variable of the
// daemon) is what put the command into an execution context; "" otherwise.
std::string markerNote(cmdkit::Command& cmd) {
  const Env& env = envOf(cmd);
  auto note = [](const char* what, const std::string& path) {
    return std::string("; detected ") + what + " at " + path +
           " - if you are not running inside an agent task this is likely a leftover, remove it "
           "and retry";
  };
  if (!env.Get("TAVIX_AGENT_ID").empty() || !env.Get("TAVIX_TASK_ID").empty()) return "";
  taskMarkerProbe agent = findTaskMarkerFromCWD(cmd.Inv().workDir, kAgentTaskMarker,
                                                validAgentTaskMarker, userConfigDir(env));
  if (agent.State != taskMarkerAbsent) return note("an agent task marker", agent.Path);
  if (!env.Get("TAVIX_DAEMON_PORT").empty()) return "";
  taskMarkerProbe daemon = findTaskMarkerFromCWD(cmd.Inv().workDir, kDaemonTaskContextMarker,
                                                 validDaemonTaskContextMarker, userConfigDir(env));
  if (daemon.State != taskMarkerAbsent) return note("a daemon task marker", daemon.Path);
  return "";
}

std::string normalizeOrKeep(const std::string& raw) {
  auto normalized = daemon::NormalizeServerBaseURL(raw);
  return normalized ? *normalized : raw;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool inAgentContext(cmdkit::Command& cmd) {
  return inAgentExecutionContext(envOf(cmd), cmd.Inv().workDir);
}

bool inDaemonContext(cmdkit::Command& cmd) {
  return inDaemonManagedExecutionContext(envOf(cmd), cmd.Inv().workDir);
}

}  // namespace

namespace {

std::string globalFlagString(cmdkit::Command& cmd, std::string_view name) {
  cmdkit::Flag* f = cmd.GlobalFlag(name);
  return f ? cmdkit::FlagString(*f) : std::string();
}

}  // namespace

std::string resolveProfile(cmdkit::Command& cmd) { return globalFlagString(cmd, "profile"); }
std::string resolveConfigPath(cmdkit::Command& cmd) { return globalFlagString(cmd, "config"); }

namespace {

// The global flag when given, else the variable, else `fallback`.
std::string globalFlagOrEnv(cmdkit::Command& cmd, std::string_view flagName, std::string_view envVar,
                            std::string_view fallback) {
  if (cmdkit::Flag* f = cmd.GlobalFlag(flagName); f && f->changed) return cmdkit::FlagString(*f);
  std::string v = TrimSpace(cmd.Inv().env.Get(envVar));
  if (!v.empty()) return v;
  return std::string(fallback);
}

}  // namespace

namespace {

// The server URL from the flag, the environment or the configuration; "" when none.
// A value that is no http(s) URL is refused where it came from.
Result<std::string> lookupServerURL(cmdkit::Command& cmd) {
  std::string given, source;
  if (cmdkit::Flag* f = cmd.GlobalFlag("server-url"); f && f->changed) {
    given = TrimSpace(cmdkit::FlagString(*f));
    source = "--server-url";
  } else {
    given = envTrimmed(cmd, "TAVIX_SERVER_URL");
    source = "TAVIX_SERVER_URL";
  }
  if (given.empty()) {
    auto cfg = loadConfig(cmd);
    if (!cfg) return Fail(cfg.error());
    given = cfg->ServerURL;
    source = "server_url";
  }
  if (given.empty()) return std::string();
  if (Error err = cli::checkAddressURL(cli::AddressKind::kServer, source, given)) return Fail(err);
  return normalizeOrKeep(given);
}

// A token stored with no server at all (neither its own nor server_url) counts as
// issued for the first server it is used with: that server is kept beside it, so
// that a later command aimed elsewhere does not send it. Best effort: a file that
// cannot be written leaves the token unbound, as it was.
void bindTokenOnFirstUse(cmdkit::Command& cmd, const std::string& token, const std::string& server) {
  (void)cli::UpdateCLIConfigForInstance(
      envOf(cmd), resolveProfile(cmd), resolveConfigPath(cmd),
      [&](cli::CLIConfig& c) -> Error {
        if (c.Token != token || !cli::tokenIssuer(c).empty()) return cli::ErrCLIConfigUnchanged;
        c.TokenServerURL = server;
        return {};
      },
      cmd.Inv().ctx);
}

}  // namespace

Result<std::string> tryResolveServerURL(cmdkit::Command& cmd) { return lookupServerURL(cmd); }

Result<std::string> resolveServerURL(cmdkit::Command& cmd) {
  auto url = lookupServerURL(cmd);
  if (!url) return url;
  if (url->empty()) {
    // The profile a user named may be a typo: the sentence says which one has no server.
    if (std::string profile = resolveProfile(cmd); !profile.empty()) {
      std::string shown = cli::TerminalSafe(profile);
      cmd.Err() << "No server configured for profile " << Quote(shown) << ". Run 'tavix setup --profile " << shown
                << "' first, or check the profile's name.\n";
    } else if (commandAvailable(cmd, "setup")) {
      cmd.Err() << "No server configured. Run 'tavix setup' first.\n";
    } else {
      cmd.Err() << "No server configured. Set TAVIX_SERVER_URL or run 'tavix config set "
                   "server_url <url>'.\n";
    }
    return Fail(errSilent());
  }
  return url;
}

Result<std::string> resolveAppURL(cmdkit::Command& cmd) {
  for (const char* name : {"TAVIX_APP_URL", "FRONTEND_ORIGIN"}) {
    std::string v = envTrimmed(cmd, name);
    if (v.empty()) continue;
    if (Error err = cli::checkAddressURL(cli::AddressKind::kApp, name, v)) return Fail(err);
    return trimTrailingSlashes(v);
  }
  auto cfg = loadConfig(cmd);
  if (!cfg) return Fail(cfg.error());
  if (!cfg->AppURL.empty()) {
    if (Error err = cli::checkAddressURL(cli::AddressKind::kApp, "app_url", cfg->AppURL)) return Fail(err);
    return trimTrailingSlashes(cfg->AppURL);
  }
  if (commandAvailable(cmd, "setup")) {
    cmd.Err() << "No app URL configured. Run 'tavix setup' first.\n";
  } else {
    cmd.Err() << "No app URL configured. Set TAVIX_APP_URL or run 'tavix config set app_url "
                 "<url>'.\n";
  }
  return Fail(errSilent());
}

Result<std::string> resolveTokenStrict(cmdkit::Command& cmd) {
  std::string token = envTrimmed(cmd, "TAVIX_TOKEN");
  if (!token.empty()) return token;
  if (inAgentContext(cmd)) {
    return Fail(NewError(
        "TAVIX_TOKEN is required in agent execution context; daemon did not inject a task token" +
        markerNote(cmd)));
  }
  if (inDaemonContext(cmd)) return std::string();
  auto cfg = loadConfig(cmd);
  if (!cfg) return Fail(cfg.error());
  if (cfg->Token.empty()) return std::string();
  // The stored token goes only to the server that issued it.
  std::string server = lookupServerURL(cmd).value_or("");
  if (server.empty()) return cfg->Token;
  std::string issuer = cli::tokenIssuer(*cfg);
  if (issuer.empty()) {
    bindTokenOnFirstUse(cmd, cfg->Token, server);
    return cfg->Token;
  }
  if (!cli::sameServer(issuer, server)) {
    return Fail(cli::tokenForAnotherServer(issuer, server, resolveProfile(cmd)));
  }
  return cfg->Token;
}

std::string resolveWorkspaceID(cmdkit::Command& cmd) {
  std::string id = TrimSpace(globalFlagOrEnv(cmd, "workspace-id", "TAVIX_WORKSPACE_ID", ""));
  if (!id.empty()) return id;
  // Inside the daemon's contexts the user's own configuration is never consulted.
  if (inDaemonContext(cmd)) return "";
  auto cfg = loadConfig(cmd);
  return cfg ? cfg->WorkspaceID : "";
}

Result<std::string> requireWorkspaceID(cmdkit::Command& cmd) {
  std::string id = resolveWorkspaceID(cmd);
  if (!id.empty()) return id;
  if (inDaemonContext(cmd)) {
    return Fail(NewError("workspace_id is required: TAVIX_WORKSPACE_ID must be set by the daemon "
                         "in agent execution context (no fallback to user config)" +
                         markerNote(cmd)));
  }
  if (auto cfg = loadConfig(cmd); !cfg) return Fail(cfg.error());
  return Fail(NewError("workspace_id is required: use --workspace-id flag, set TAVIX_WORKSPACE_ID "
                       "env, or run 'tavix config set workspace_id <id>'"));
}

Result<std::shared_ptr<cli::APIClient>> newAPIClient(cmdkit::Command& cmd) {
  auto server = resolveServerURL(cmd);
  if (!server) return Fail(server.error());
  std::string workspace = resolveWorkspaceID(cmd);
  auto token = resolveTokenStrict(cmd);
  if (!token) return Fail(token.error());

  if (inDaemonContext(cmd) && !HasPrefix(*token, kTaskTokenPrefix)) {
    return Fail(NewError(std::string("agent execution context requires TAVIX_TOKEN to be a "
                                     "task-scoped ") +
                         kTaskTokenPrefix + " token" + markerNote(cmd)));
  }

  auto client = cli::NewAPIClient(*server, workspace, *token, envOf(cmd));
  std::string agentID = envOf(cmd).Get("TAVIX_AGENT_ID");
  std::string taskID = envOf(cmd).Get("TAVIX_TASK_ID");
  if (!agentID.empty() || !taskID.empty()) {
    client->AgentID = agentID;
    client->TaskID = taskID;
  }
  return client;
}

Error requireAgentTaskTokenForAuditWrite(cmdkit::Command& cmd) {
  if (!inAgentContext(cmd)) return {};
  auto token = resolveTokenStrict(cmd);
  if (!token) return token.error();
  if (HasPrefix(*token, kTaskTokenPrefix)) return {};
  return Errorf("agent execution context requires TAVIX_TOKEN to be a task token ({}) for issue "
                "comment and attachment writes{}",
                kTaskTokenPrefix, markerNote(cmd));
}

bool commandAvailable(cmdkit::Command& cmd, std::string_view path) {
  cmdkit::Command* c = &cmd.Root();
  for (const std::string& word : Fields(path)) {
    c = c->FindChild(word);
    if (!c) return false;
  }
  return c->IsAvailable();
}

std::string strVal(const Json& object, std::string_view key) {
  return cli::fieldText(object, key, cli::NumberText::FloatDefault);
}

}  // namespace tavix::cmd
