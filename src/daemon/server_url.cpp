/*
 * Turns the configured server address into an HTTP base URL: ws becomes http, wss becomes https,
 * and a path of just "/ws", the query, the fragment and trailing slashes go. The text passes from
 * parseURL through parseWithoutFragment, which splits off scheme, authority and path in that order
 * and fills a ParsedURL, and format writes that out again. Host and user info are checked while
 * still escaped, then held unescaped. Failures come back as error values, and the first one ends
 * the work.
 */
#include "daemon/server_url.h"

#include <cctype>

#include "base/quote.h"
#include "base/strings.h"
#include "net/url.h"

namespace tavix::daemon {

namespace {

// A URL read with the rules of Go's url.Parse, keeping what the base URL is built from.
// Host, user and path are unescaped; they are escaped again when the URL is written.
struct ParsedURL {
  std::string scheme;  // lower case
  // What follows the scheme's colon when it does not start with a slash, as in "http:abc"; format
  // writes it back unescaped and skips host and path.
  std::string opaque;
  bool hasUser = false;
  std::string username;
  // Kept apart from an empty password, so that "user:@h" is written back with its colon.
  bool hasPassword = false;
  std::string password;
  std::string host;
  std::string path;
  bool omitHost = false;  // "scheme:/path": no authority at all
};

enum class Part { Host, Path, UserPassword };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool contains(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Whether the byte is written percent-encoded in that part of a URL.
bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  if (part == Part::Host && contains("!$&'()*+,;=:[]<>\"", static_cast<char>(c))) return false;
  if (contains("-_.~", static_cast<char>(c))) return false;
  if (contains("$&+,/:;=?@", static_cast<char>(c))) {
    // A bare "?" in a path would start a query when the text is read again; in user info "@", "/"
    // and ":" would also move the borders between the parts.
    switch (part) {
      case Part::Path:
        return c == '?';
      case Part::UserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      // Only "/", "?" and "@" get here for a host, as the host set above has let the others
      // through; all three are escaped.
      case Part::Host:
        break;
    }
  }
  return true;
}

std::string escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (shouldEscape(c, part)) {
      out.push_back('%');
      // The high four bits come first: a space, 0x20, gives "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Error escapeError(std::string_view s) {
  std::string msg = "invalid URL escape ";
  msg += Quote(s);
  return NewError(std::move(msg));
}

// A host name may hold only some ASCII characters, and an escape in it may only stand
// for a non-ASCII byte or for "%".
Result<std::string> unescapeHost(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two hex digits must follow. A first digit below 8 means an ASCII byte, so "%41" is refused
      // while "%C3" and the one exception "%25" pass.
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2])) ||
          (s[i + 1] < '8' && s.substr(i, 3) != "%25")) {
        return Fail(escapeError(s.substr(i, 3)));
      }
      // Steps over the two digits; the loop's own increment then leaves the escape.
      i += 2;
    } else if (c < 0x80 && shouldEscape(c, Part::Host)) {
      std::string msg = "invalid character ";
      msg += Quote(s.substr(i, 1));
      msg += " in host name";
      return Fail(NewError(std::move(msg)));
    }
  }
  return net::PathUnescape(s);
}

bool validOptionalPort(std::string_view port) {
  // No port at all is valid, and so is a lone ":", which leaves the loop below nothing to check.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error invalidPort(std::string_view colonPort) {
  std::string msg = "invalid port ";
  msg += Quote(colonPort);
  msg += " after host";
  return NewError(std::move(msg));
}

Result<std::string> parseHost(std::string_view host) {
  if (HasPrefix(host, "[")) {
    // Colons inside the brackets belong to the address, so the port is looked for only after the
    // last "]": "[::1]:8080" yields ":8080".
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(NewError("missing ']' in host"));
    if (!validOptionalPort(host.substr(close + 1)))
      return Fail(invalidPort(host.substr(close + 1)));
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // The port is only checked here, not cut off: it stays in the host string, whose colon is not
    // escaped on writing.
    if (!validOptionalPort(host.substr(colon))) return Fail(invalidPort(host.substr(colon)));
  }
  return unescapeHost(host);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!isAlnum(c) && !contains("-._:~!$&'()*+,;=%@", static_cast<char>(c))) return false;
  }
  return true;
}

