// A URL split into its parts the way Go's net/url parses it, for the validators of
// outside URLs in this folder. Only what those checks need is kept: parts stay as
// written (escapes included) except the user name and password.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::protocol {

struct URLParts {
  std::string Scheme;  // lower-cased
  std::string Opaque;  // "scheme:rest" where rest does not start with "/"
  bool HasUser = false;  // an "@" in the authority, even with an empty name
  std::string Username;  // unescaped
  bool HasPassword = false;
  std::string Password;  // unescaped
  bool HasAuthority = false;
  std::string Host;       // as written, ":port" included
  std::string Path;       // as written
  bool ForceQuery = false;  // a lone "?" at the end
  std::string RawQuery;
  bool HasFragment = false;  // a "#", even with nothing after it
  std::string Fragment;      // as written
};

// Nothing when Go's url.Parse would fail: control characters, a malformed escape in
// the user information or the path, a bad user-information character, a port that is
// not all digits.
std::optional<URLParts> ParseURLParts(std::string_view raw);

// The names of the query's parameters, unescaped as a query component ("+" is a
// blank). Parameters are separated by "&" and, because some servers accept it, by ";"
// as well. Nothing when a name has a malformed escape.
std::optional<std::vector<std::string>> QueryParameterNames(std::string_view rawQuery);

}  // namespace tavix::protocol
