/*
 * Parses URL text into its parts and writes it back, following Go's net/url. ParseURL cuts off the
 * fragment, then ParseWithoutFragment splits scheme, query, authority and path in that order, and
 * the parts that need decoding are decoded under their own Mode. Path and fragment keep their raw
 * spelling only where escaping the decoded text would not reproduce it, and String uses that
 * spelling again. The redaction functions can also mask text directly, so text that does not parse
 * as a URL is covered too.
 */
#include "net/url.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"

namespace tavix::net {
namespace {

// Which part of a URL a byte is escaped or checked for (Go's encoding modes).
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool In(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Escape, the host check in Unescape and ValidEncoded share this table, so a change here alters
// both what is written and what is accepted.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Brackets and colons stay plain because Host stores the IPv6 literal together with the port, as
  // in "[::1]:80".
  if ((mode == Mode::kHost || mode == Mode::kZone) && In("!$&'()*+,;=:[]<>\"", c)) return false;
  if (In("-_.~", c)) return false;
  if (In("$&+,/:;=?@", c)) {
    switch (mode) {
      case Mode::kPath:
        // Slashes must survive as separators in a whole path, while a plain '?' would start the
        // query.
        return c == '?';
      case Mode::kPathSegment:
        // One segment must not split, so "a/b" becomes "a%2Fb".
        return c == '/' || c == ';' || c == ',' || c == '?';
      case Mode::kUserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Mode::kQueryComponent:
        return true;
      case Mode::kFragment:
        return false;
      case Mode::kHost:
      case Mode::kZone:
        // For a host only '/', '?' and '@' get this far, and they go on to the final return, which
        // escapes them.
        break;
    }
  }
  if (mode == Mode::kFragment && In("!()*", c)) return false;
  // What remains is escaped, including spaces, '%', control characters and bytes outside ASCII.
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error EscapeError(std::string_view bad) { return NewError("invalid URL escape " + Quote(bad)); }

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two hex digits must follow: in "a%4" the '%' is at 1 and 1 + 2 reaches the size 3, so it
      // fails. The short-circuit keeps the digit reads in bounds, and substr shortens the quoted
      // piece to "%4".
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      const auto v = static_cast<unsigned char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      std::string_view escape = s.substr(i, 3);
      // A host may escape only bytes outside ASCII, and "%" itself.
      if (mode == Mode::kHost && HexValue(s[i + 1]) < 8 && escape != "%25") {
        // A first digit below 8 means a byte under 0x80, so "%41" is refused and "%C3" passes.
        return Fail(EscapeError(escape));
      }
      // A zone may escape a space, '%' and whatever a host may hold plainly: "%20" passes, "%2F"
      // fails.
      if (mode == Mode::kZone && escape != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
        return Fail(EscapeError(escape));
      }
      out.push_back(static_cast<char>(v));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      // Only query components read '+' as a space; a path keeps it as a plus.
      out.push_back(' ');
    } else {
      // Bytes from 0x80 up are let through, so a host name in plain UTF-8 is accepted.
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
        return Fail(NewError("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
      }
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      // Works byte by byte, high digit first: '/' is 0x2F and becomes "%2F", and a two-byte UTF-8
      // character becomes two escapes.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Whether `s` is already a valid escaping for its part, so that it can be written as it is.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // These pass even where ShouldEscape would escape them, so a raw path with '[' keeps its
    // spelling. Whether each '%' starts a proper escape is left to the Unescape call that follows
    // in EscapedPath and EscapedFragment.
    if (In("!$&'()*+,;=:@[]%", c)) continue;
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

// Takes the colon along with the digits: "" and ":" pass, ":80a" does not. The number's size is
// not looked at.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error InvalidPort(std::string_view colonPort) {
  return NewError("invalid port " + Quote(colonPort) + " after host");
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(NewError("missing ']' in host"));
    std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) return Fail(InvalidPort(colonPort));
    // An IPv6 zone ("[fe80::1%25en0]") has its own escaping rules.
    if (std::size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      // The three pieces are decoded apart because their rules differ: "[fe80::1%25en0]:80" splits
      // into "[fe80::1", "%25en0" and "]:80", giving "[fe80::1%en0]:80".
      auto a = Unescape(host.substr(0, zone), Mode::kHost);
      if (!a) return a;
      auto b = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!b) return b;
      auto c = Unescape(host.substr(close), Mode::kHost);
      if (!c) return c;
      return *a + *b + *c;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) return Fail(InvalidPort(colonPort));
  }
  return Unescape(host, Mode::kHost);
}

// Looks at the text before decoding, so '%' must be allowed; '@' is allowed because ParseAuthority
// splits at the last one.
bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!IsAlnum(c) && !In("-._:~!$&'()*+,;=%@", c)) return false;
  }
  return true;
}

