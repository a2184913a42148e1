#include "cmd/auth/auth.h"

#include <ostream>
#include <utility>

#include "base/json.h"
#include "cli/api_client.h"
#include "cli/config_file.h"
#include "cli/errors.h"
#include "cmd/bootstrap.h"
#include "cmd/help.h"
#include "cmd/task_marker.h"
#include "net/url.h"

namespace tavix::cmd {
namespace {

// The current user's name and e-mail from the answer of "/api/me": an object whose
// fields, when present, are strings, and that names someone.
Result<std::pair<std::string, std::string>> currentUser(const Json& me) {
  const Error bad = NewError("decode GET /api/me answer: expected an object with the string "
                             "fields name and email");
  if (!me.is_object()) return Fail(bad);
  std::string fields[2];
  const char* keys[2] = {"name", "email"};
  for (int i = 0; i < 2; ++i) {
    const Json* v = FindKey(me, keys[i]);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return Fail(bad);
    fields[i] = v->get<std::string>();
  }
  if (fields[0].empty() && fields[1].empty()) return Fail(bad);
  return std::make_pair(fields[0], fields[1]);
}

Error runAuthStatus(cmdkit::Command& cmd, const std::vector<std::string>&) {
  auto token = resolveTokenStrict(cmd);
  // A configuration that cannot be loaded is reported as what it is, not as a
  // missing login.
  if (!token && !inAgentExecutionContext(cmd.Inv().env, cmd.Inv().workDir)) return token.error();
  std::string tok = token ? *token : "";  // the agent's missing token counts as no token
  auto server = resolveServerURL(cmd);
  if (!server) return server.error();
  std::ostream& err = cmd.Err();
  if (tok.empty()) {
    // Scripts and agents read this sentence; why there is no token is for --debug.
    err << "Not authenticated. Run 'tavix login' to authenticate.\n";
    if (!token && (cmd.GetBool("debug") || cli::debugEnabled(cmd.Inv().env))) {
      err << "[debug] " << cli::TerminalSafe(token.error().Message()) << "\n";
    }
    // Not signed in is a sign-in failure for a script as well.
    return silentExit(cli::ExitAuth);
  }
  auto client = cli::NewAPIClient(*server, "", tok, cmd.Inv().env);
  auto [ctx, cancel] = cli::APIContext(cmd.Inv().ctx, cmd.Inv().env);
  Json me;
  Error e = client->GetJSON(ctx, "/api/me", &me);
  cancel();
  if (e) {
    // Only a refusal of the token says anything about the token; an unreachable or
    // failing server is the error it is, with its own sentence and exit code.
    const auto* h = As<cli::HTTPError>(e);
    if (!h) return e;
    if (h->StatusCode != 401 && h->StatusCode != 403) {
      return cli::WithUserMessage("Could not check authentication: the server answered GET "
                                  "/api/me with status " + std::to_string(h->StatusCode) + ".",
                                  e);
    }
    err << "Token is invalid or expired: " << net::RedactURLsIn(cli::TerminalSafe(e.Message()))
        << "\nRun 'tavix login' to re-authenticate.\n";
    return silentExit(cli::ExitAuth);
  }
  auto user = currentUser(me);
  if (!user) return user.error();
  err << "Server:  " << net::RedactURL(*server) << "\nUser:    " << cli::TerminalSafe(user->first)
      << " (" << cli::TerminalSafe(user->second) << ")\nToken:   " << tok.substr(0, 12) << "...\n";
  return {};
}

Error runAuthLogout(cmdkit::Command& cmd, const std::vector<std::string>&) {
  const Env& env = cmd.Inv().env;
  std::string profile = resolveProfile(cmd), path = resolveConfigPath(cmd);
  auto cfg = cli::LoadCLIConfigForInstance(env, profile, path);
  // A file that cannot be loaded may still hold the token: say so, never "logged out".
  if (!cfg) return cfg.error();
  if (cfg->Token.empty()) {
    cmd.Err() << "Not authenticated.\n";
    return {};
  }
  // Cleared under the file's lock, so a concurrent writer cannot bring the token back.
  auto saved = cli::UpdateCLIConfigForInstance(
      env, profile, path,
      [](cli::CLIConfig& c) -> Error {
        if (c.Token.empty()) return cli::ErrCLIConfigUnchanged;
        c.Token.clear();
        return {};
      },
      cmd.Inv().ctx);
  if (!saved) return Wrap(saved.error(), "failed to save config");
  cmd.Err() << "Token removed. You are now logged out.\n";
  return {};
}

}  // namespace

std::unique_ptr<cmdkit::Command> newAuthCmd() {
  auto auth = std::make_unique<cmdkit::Command>("auth", "Authenticate tavix with Tavix");
  auth->groupID = "additional";
  auto status = std::make_unique<cmdkit::Command>("status", "Show current authentication status");
  status->run = runAuthStatus;
  auto logout = std::make_unique<cmdkit::Command>("logout", "Remove stored authentication token");
  logout->run = runAuthLogout;
  auth->AddCommand(std::move(status));
  auth->AddCommand(std::move(logout));
  return auth;
}

}  // namespace tavix::cmd
