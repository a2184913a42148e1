/*
 * Turns the instance's stored login into a client that can speak to the server: the CLI
 * configuration is loaded, its token is matched against cfg.ServerBaseURL, and only then set on
 * the client. Each failure returns before SetToken, so the client is left as it was.
 */
#include "daemon/state/daemon_auth.h"

#include "cli/config_file.h"
#include "cli/stored_token.h"

namespace tavix::daemon {

Error ResolveAuth(const Env& env, const Config& cfg, Client& client, const Logger& log) {
  auto loaded = cli::LoadCLIConfigForInstance(env, cfg.Profile, cfg.ConfigPath);
  if (!loaded) return Wrap(loaded.error(), "load CLI config");
  // The stored token goes only to the server that issued it, as for every command.
  if (!loaded->Token.empty() && cli::storedTokenFor(*loaded, cfg.ServerBaseURL).empty()) {
    Error err = cli::tokenForAnotherServer(cli::tokenIssuer(*loaded), cfg.ServerBaseURL, cfg.Profile);
    log.Warn(err.Message());
    return err;
  }
  if (!loaded->Token.empty()) {
    client.SetToken(loaded->Token);
    log.Info("authenticated");
    log.Debug("auth token loaded",
              {{"profile", cfg.Profile}, {"token_len", static_cast<std::int64_t>(loaded->Token.size())}});
    return {};
  }
  // For a profile "work" the hint names 'tavix login --profile work', since a plain login would
  // not fill the configuration read here.
  std::string hint = cfg.Profile.empty() ? "'tavix login'" : "'tavix login --profile " + cfg.Profile + "'";
  log.Warn("not authenticated \u2014 run " + hint + " to authenticate, then restart the daemon");
  return Errorf("not authenticated: run {} first", hint);
}

}  // namespace tavix::daemon