Error ParseAuthority(std::string_view authority, URL& u) {
  // Splitting at the last '@' leaves earlier ones in the user information: "u:p@x@h" has host "h"
  // and password "p@x".
  const std::size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  // Stored before the user information is checked, so a later error leaves u partly filled;
  // ParseWithoutFragment then discards it.
  u.Host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return NewError("net/url: invalid userinfo");
  u.HasUser = true;
  std::string_view name = userinfo, password;
  // The first colon splits, before decoding, so a "%3A" in the name is no separator. HasPassword
  // tells "u:@h" from "u@h".
  if (std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
    u.HasPassword = true;
    name = userinfo.substr(0, colon);
    password = userinfo.substr(colon + 1);
  }
  auto n = Unescape(name, Mode::kUserPassword);
  if (!n) return n.error();
  auto p = Unescape(password, Mode::kUserPassword);
  if (!p) return p.error();
  u.Username = std::move(*n);
  u.Password = std::move(*p);
  return {};
}

// Letters, then letters, digits, "+", "-" or "."; a leading ":" is a missing scheme,
// any other character means there is none.
Error SplitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  // Stands for the returns that find no scheme: the whole text is then the rest.
  rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return NewError("missing protocol scheme");
      scheme.assign(raw.substr(0, i));
      // Stored in lower case so that plain comparisons work, such as the one with "http" in
      // ParseProxyURL.
      for (char& ch : scheme) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      rest = raw.substr(i + 1);
    }
    return {};
  }
  return {};
}

Error SetPath(URL& u, std::string_view p) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return path.error();
  u.Path = std::move(*path);
  // "/a%20b" decodes to "/a b" and escapes back to the same text, so RawPath stays empty. "/a%2Fb"
  // decodes to "/a/b", which escapes to "/a/b", so the raw text is kept or the escaped slash would
  // be lost.
  u.RawPath = Escape(u.Path, Mode::kPath) == p ? "" : std::string(p);
  return {};
}

Error SetFragment(URL& u, std::string_view f) {
  auto frag = Unescape(f, Mode::kFragment);
  if (!frag) return frag.error();
  u.Fragment = std::move(*frag);
  // The same rule as in SetPath.
  u.RawFragment = Escape(u.Fragment, Mode::kFragment) == f ? "" : std::string(f);
  return {};
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail(NewError("net/url: invalid control character in URL"));
  }
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view rest;
  if (Error err = SplitScheme(raw, u.Scheme, rest)) return Fail(err);
  // Only a single '?' at the very end counts as an empty query, which ForceQuery records so that
  // String can write it back. "a?b?" takes the other branch with the query "b?".
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque.assign(rest);
      return u;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail(NewError("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, u)) return Fail(err);
  } else if (!u.Scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.OmitHost = true;
  }
  if (Error err = SetPath(u, rest)) return Fail(err);
  return u;
}

Error ParseError(std::string_view text, const Error& reason) {
  return WithCause("parse " + Quote(text) + ": " + reason.Message(), reason);
}

