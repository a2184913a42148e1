/*
 * Decides whether the stored token may go to a given server and keeps the record of its issuer in
 * step with configuration changes. URLs are reduced to comparable keys; storedTokenFor takes the
 * issuer from tokenIssuer and releases the token only when the keys agree or no issuer is known.
 * Nothing is held between calls: the configurations are passed in.
 */
#include "cli/stored_token.h"

#include <optional>

#include "base/strings.h"
#include "cli/errors.h"
#include "net/url.h"

namespace tavix::cli {
namespace {

// The parts two URLs of one server share; nullopt for text that is no URL with a host.
struct serverKey {
  std::string scheme, host, port, path;
  bool operator==(const serverKey&) const = default;
};

std::optional<serverKey> keyOf(std::string_view raw) {
  auto u = net::ParseURL(TrimSpace(raw));
  if (!u || u->Host.empty()) return std::nullopt;
  serverKey k;
  k.scheme = u->Scheme == "ws" ? "http" : u->Scheme == "wss" ? "https" : u->Scheme;
  k.host = ToLower(u->Hostname());
  k.port = u->Port();
  if (k.port.empty()) k.port = k.scheme == "https" ? "443" : k.scheme == "http" ? "80" : "";
  // The slashes go first, so that "/ws/" is also recognised as "/ws" below.
  k.path = TrimRight(u->Path, "/");
  if (k.path == "/ws") k.path.clear();
  return k;
}

}  // namespace

bool sameServer(std::string_view a, std::string_view b) {
  auto ka = keyOf(a), kb = keyOf(b);
  if (ka && kb) return *ka == *kb;
  // A URL and a text that is no URL never match.
  return !ka && !kb && TrimSpace(a) == TrimSpace(b);
}

std::string tokenIssuer(const CLIConfig& cfg) {
  if (cfg.Token.empty()) return "";
  return !TrimSpace(cfg.TokenServerURL).empty() ? TrimSpace(cfg.TokenServerURL) : TrimSpace(cfg.ServerURL);
}

std::string storedTokenFor(const CLIConfig& cfg, std::string_view serverURL) {
  std::string issuer = tokenIssuer(cfg);
  if (issuer.empty() || sameServer(issuer, serverURL)) return cfg.Token;
  return "";
}

Error tokenForAnotherServer(std::string_view issuer, std::string_view serverURL, std::string_view profile) {
  // Passwords in the URLs are never shown.
  const std::string from = net::RedactURL(issuer), to = net::RedactURL(serverURL);
  std::string login = "tavix login --server-url " + to;
  if (!profile.empty()) login += " --profile " + std::string(profile);
  return WithExitCode(ExitAuth,
                      Errorf("the stored token was issued for {}, not for {}, so it is not sent there: sign in to "
                             "that server with '{}', or set TAVIX_TOKEN",
                             from, to, login));
}

void keepTokenWithServer(const CLIConfig& before, CLIConfig& after) {
  if (after.Token.empty()) {
    after.TokenServerURL.clear();
    return;
  }
  if (after.Token != before.Token) {
    // A TokenServerURL left as it was still describes the old token, so the new one is bound to
    // the saved server.
    if (after.TokenServerURL == before.TokenServerURL) after.TokenServerURL = after.ServerURL;
    return;
  }
  if (after.TokenServerURL.empty() && !before.ServerURL.empty() && after.ServerURL != before.ServerURL) {
    after.TokenServerURL = before.ServerURL;
  }
}

}  // namespace tavix::cli
