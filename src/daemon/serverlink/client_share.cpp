// The control-plane request of runtime sharing, which both the consumer (share
// directory, share tokens, probe verdicts, usage) and the supplier side use.
#include <fmt/format.h>

#include "daemon/serverlink/client.h"

namespace tavix::daemon {

Error Client::ShareRequest(const Context& ctx, std::string_view workspaceID, std::string_view method,
                           std::string_view path, const OrderedJson* body, Json* out) const {
  if (workspaceID.empty()) return NewError("missing share workspace");
  net::HttpRequest req = newRequest(std::string(method), path);
  req.headers.Set("X-Workspace-ID", std::string(workspaceID));
  if (body != nullptr) {
    req.headers.Set("Content-Type", "application/json");
    req.body = MarshalGo(*body);
  }
  req.body_limit = kShareAnswerLimit;
  Result<net::HttpResponse> resp = mainClient().Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status >= 300) return Errorf("sharing control plane returned status {}", resp->status);
  if (out == nullptr) return {};
  // A cut-off answer is no whole JSON value: decoding its first bytes could succeed
  // on a prefix that happens to parse, so it fails outright.
  if (resp->body_truncated) {
    return Errorf("{} {}: answer longer than {} bytes", method, path, kShareAnswerLimit);
  }
  Result<Json> decoded = DecodeFirstJSON(resp->body);
  if (!decoded) return decoded.error();
  *out = std::move(*decoded);
  return {};
}

}  // namespace tavix::daemon
