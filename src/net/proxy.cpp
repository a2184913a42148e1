/*
 * Turns proxy settings from a caller-supplied variable lookup into an endpoint in two steps:
 * ProxyURLFromEnv picks the URL text for a target, then ParseProxyURL splits and checks it. An
 * empty result of the first step means a direct connection and must not go on to the second, which
 * would fail with a missing host.
 */
#include "net/proxy.h"

#include "base/quote.h"
#include "base/strings.h"
#include "net/http_headers.h"
#include "net/url.h"

namespace tavix::net {

namespace {

// A set variable with an empty value counts as unset, as it does for libcurl.
std::string FirstSet(const EnvLookup& lookup, std::initializer_list<std::string_view> names) {
  // The order of the names is their priority.
  for (std::string_view name : names) {
    if (auto v = lookup(name); v && !v->empty()) return *v;
  }
  return {};
}

// The result is a view into the argument, so the caller's string must outlive it.
std::string_view Unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  host = Unbracket(host);
  if (EqualFoldASCII(host, "localhost") || host == "::1") return true;
  // An IPv4 literal in 127.0.0.0/8, not a name that merely starts with "127.".
  return HasPrefix(host, "127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool NoProxyMatches(std::string_view noProxy, std::string_view host) {
  host = Unbracket(host);
  if (host.empty()) return false;
  std::size_t start = 0;
  // The last entry sets start to size + 1, which ends the loop; an empty list yields one empty
  // entry, which is skipped.
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = TrimSpace(noProxy.substr(start, comma - start));
    start = comma + 1;
    if (entry == "*") return true;
    std::string_view name = Unbracket(entry);
    if (HasPrefix(name, ".")) name.remove_prefix(1);
    if (name.empty()) continue;
    if (EqualFoldASCII(host, name)) return true;
    // The dot check keeps matches on label borders: for "example.com", "api.example.com" has '.'
    // at 15 - 11 - 1 = 3 and matches, while "badexample.com" has 'd' at 2 and does not.
    if (host.size() > name.size() && host[host.size() - name.size() - 1] == '.' &&
        EqualFoldASCII(host.substr(host.size() - name.size()), name)) {
      return true;
    }
  }
  return false;
}

std::string ProxyURLFromEnv(bool tls, std::string_view host, const EnvLookup& lookup) {
  if (IsLoopbackHost(host)) return {};
  std::string proxy = tls ? FirstSet(lookup, {"https_proxy", "HTTPS_PROXY"}) : FirstSet(lookup, {"http_proxy"});
  if (proxy.empty()) proxy = FirstSet(lookup, {"all_proxy", "ALL_PROXY"});
  if (proxy.empty()) return {};
  if (NoProxyMatches(FirstSet(lookup, {"no_proxy", "NO_PROXY"}), host)) return {};
  return proxy;
}

Result<ProxyEndpoint> ParseProxyURL(std::string_view raw) {
  std::string text = TrimSpace(raw);
  // A bare "host:port" is an http proxy.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = ParseURL(text);
  // The parser's message quotes the text, password and all.
  if (!u) return Fail(Errorf("proxy {}: not a valid proxy URL", Quote(RedactURL(text))));
  ProxyEndpoint p;
  // Filled before the checks so that their messages can quote the masked URL.
  p.shown = u->Redacted();
  if (u->Scheme != "http") {
    return Fail(Errorf("proxy {}: proxy scheme {} is not supported", Quote(p.shown), Quote(u->Scheme)));
  }
  p.host = u->Hostname();
  if (p.host.empty()) return Fail(Errorf("proxy {}: missing host", Quote(p.shown)));
  p.port = u->Port().empty() ? "1080" : u->Port();
  p.has_user = u->HasUser;
  p.user = u->Username;
  p.password = u->Password;
  return p;
}

}  // namespace tavix::net
