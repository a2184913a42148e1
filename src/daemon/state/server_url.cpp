#include "daemon/state/server_url.h"

#include "base/strings.h"
#include "net/url.h"

namespace tavix::daemon {

Result<std::string> NormalizeServerBaseURL(std::string_view raw) {
  auto u = net::ParseURL(TrimSpace(raw));
  if (!u) return Fail(Wrap(u.error(), "invalid TAVIX_SERVER_URL"));
  if (u->Scheme == "ws") {
    u->Scheme = "http";
  } else if (u->Scheme == "wss") {
    u->Scheme = "https";
  } else if (u->Scheme != "http" && u->Scheme != "https") {
    return Fail(NewError("TAVIX_SERVER_URL must use ws, wss, http, or https"));
  }
  if (u->Path == "/ws") u->Path.clear();
  // Only scheme, authority and path make up a base URL; the path is written afresh.
  u->RawPath.clear();
  u->ForceQuery = false;
  u->RawQuery.clear();
  u->HasFragment = false;
  u->Fragment.clear();
  u->RawFragment.clear();
  return TrimRight(u->String(), "/");
}

}  // namespace tavix::daemon
