#include "protocol/url_checks.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "net/url.h"

namespace tavix::protocol {

namespace {

// The vendors' published device-login hosts.
constexpr std::array<std::string_view, 2> kDingtalkLoginHosts = {
    "login.dingtalk.com",
    "oapi.dingtalk.com",
};
constexpr std::array<std::string_view, 4> kFeishuLoginHosts = {
    "open.feishu.cn",
    "accounts.feishu.cn",
    "open.larksuite.com",
    "accounts.larksuite.com",
};
constexpr std::array<std::string_view, 2> kAtlasRepositoryHosts = {"github.com", "gitee.com"};

// Query parameters that would put a credential in front of the user.
constexpr std::array<std::string_view, 5> kCredentialParameters = {
    "devicecode", "device_code", "access_token", "client_secret", "refresh_token",
};

constexpr std::size_t kMaxVerificationURLBytes = 4096;
constexpr std::size_t kMaxRepositoryURLBytes = 2048;

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The names of the query's parameters, unescaped as a query component ("+" is a
// blank). Parameters are separated by "&" and, because some servers accept it, by ";"
// as well. Nothing when a name has a malformed escape.
std::optional<std::vector<std::string>> queryParameterNames(std::string_view rawQuery) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= rawQuery.size()) {
    std::size_t end = rawQuery.find_first_of("&;", start);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view pair = rawQuery.substr(start, end - start);
    if (!pair.empty()) {
      auto name = net::QueryUnescape(pair.substr(0, pair.find('=')));
      if (!name) return std::nullopt;
      names.push_back(std::move(*name));
    }
    start = end + 1;
  }
  return names;
}

template <std::size_t N>
bool validVerificationURL(std::string_view text, const std::array<std::string_view, N>& hosts) {
  if (text.size() > kMaxVerificationURLBytes) return false;
  auto u = net::ParseURL(text);
  if (!u || u->Scheme != "https" || u->HasUser || u->HasFragment) return false;
  // The host is compared as written, so a port, capitals or a trailing dot refuse it.
  if (!oneOf(hosts, u->Host)) return false;
  auto names = queryParameterNames(u->RawQuery);
  if (!names) return false;
  return std::none_of(names->begin(), names->end(), [](const std::string& name) {
    return oneOf(kCredentialParameters, ToLower(name));
  });
}

const RE2& atlasRepositoryPath() {
  static const RE2 re("^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$");
  return re;
}

}  // namespace

const Error ErrInvalidPrivateRepositoryURL = NewError("invalid_private_repository_url");

bool ValidDingtalkVerificationURL(std::string_view text) {
  return validVerificationURL(text, kDingtalkLoginHosts);
}

bool ValidFeishuVerificationURL(std::string_view text) {
  return validVerificationURL(text, kFeishuLoginHosts);
}

Error ValidateAtlasDeviceRepository(std::string_view text) {
  if (TrimSpace(text) != text || text.size() > kMaxRepositoryURLBytes) {
    return ErrInvalidPrivateRepositoryURL;
  }
  std::string url(text);
  if (HasPrefix(url, "git@") && !Contains(url, "://")) {
    std::string_view rest = std::string_view(url).substr(4);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return ErrInvalidPrivateRepositoryURL;
    url = "ssh://git@" + std::string(rest.substr(0, colon)) + "/" + std::string(rest.substr(colon + 1));
  }
  auto u = net::ParseURL(url);
  if (!u || !u->Opaque.empty() || !oneOf(kAtlasRepositoryHosts, u->Host)) {
    return ErrInvalidPrivateRepositoryURL;
  }
  if (u->ForceQuery || !u->RawQuery.empty() || u->HasFragment) return ErrInvalidPrivateRepositoryURL;
  bool httpsForm = u->Scheme == "https" && !u->HasUser;
  bool sshForm = u->Scheme == "ssh" && u->HasUser && u->Username == "git" && !u->HasPassword;
  if (!httpsForm && !sshForm) return ErrInvalidPrivateRepositoryURL;
  // Checked as written: the pattern admits no "%", so a path with any escape (an
  // encoded slash, say) is refused here.
  const std::string written = u->EscapedPath();
  std::string_view path = written;
  if (HasPrefix(path, "/")) path.remove_prefix(1);
  if (!RE2::FullMatch(re2::StringPiece(path.data(), path.size()), atlasRepositoryPath())) {
    return ErrInvalidPrivateRepositoryURL;
  }
  auto slash = path.find('/');
  for (std::string_view element : {path.substr(0, slash), path.substr(slash + 1)}) {
    if (element[0] == '.' || element[0] == '-') return ErrInvalidPrivateRepositoryURL;
  }
  return {};
}

}  // namespace tavix::protocol
