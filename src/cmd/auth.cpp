// `tavix auth`: whether the stored or injected token works, and forgetting it.
#include "cmd/auth.h"

#include <ostream>

#include "cli/api_client.h"
#include "cli/config.h"
#include "cmd/bootstrap.h"

namespace tavix::cmd {
namespace {

// Asks the server who the resolved token belongs to and prints the answer to the error stream. A
// missing token and a failed request each print a message and return an empty Error; only a server
// URL that cannot be resolved comes back as an error.
Error runAuthStatus(cmdkit::Command& cmd, const std::vector<std::string>&) {
  auto token = resolveTokenStrict(cmd);
  std::string tok = token ? *token : "";  // a resolution error counts as no token
  auto server = resolveServerURL(cmd);
  if (!server) return server.error();
  std::ostream& err = cmd.Err();
  if (tok.empty()) {
    err << "Not authenticated. Run 'tavix login' to authenticate.\n";
    return {};
  }
  auto client = cli::NewAPIClient(*server, "", tok, cmd.Inv().env);
  auto [ctx, cancel] = cli::APIContext(cmd.Inv().ctx, cmd.Inv().env);
  Json me;
  Error e = client->GetJSON(ctx, "/api/me", &me);
  // The request is over whatever its outcome, so its context is released before either branch
  // returns.
  cancel();
  if (e) {
    err << "Token is invalid or expired: " << e.Message()
        << "\nRun 'tavix login' to re-authenticate.\n";
    return {};
  }
  // A missing or non-string field reads as an empty string. An answer that is not an object takes
  // end() on both sides, so find is not called on it.
  auto text = [&](const char* key) {
    auto it = me.is_object() ? me.find(key) : me.end();
    return it != me.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  err << "Server:  " << *server << "\nUser:    " << text("name") << " (" << text("email")
      << ")\nToken:   " << tok.substr(0, 12) << "...\n";
  return {};
}

// Clears only the token; the profile's other settings stay.
Error runAuthLogout(cmdkit::Command& cmd, const std::vector<std::string>&) {
  const Env& env = cmd.Inv().env;
  std::string profile = resolveProfile(cmd), path = resolveConfigPath(cmd);
  auto cfg = cli::LoadCLIConfigForInstance(env, profile, path);
  if (!cfg || cfg->Token.empty()) {
    cmd.Err() << "Not authenticated.\n";
    return {};
  }
  // Cleared under the file's lock, so a concurrent writer cannot bring the token back.
  auto saved = cli::UpdateCLIConfigForInstance(
      env, profile, path,
      [](cli::CLIConfig& c) -> Error {
        // Checked again because the file may have changed between the load above and this locked
        // update.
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

// The group gets no run function of its own; its two subcommands do the work, and it owns them.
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
