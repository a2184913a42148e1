// Which proxy, if any, a connection opened outside libcurl goes through, chosen from
// the environment the way the REST client's requests choose theirs: https_proxy or
// HTTPS_PROXY for a TLS target, http_proxy (lower case only) for a plain one, then
// all_proxy or ALL_PROXY; no proxy for loopback hosts or hosts named by no_proxy or
// NO_PROXY. Only plain http proxies (HTTP CONNECT) are supported.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::net {

// A proxy to tunnel through with CONNECT.
struct ProxyEndpoint {
  std::string host;  // without brackets
  std::string port;  // 1080 when the proxy URL names none
  bool has_user = false;
  std::string user;      // decoded
  std::string password;  // decoded
  // The proxy URL for messages, its password masked.
  std::string shown;
};

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// localhost, 127.0.0.0/8 literals and ::1 (with or without brackets).
bool IsLoopbackHost(std::string_view host);

// Whether a no_proxy list ("a.example, .b.example, *") names the host: "*" names
// every host, an entry names itself and every subdomain, with or without a leading
// dot. Names compare without regard to case.
bool NoProxyMatches(std::string_view noProxy, std::string_view host);

// The proxy URL the environment gives for a connection to `host`, or "" for a direct
// connection.
std::string ProxyURLFromEnv(bool tls, std::string_view host, const EnvLookup& lookup);

// "http://[user:pass@]host[:port]" or a bare "host[:port]". Any other scheme fails
// naming it, so a proxy that was asked for is never silently skipped. Errors never
// carry the password.
Result<ProxyEndpoint> ParseProxyURL(std::string_view raw);

}  // namespace tavix::net
