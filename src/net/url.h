// URLs with the rules of Go's net/url: parsing into parts, writing them back, escaping
// and unescaping ("+" stands for a blank only in a query, a malformed escape is an
// error), joining a base URL with a request path, and hiding a URL's password.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavix::net {

// One decoded key and value of a query string, in the order they were sent.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// A parsed URL: [scheme:][//[user[:password]@]host][/path][?query][#fragment], or
// scheme:opaque. Parts are decoded; String() escapes them again.
struct URL {
  std::string Scheme;  // lower-cased
  std::string Opaque;  // the rest of "scheme:rest" when rest does not start with "/"
  bool HasUser = false;  // an "@" in the authority, even with an empty name
  std::string Username;
  bool HasPassword = false;  // a ":" in the user information, even with nothing after it
  std::string Password;
  std::string Host;      // "host" or "host:port"; an IPv6 literal keeps its brackets
  std::string Path;      // decoded
  std::string RawPath;   // the path as written, kept only when its escaping is not the default
  bool OmitHost = false;    // "scheme:/path": no authority at all
  bool ForceQuery = false;  // a lone "?" at the end
  std::string RawQuery;     // as written, without the "?"
  bool HasFragment = false;  // a "#", even with nothing after it
  std::string Fragment;      // decoded
  std::string RawFragment;   // as written, kept only when its escaping is not the default

  // The host without port and brackets ("[fc00::1]:80" gives "fc00::1").
  std::string Hostname() const;
  // The port after the host, without the colon; "" when there is none.
  std::string Port() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The URL's text, Go's URL.String.
  std::string String() const;
  // String() with the password, when there is one, replaced by "xxxxx".
  std::string Redacted() const;
  QueryParams Query() const;
};

// Go's url.Parse. Failures read `parse "<text>": <reason>`, the reasons as Go words
// them: "net/url: invalid control character in URL", "missing protocol scheme",
// "first path segment in URL cannot contain colon", "net/url: invalid userinfo",
// `invalid port ":x" after host`, "missing ']' in host", `invalid character " " in
// host name`, `invalid URL escape "%zz"`.
Result<URL> ParseURL(std::string_view raw);

// `base` without its trailing slashes followed by `path` (which may carry a query), with
// one "/" between them when `path` has none of its own: "https://h/api/" and "me?x=1"
// give "https://h/api/me?x=1". Nothing is cleaned or re-escaped.
std::string JoinURLPath(std::string_view base, std::string_view path);

// The URL text with its password shown as "xxxxx" ("https://u:xxxxx@h/"). Text that
// does not parse is masked the same way wherever it has the form scheme://user:pass@;
// anything else is returned as it is.
std::string RedactURL(std::string_view text);
// Every URL inside free text (an error message, say) masked as RedactURL does.
std::string RedactURLsIn(std::string_view text);
// Stricter forms for repository URLs, where a token is often given as the user name
// alone: the whole user-info ("user:password@" or "token@") becomes "xxxxx@".
std::string RedactUserInfo(std::string_view text);
std::string RedactUserInfoIn(std::string_view text);

// One path segment, escaped so that it stays one segment: "/", "?", ";", "," and every
// byte outside the unreserved set and "$&+:=@" become %XX ("../x" gives "..%2Fx").
std::string PathEscape(std::string_view s);
// A query key or value: blanks become "+", everything but A-Z a-z 0-9 "-_.~" is %XX.
std::string QueryEscape(std::string_view s);

// "%41b" gives "Ab"; "%4" or "%zz" fail with `invalid URL escape "%zz"`.
Result<std::string> PathUnescape(std::string_view s);
// As PathUnescape, and "+" gives a blank.
Result<std::string> QueryUnescape(std::string_view s);

// "a=1&b=x+y&a=2" gives a=1, b="x y", a=2. Empty pieces are skipped; a piece without
// "=" has an empty value; a piece with a bad escape or a ";" is dropped (Go does the
// same and reports the first such failure, which a server has no use for).
QueryParams ParseQuery(std::string_view raw);

// The first value of `key`, or "" when it is absent.
std::string QueryValue(const QueryParams& params, std::string_view key);

}  // namespace tavix::net
