/*
 * Splits a URL into its parts and lists the parameter names of a raw query. ParseURLParts cuts the
 * text in a fixed order, fragment, scheme, query, authority, then path, and each step works on
 * what the previous one left. The user name and password are stored decoded; host, path, query and
 * fragment stay as written, and the scheme is lowercased. Malformed input yields nothing, never a
 * partial result.
 */
#include "protocol/url_parts.h"

namespace tavix::protocol {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked isHex: any other character would fall through to the capital-letter
// formula.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-decoding; `plusIsSpace` for query components.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the "%": in "%4" the index 0 + 2 reaches the size 2, so it is
      // refused.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      // For "%2F" this is 2 << 4 | 15, which is 47, the slash.
      out += static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool hasControlByte(std::string_view s) {
  // Read as unsigned, so UTF-8 bytes from 0x80 up are not negative and do not count as below 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    // "@" is allowed because the caller splits at the last one, so earlier ones end up here. "%"
    // passes too, and unescape checks its digits later.
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A port after the last ":" of a host that is no bracketed IPv6 literal must be all
// digits (an empty port is allowed, as Go allows it).
bool validHostPort(std::string_view host) {
  std::size_t colon;
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    // In "[::1]:80" the bracket closes at 4 and the port colon is at 5; the colons inside the
    // brackets are never taken for it.
    colon = close + 1;
  } else {
    colon = host.rfind(':');
    if (colon == std::string_view::npos) return true;
  }
  for (char c : host.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Go's getScheme: letters first, then letters, digits, "+", "-" and "."; a ":" ends it.
// Returns false for a leading ":" (a missing scheme).
bool splitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with these, so the whole text is treated as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme.assign(raw.substr(0, i));
      for (char& ch : scheme) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      rest = raw.substr(i + 1);
      return true;
    }
    break;
  }
  scheme.clear();
  rest = raw;
  return true;
}

}  // namespace

std::optional<URLParts> ParseURLParts(std::string_view raw) {
  URLParts u;
  // Cut first, so that a "?" or ":" inside the fragment is not taken for a delimiter.
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    u.HasFragment = true;
    u.Fragment.assign(raw.substr(hash + 1));
    raw = raw.substr(0, hash);
  }
  if (hasControlByte(raw)) return std::nullopt;
  std::string_view rest;
  if (!splitScheme(raw, u.Scheme, rest)) return std::nullopt;

  // A single "?" at the very end sets a flag, since an empty RawQuery alone could not tell "/p?"
  // from "/p".
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme, a rest without a leading slash is opaque: "mailto:a" gives "a". Without one, a
  // colon in the first segment is refused, as in "1a:b".
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque.assign(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
  }

  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    u.HasAuthority = true;
    std::string_view host = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      host = authority.substr(at + 1);
      if (!validUserinfo(userinfo)) return std::nullopt;
      u.HasUser = true;
      std::string_view name = userinfo, password;
      // Split at the first colon and before decoding, so "u:p:q" has the password "p:q" and an
      // encoded colon does not split.
      if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
        u.HasPassword = true;
        name = userinfo.substr(0, colon);
        password = userinfo.substr(colon + 1);
      }
      auto n = unescape(name, false);
      auto p = unescape(password, false);
      if (!n || !p) return std::nullopt;
      u.Username = std::move(*n);
      u.Password = std::move(*p);
    }
    if (!validHostPort(host)) return std::nullopt;
    u.Host.assign(host);
  }

  // Decoded only to reject bad escapes; the path is kept as written, so "%2F" stays distinct from
  // "/".
  if (!unescape(rest, false)) return std::nullopt;
  u.Path.assign(rest);
  return u;
}

std::optional<std::vector<std::string>> QueryParameterNames(std::string_view rawQuery) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // The last pair sets start to size + 1, which ends the loop. The query "a=1;b+c=2&&d" gives "a",
  // "b c" and "d".
  while (start <= rawQuery.size()) {
    std::size_t end = rawQuery.find_first_of("&;", start);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view pair = rawQuery.substr(start, end - start);
    if (!pair.empty()) {
      auto name = unescape(pair.substr(0, pair.find('=')), true);
      if (!name) return std::nullopt;
      names.push_back(std::move(*name));
    }
    start = end + 1;
  }
  return names;
}

}  // namespace tavix::protocol
