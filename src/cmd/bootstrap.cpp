#include "cmd/bootstrap.h"

#include <ostream>

#include "base/strings.h"
#include "cli/config.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cmd/help.h"
#include "cmd/task_marker.h"
#include "daemon/server_url.h"

namespace tavix::cmd {
namespace {

const Env& envOf(cmdkit::Command& cmd) { return cmd.Inv().env; }

std::string envTrimmed(cmdkit::Command& cmd, std::string_view name) {
  return TrimSpace(envOf(cmd).Get(name));
}

// The instance's configuration; one that cannot be loaded counts as empty here.
cli::CLIConfig loadConfig(cmdkit::Command& cmd) {
  auto cfg = cli::LoadCLIConfigForInstance(envOf(cmd), resolveProfile(cmd), resolveConfigPath(cmd));
  return cfg ? *cfg : cli::CLIConfig{};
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

std::string resolveProfile(cmdkit::Command& cmd) { return cmd.GetString("profile"); }
std::string resolveConfigPath(cmdkit::Command& cmd) { return cmd.GetString("config"); }

std::string tryResolveServerURL(cmdkit::Command& cmd) {
  std::string fromFlag = TrimSpace(cli::FlagOrEnv(cmd, "server-url", "TAVIX_SERVER_URL", ""));
  if (!fromFlag.empty()) return normalizeOrKeep(fromFlag);
  cli::CLIConfig cfg = loadConfig(cmd);
  if (!cfg.ServerURL.empty()) return normalizeOrKeep(cfg.ServerURL);
  return "";
}

Result<std::string> resolveServerURL(cmdkit::Command& cmd) {
  std::string url = tryResolveServerURL(cmd);
  if (url.empty()) {
    cmd.Err() << "No server configured. Run 'tavix setup' first.\n";
    return Fail(errSilent());
  }
  return url;
}

Result<std::string> resolveAppURL(cmdkit::Command& cmd) {
  for (const char* name : {"TAVIX_APP_URL", "FRONTEND_ORIGIN"}) {
    std::string v = envTrimmed(cmd, name);
    if (!v.empty()) return trimTrailingSlashes(v);
  }
  cli::CLIConfig cfg = loadConfig(cmd);
  if (!cfg.AppURL.empty()) return trimTrailingSlashes(cfg.AppURL);
  cmd.Err() << "No app URL configured. Run 'tavix setup' first.\n";
  return Fail(errSilent());
}

Result<std::string> resolveTokenStrict(cmdkit::Command& cmd) {
  std::string token = envTrimmed(cmd, "TAVIX_TOKEN");
  if (!token.empty()) return token;
  if (inAgentContext(cmd)) {
    return Fail(NewError(
        "TAVIX_TOKEN is required in agent execution context; daemon did not inject a task token"));
  }
  if (inDaemonContext(cmd)) return std::string();
  return loadConfig(cmd).Token;
}

std::string resolveWorkspaceID(cmdkit::Command& cmd) {
  std::string id = TrimSpace(cli::FlagOrEnv(cmd, "workspace-id", "TAVIX_WORKSPACE_ID", ""));
  if (!id.empty()) return id;
  // Inside the daemon's contexts the user's own configuration is never consulted.
  if (inDaemonContext(cmd)) return "";
  return loadConfig(cmd).WorkspaceID;
}

Result<std::string> requireWorkspaceID(cmdkit::Command& cmd) {
  std::string id = resolveWorkspaceID(cmd);
  if (!id.empty()) return id;
  if (inDaemonContext(cmd)) {
    return Fail(NewError("workspace_id is required: TAVIX_WORKSPACE_ID must be set by the daemon "
                         "in agent execution context (no fallback to user config)"));
  }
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
    std::string msg = std::string("agent execution context requires TAVIX_TOKEN to be a task-scoped ") +
                      kTaskTokenPrefix + " token";
    if (!inAgentContext(cmd) && envOf(cmd).Get("TAVIX_DAEMON_PORT").empty()) {
      taskMarkerProbe marker = findTaskMarkerFromCWD(cmd.Inv().workDir, kDaemonTaskContextMarker,
                                                     validDaemonTaskContextMarker);
      msg += "; detected a daemon task marker at " + marker.Path +
             " - if you are not running inside an agent task this is likely a leftover, remove it "
             "and retry";
    }
    return Fail(NewError(msg));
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
                "comment and attachment writes",
                kTaskTokenPrefix);
}

Error validateLoginTokenPrefix(std::string_view token) {
  std::string joined;
  for (const char* prefix : kLoginTokenPrefixes) {
    if (HasPrefix(token, prefix)) return {};
    if (!joined.empty()) joined += " or ";
    joined += prefix;
  }
  return Errorf("invalid token format: must start with {}", joined);
}

std::string strVal(const Json& object, std::string_view key) {
  return cli::fieldText(object, key, cli::NumberText::FloatDefault);
}

}  // namespace tavix::cmd