// Masks the password of the user information that starts at `from` (just after
// "://"); the authority ends at "/", "?", "#" and, inside free text, at white space
// or a quote.
// With `wholeUserInfo` the user name goes too. Returns where the authority now ends.
std::size_t MaskAuthorityAt(std::string& text, std::size_t from, bool freeText, bool wholeUserInfo = false) {
  // Free text needs more stops because the URL may be followed by other words or a closing quote.
  std::string_view stops = freeText ? std::string_view("/?#\"'<> \t\r\n") : std::string_view("/?#");
  std::size_t end = text.find_first_of(stops, from);
  if (end == std::string::npos) end = text.size();
  // Searches back from the last byte of the authority; the test for zero keeps end - 1 from
  // wrapping around.
  std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  // An '@' before from belongs to earlier text and must stay untouched.
  if (at == std::string::npos || at < from || at >= end) return end;
  if (wholeUserInfo) {
    text.replace(from, at - from, "xxxxx");
    return end - (at - from) + 5;
  }
  std::size_t colon = text.find(':', from);
  // No colon before the '@' means a user name alone, which is kept in this mode.
  if (colon == std::string::npos || colon >= at) return end;
  text.replace(colon + 1, at - colon - 1, "xxxxx");
  return end - (at - colon - 1) + 5;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view host = Host;
  // The port goes first, then the brackets: "[::1]:80" becomes "[::1]" and then "::1". In "[::1]"
  // the text after the last colon is "1]", which is no port, so nothing is cut there.
  if (std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string URL::Port() const {
  std::string_view host = Host;
  std::size_t colon = host.rfind(':');
  // No port and a bare trailing colon both give "".
  if (colon == std::string_view::npos || !ValidOptionalPort(host.substr(colon))) return "";
  return std::string(host.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncoded(RawPath, Mode::kPath)) {
    auto p = Unescape(RawPath, Mode::kPath);
    // The raw spelling counts only while it still decodes to Path, so changing Path after parsing
    // makes an old RawPath harmless.
    if (p && *p == Path) return RawPath;
  }
  // Escape would write the star as "%2A".
  if (Path == "*") return "*";
  return Escape(Path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Mode::kFragment)) {
    auto f = Unescape(RawFragment, Mode::kFragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  // Opaque text replaces user, host and path; the query and fragment are still added below.
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || HasUser) {
      if (!(OmitHost && Host.empty() && !HasUser)) {
        if (!Host.empty() || !Path.empty() || HasUser) out += "//";
        if (HasUser) {
          out += Escape(Username, Mode::kUserPassword);
          if (HasPassword) {
            out += ':';
            out += Escape(Password, Mode::kUserPassword);
          }
          out += '@';
        }
        // Writes the '%' of an IPv6 zone as "%25" again, which ParseHost expects.
        out += Escape(Host, Mode::kHost);
      }
    }
    std::string path = EscapedPath();
    // Without this slash a relative path would run into the host name.
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    // A relative path whose first segment holds a colon would read as a scheme.
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  if (!Fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

std::string URL::Redacted() const {
  if (!HasPassword) return String();
  URL masked = *this;
  // Plain letters, so Escape leaves the mask as it is. Only the copy changes.
  masked.Password = "xxxxx";
  return masked.String();
}

QueryParams URL::Query() const { return ParseQuery(RawQuery); }

Result<URL> ParseURL(std::string_view raw) {
  const std::size_t hash = raw.find('#');
  // Without a '#', hash is npos and substr takes the whole text.
  const std::string_view withoutFragment = raw.substr(0, hash);
  auto u = ParseWithoutFragment(withoutFragment);
  if (!u) return Fail(ParseError(withoutFragment, u.error()));
  if (hash != std::string_view::npos) {
    // Set for an empty fragment too, which tells "/a#" from "/a".
    u->HasFragment = true;
    if (Error err = SetFragment(*u, raw.substr(hash + 1))) return Fail(ParseError(raw, err));
  }
  return u;
}

std::string JoinURLPath(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  if (!path.empty() && path[0] != '/' && path[0] != '?') out += '/';
  out += path;
  return out;
}

std::string RedactURL(std::string_view text) {
  // A valid URL without a password comes back byte for byte, not rewritten by String.
  if (auto u = ParseURL(text)) return u->HasPassword ? u->Redacted() : std::string(text);
  std::string out(text);
  if (std::size_t sep = out.find("://"); sep != std::string::npos) MaskAuthorityAt(out, sep + 3, false);
  return out;
}

std::string RedactURLsIn(std::string_view text) {
  std::string out(text);
  // Masking changes only text after the "://", so sep stays valid although the string's length may
  // change.
  for (std::size_t sep = out.find("://"); sep != std::string::npos; sep = out.find("://", sep + 3)) {
    MaskAuthorityAt(out, sep + 3, true);
  }
  return out;
}

std::string RedactUserInfo(std::string_view text) {
  std::string out(text);
  if (std::size_t sep = out.find("://"); sep != std::string::npos) MaskAuthorityAt(out, sep + 3, false, true);
  return out;
}

std::string RedactUserInfoIn(std::string_view text) {
  std::string out(text);
  for (std::size_t sep = out.find("://"); sep != std::string::npos;) {
    const std::size_t end = MaskAuthorityAt(out, sep + 3, true, true);
    // Goes on behind the masked authority, using the end adjusted for the new length; the lower
    // bound keeps the search moving past this "://".
    sep = out.find("://", std::max(end, sep + 3));
  }
  return out;
}

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

// "a/b c" becomes "a%2Fb+c" here but "a%2Fb%20c" in PathEscape, so each needs its own decoder.
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

QueryParams ParseQuery(std::string_view raw) {
  QueryParams out;
  while (!raw.empty()) {
    std::string_view piece = raw;
    std::size_t amp = raw.find('&');
    if (amp != std::string_view::npos) {
      piece = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    } else {
      raw = {};
    }
    // A piece with a plain ';' is dropped whole, not split there.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::string_view key = piece, value;
    // The first '=' splits, so "a=b=c" gives "a" and "b=c"; a key without one gets an empty value.
    if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      key = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    // A bad escape drops this pair only. The others keep their order, and repeated keys stay.
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// The first of several equal keys wins, and a missing key looks the same as an empty value.
std::string QueryValue(const QueryParams& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace tavix::net
