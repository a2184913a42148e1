// The router's request handling: the credential and body checks, the walk over the
// eligible suppliers, and the forward of one request with its relay and metering.
#include <chrono>
#include <optional>

#include "base/json.h"
#include "base/secret.h"
#include "base/strings.h"
#include "daemon/share/request_fields.h"
#include "daemon/share/router.h"
#include "daemon/share/usage.h"

namespace tavix::sharerouter {
namespace {

using namespace std::chrono_literals;

constexpr auto kUpstreamTimeout = 900s;
// A JSON answer is kept whole for its usage while it streams through; past this it
// is still relayed but no longer counted (answers that carry usage are far smaller).
constexpr std::size_t kMaxCountedJSON = std::size_t{32} << 20;

const Error errHeld = NewError("supplier answer held back for the next supplier");
const Error errClientGone = NewError("write to client: connection closed");

net::ServerResponse writeJSON(int status, const std::string& message) {
  net::ServerResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  OrderedJson body;
  body["error"] = message;
  r.body = MarshalGo(body) + "\n";
  return r;
}

// Whether a JSON answer carries a usage object at all (one without counts nothing).
bool carriesUsage(const std::string& body) {
  auto doc = ParseJSON(body);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("usage");
  return it != doc->end() && it->is_object();
}

bool heldBack(int status) { return status == 401 || status == 403 || status == 429 || status >= 500; }

}  // namespace

void Router::Mount(net::HttpServer& http) {
  for (const char* path : {"/v1/messages", "/v1/messages/count_tokens", "/v1/responses"}) {
    http.Handle("POST", path, [this](const net::ServerRequest& req) {
      net::ServerResponse r;
      // The request outlives the deferred answer (the HTTP server's contract).
      r.deferred = [this, &req](net::ResponseWriter& w) { return handle(req, w); };
      return r;
    });
  }
}

std::optional<net::ServerResponse> Router::CheckHead(net::ServerRequest& head) const {
  const std::string credential = shareendpoint::bearerCredential(head);
  bool known = false;
  if (!credential.empty()) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(credential);
    known = it != sessions_.end() && ConstantTimeEqual(credential, it->second.credential);
  }
  if (!known) return writeJSON(401, "invalid router credential");
  return std::nullopt;
}

net::ServerResponse Router::handle(const net::ServerRequest& req, net::ResponseWriter& w) {
  // The head check let the credential pass already; the session may have closed since.
  const std::string credential = shareendpoint::bearerCredential(req);
  std::optional<session> s;
  if (!credential.empty()) {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(credential); it != sessions_.end()) s = it->second;
  }
  if (!s || !ConstantTimeEqual(credential, s->credential)) return writeJSON(401, "invalid router credential");
  if (req.body.size() > kMaxBody) return writeJSON(400, "invalid request");
  const std::string model = shareendpoint::requestModel(req.body);
  if (model.empty()) return writeJSON(400, "invalid model");
  std::vector<Entry> candidates;
  {
    std::lock_guard lock(mu_);
    candidates = eligibleLocked(*s, model);
  }
  if (candidates.empty()) return writeJSON(502, "no reachable supplier");
  for (const Entry& e : candidates) {
    forwardResult r = forward(req, w, *s, e);
    if (r.written) return r.answer;
    react(*s, e, r.status);
  }
  return writeJSON(502, "every supplier failed");
}

Router::forwardResult Router::forward(const net::ServerRequest& req, net::ResponseWriter& w, const session& s,
                                      const Entry& e) {
  auto base = net::ParseURL(e.BaseURL);
  if (!base || (base->Scheme.empty() && !HasPrefix(e.BaseURL, "/"))) return {502, false, {}};
  const std::string& upstreamModel = e.MappedModel.empty() ? e.Model : e.MappedModel;
  Result<std::string> body = RewriteModel(req.body, upstreamModel);
  if (!body) return {400, true, writeJSON(400, "invalid request")};
  Result<std::string> shareToken = token(s, e);
  if (!shareToken) return {502, false, {}};

  net::HttpRequest up;
  up.method = "POST";
  up.url = TrimRight(e.BaseURL, "/") + req.path;
  up.body = std::move(*body);
  up.headers.Set("Content-Type", "application/json");
  up.headers.Set("Authorization", "Bearer " + *shareToken);
  if (req.path.size() > 12 && HasSuffix(req.path, "/count_tokens")) {
    up.headers.Set("Accept", "application/json");
  } else if (std::string accept = req.headers.Get("Accept"); !accept.empty()) {
    up.headers.Set("Accept", accept);
  }
  for (const char* h : {"Anthropic-Version", "Anthropic-Beta"}) {
    if (std::string v = req.headers.Get(h); !v.empty()) up.headers.Set(h, v);
  }

  const bool countTokens = req.path == "/v1/messages/count_tokens";
  int status = 0;
  bool begun = false;
  bool stream = false;
  bool overlong = false;
  std::string whole;
  shareendpoint::UsageMeter meter;
  up.head_sink = [&](int st, const net::HttpHeaders& headers) -> Error {
    status = st;
    // The supplier's refusals and failures never reach the client: the next supplier
    // may serve.
    if (heldBack(st)) return errHeld;
    net::HttpHeaders relayed;
    for (const char* h : {"Content-Type", "Cache-Control", "Request-Id"}) {
      if (std::string v = headers.Get(h); !v.empty()) relayed.Set(h, v);
    }
    stream = Contains(headers.Get("Content-Type"), "text/event-stream");
    begun = true;
    if (!w.Begin(st, relayed)) return errClientGone;
    return {};
  };
  up.body_sink = [&](std::string_view piece) -> Error {
    if (!w.Write(piece) || !w.Flush()) return errClientGone;
    if (countTokens) return {};
    if (stream) {
      meter.Write(piece);
    } else if (!overlong) {
      if (whole.size() + piece.size() > kMaxCountedJSON) {
        overlong = true;
        whole.clear();
      } else {
        whole.append(piece);
      }
    }
    return {};
  };
  // The share token travels with this request only: a redirect is relayed, never
  // followed.
  Result<net::HttpResponse> resp = Transport.WithoutRedirects().WithTimeout(kUpstreamTimeout).Do(req.ctx, up);
  if (!begun) return {status == 0 ? 502 : status, false, {}};

  forwardResult out{status, true, {}};
  out.answer.drop_connection = !resp;  // an answer cut short reaches the client as such
  if (countTokens) return out;
  // Counted the way the supplier's endpoint counts: a stream by each counter's
  // largest value, also when it was cut short (it used the tokens it carried); a JSON
  // answer once whole.
  shareendpoint::Usage counted;
  bool seen = false;
  if (stream) {
    meter.Finish();
    counted = meter.Counted();
    seen = meter.Seen();
  } else if (resp && !overlong) {
    counted = shareendpoint::ParseUsageJSON(whole);
    seen = carriesUsage(whole);
  }
  if (Usage && seen && status == 200) {
    Usage->ReportUsage(sharerouter::Usage{s.workspaceID, s.taskID, e.SupplierUserID, upstreamModel, counted});
  }
  return out;
}

}  // namespace tavix::sharerouter