Error parseAuthority(std::string_view authority, ParsedURL& u) {
  // The last "@" divides, so "a@b@h" has the user "a@b" and the host "h"; format later writes that
  // user as "a%40b".
  const std::size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return NewError("net/url: invalid userinfo");
  u.hasUser = true;
  std::string_view name = userinfo, password;
  // The first colon divides, before unescaping: "u:p:q" has the password "p:q", and a "%3A" in the
  // name stays part of the name.
  if (std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
    u.hasPassword = true;
    name = userinfo.substr(0, colon);
    password = userinfo.substr(colon + 1);
  }
  auto n = net::PathUnescape(name);
  if (!n) return n.error();
  auto p = net::PathUnescape(password);
  if (!p) return p.error();
  u.username = std::move(*n);
  u.password = std::move(*p);
  return {};
}

// Splits off the scheme: letters, then letters, digits, "+", "-" or "."; a leading
// ":" is a missing scheme, anything else means there is none.
Error splitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  // Set first, so that each return without a scheme leaves the whole text as the rest.
  rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return NewError("missing protocol scheme");
      scheme = ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    return {};
  }
  return {};
}

// Everything but the fragment.
Result<ParsedURL> parseWithoutFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail(NewError("net/url: invalid control character in URL"));
  }
  ParsedURL u;
  std::string_view rest;
  if (Error err = splitScheme(raw, u.scheme, rest)) return Fail(err);
  // The query is dropped from a base URL, so it is only cut off here.
  rest = rest.substr(0, rest.find('?'));
  if (!HasPrefix(rest, "/")) {
    if (!u.scheme.empty()) {
      // With a scheme but no slash after it there is no host or path to read: "localhost:8080"
      // ends here with the scheme "localhost", which NormalizeServerBaseURL then refuses.
      u.opaque.assign(rest);
      return u;
    }
    if (Contains(rest.substr(0, rest.find('/')), ":")) {
      return Fail(NewError("first path segment in URL cannot contain colon"));
    }
  }
  // Without a scheme, "///x" is a plain path; with one, it is an empty authority followed by "/x".
  // For "//h/ws" the authority becomes "h" and the rest "/ws".
  if ((!u.scheme.empty() || !HasPrefix(rest, "///")) && HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = parseAuthority(authority, u)) return Fail(err);
  } else if (!u.scheme.empty() && HasPrefix(rest, "/")) {
    u.omitHost = true;
  }
  auto path = net::PathUnescape(rest);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  return u;
}

Error parseError(std::string_view text, const Error& reason) {
  std::string msg = "parse ";
  msg += Quote(text);
  msg += ": ";
  msg += reason.Message();
  return WithCause(std::move(msg), reason);
}

Result<ParsedURL> parseURL(std::string_view raw) {
  // The fragment is cut before the query is looked for, so a "?" after "#" does not count as a
  // query.
  const std::size_t hash = raw.find('#');
  const std::string_view withoutFragment = raw.substr(0, hash);
  auto u = parseWithoutFragment(withoutFragment);
  if (!u) return Fail(parseError(withoutFragment, u.error()));
  if (hash != std::string_view::npos) {
    // The fragment is thrown away, but a bad escape in it still makes the URL invalid.
    if (auto frag = net::PathUnescape(raw.substr(hash + 1)); !frag)
      return Fail(parseError(raw, frag.error()));
  }
  return u;
}

// The URL's text without query and fragment.
std::string format(const ParsedURL& u) {
  std::string out = u.scheme;
  out.push_back(':');
  if (!u.opaque.empty()) return out + u.opaque;
  if (!(u.omitHost && u.host.empty() && !u.hasUser)) {
    if (!u.host.empty() || !u.path.empty() || u.hasUser) out += "//";
    if (u.hasUser) {
      out += escape(u.username, Part::UserPassword);
      if (u.hasPassword) {
        out.push_back(':');
        out += escape(u.password, Part::UserPassword);
      }
      out.push_back('@');
    }
    out += escape(u.host, Part::Host);
  }
  std::string path = escape(u.path, Part::Path);
  if (!path.empty() && path[0] != '/' && !u.host.empty()) out.push_back('/');
  out += path;
  return out;
}

}  // namespace

Result<std::string> NormalizeServerBaseURL(std::string_view raw) {
  auto u = parseURL(TrimSpace(raw));
  if (!u) return Fail(Wrap(u.error(), "invalid TAVIX_SERVER_URL"));
  if (u->scheme == "ws") {
    u->scheme = "http";
  } else if (u->scheme == "wss") {
    u->scheme = "https";
  } else if (u->scheme != "http" && u->scheme != "https") {
    return Fail(NewError("TAVIX_SERVER_URL must use ws, wss, http, or https"));
  }
  // Only the exact path goes: "/ws/" and "/base/ws" are kept, apart from the trailing slash cut
  // below.
  if (u->path == "/ws") u->path.clear();
  return TrimRight(format(*u), "/");
}

}  // namespace tavix::daemon
