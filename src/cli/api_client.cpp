/*
 * Builds, sends and judges the REST requests of the command line. The JSON verbs meet in doJSON,
 * which encodes the body, and doJSONText, which sets headers, sends, checks the status and only
 * then decodes; uploads, downloads and the health check build their own requests but share send.
 * Error texts pass through withoutToken or httpError wherever a request carrying the token could
 * have it echoed. The time-out functions read the environment when called, and NewAPIClient fixes
 * their result in the client it returns.
 */
#include "cli/api_client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/client_version.h"
#include "cli/errors.h"
#include "cli/transfer.h"
#include "net/transport_error.h"
#include "net/url.h"
#include "platform/sysinfo.h"

namespace tavix::cli {
namespace {

// Serves as the edge before which httpError must have replaced the token, and as the body limit of
// HealthCheck.
constexpr std::size_t kMaxErrorBody = 4096;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr const char* kSkillImportPath = "/api/skills/import";
// What an echoed token is replaced with in error texts.
constexpr const char* kRedactedToken = "[REDACTED]";

// A whole number as Go's strconv.Atoi reads it: an optional sign and decimal digits
// that fit 64 bits.
bool parseWholeNumber(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t v = 0;
  // The negative range reaches one further than the positive one, so -9223372036854775808 is
  // accepted while the same digits without a sign are not.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never passes the limit. With the positive limit
    // 9223372036854775807 and v at 922337203685477580, a next digit 7 gives (limit - 7) / 10 =
    // 922337203685477580 and passes, while 8 gives 922337203685477579 and is refused.
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  // Negates while still unsigned: for a magnitude of 2^63 a signed negation would overflow,
  // whereas 0 - v wraps to the right bit pattern.
  out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

// The longest HTTP time-out: any larger setting is held here, so that adding it to a
// clock reading can never overflow.
constexpr Duration kMaxHTTPTimeout = std::chrono::hours(24 * 365 * 100);

// a + b for non-negative durations, held at the largest duration instead of wrapping.
Duration saturatingAdd(Duration a, Duration b) {
  // The subtraction cannot overflow because b is not negative; comparing a + b with the maximum
  // would come too late.
  if (a > Duration::max() - b) return Duration::max();
  return a + b;
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string limitText(std::size_t limit) {
  // Only whole multiples are shortened: 1572864, which is one and a half MiB, is printed as
  // "1572864 bytes".
  if (limit % kMiB == 0) return std::to_string(limit / kMiB) + " MiB";
  return std::to_string(limit) + " bytes";
}

const Error ErrEOF = NewError("EOF");

Error DecodeInto::listTypeError(const Json& value) {
  return Errorf("json: cannot unmarshal {} into list", value.type_name());
}

Error decodeJSONBody(std::string_view body, const DecodeInto& out) {
  // Comes before the blank test, so a call that wants no answer succeeds on an empty body, while
  // one with a target gets ErrEOF.
  if (!out) return {};
  bool blank = true;
  for (char c : body) {
    if (!isJSONSpace(c)) {
      blank = false;
      break;
    }
  }
  if (blank) return ErrEOF;
  auto value = DecodeFirstJSON(body);
  if (!value) return value.error();
  return out.Decode(*value);
}

// ---- construction and time-outs ----

std::optional<Duration> httpTimeoutSetting(const Env& env) {
  std::string raw = TrimSpace(env.Get("TAVIX_HTTP_TIMEOUT"));
  if (raw.empty()) return std::nullopt;
  // A value that is no duration, or not a positive one, falls through to the whole-number reading;
  // "0" and "-5s" fail both and count as unset.
  if (auto d = ParseDuration(raw); d && *d > Duration::zero()) return std::min(*d, kMaxHTTPTimeout);
  std::int64_t seconds = 0;
  // A count of seconds beyond what a duration holds is as unusable as text.
  constexpr std::int64_t maxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  // The upper bound has to be checked before the count becomes a Duration, since that conversion
  // multiplies and could overflow. Counts that pass but exceed 3153600000 seconds, a hundred years
  // of 365 days, are then held at that cap.
  if (parseWholeNumber(raw, seconds) && seconds > 0 && seconds <= maxSeconds) {
    return std::min<Duration>(std::chrono::seconds(seconds), kMaxHTTPTimeout);
  }
  return std::nullopt;
}

Duration httpTimeout(const Env& env) { return httpTimeoutSetting(env).value_or(defaultHTTPTimeout); }

Duration httpTimeout() { return httpTimeout(Env::FromProcess()); }

// With the variable unset this is 30 s + 5 s = 35 s.
Duration APITimeout(const Env& env) { return saturatingAdd(httpTimeout(env), apiContextGrace); }

Duration APITimeout() { return APITimeout(Env::FromProcess()); }

Duration AtLeastAPITimeout(Duration minimum, const Env& env) {
  Duration t = APITimeout(env);
  // With the default of 35 s, a minimum of 60 s gives 60 s and one of 10 s gives 35 s.
  return minimum > t ? minimum : t;
}

Duration AtLeastAPITimeout(Duration minimum) {
  return AtLeastAPITimeout(minimum, Env::FromProcess());
}

std::pair<Context, CancelFunc> APIContext(const Context& parent, const Env& env) {
  Duration t = APITimeout(env);
  if (t < Duration::zero()) t = Duration::zero();
  return WithTimeout(parent, t);
}

std::pair<Context, CancelFunc> APIContext(const Context& parent) {
  return APIContext(parent, Env::FromProcess());
}

std::shared_ptr<APIClient> NewAPIClient(std::string_view baseURL, std::string workspaceID,
                                        std::string token, const Env& env) {
  auto c = std::make_shared<APIClient>();
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  c->BaseURL = std::string(baseURL);
  c->WorkspaceID = std::move(workspaceID);
  c->Token = std::move(token);
  // The time-out is read once here; a later change of the variable reaches new clients, not this
  // one.
  c->HTTPClient = net::HttpClient(httpTimeout(env));
  c->TransferIdle = transferIdleTimeout(env);
  return c;
}

std::shared_ptr<APIClient> NewAPIClient(std::string_view baseURL, std::string workspaceID,
                                        std::string token) {
  return NewAPIClient(baseURL, std::move(workspaceID), std::move(token), Env::FromProcess());
}

// ---- building blocks ----

void APIClient::setHeaders(net::HttpHeaders& headers) const {
  // Unknown identities are left out instead of being sent as empty headers. The three client
  // headers below fall back to this build's own values when their override is empty, and are
  // dropped only if the fallback is empty as well.
  if (!Token.empty()) {
    std::string bearer = "Bearer ";
    bearer += Token;
    headers.Set("Authorization", std::move(bearer));
  }
  if (!WorkspaceID.empty()) headers.Set("X-Workspace-ID", WorkspaceID);
  if (!AgentID.empty()) headers.Set("X-Agent-ID", AgentID);
  if (!TaskID.empty()) headers.Set("X-Task-ID", TaskID);
  std::string platform = Platform.empty() ? std::string(ClientPlatform) : Platform;
  if (!platform.empty()) headers.Set("X-Client-Platform", std::move(platform));
  std::string version = Version.empty() ? ClientVersion() : Version;
  if (!version.empty()) headers.Set("X-Client-Version", std::move(version));
  std::string os = OS.empty() ? std::string(platform::ClientOSName()) : OS;
  if (!os.empty()) headers.Set("X-Client-OS", std::move(os));
}

net::HttpClient APIClient::stretchedClient(const Context& ctx) const {
  if (auto deadline = ctx.Deadline()) {
    // The time left is measured at the call, so ask for the client right before sending. With a 30
    // s time-out, a deadline five minutes away gives a copy with about five minutes; one 10 s
    // away, or already past, leaves the time-out at 30 s.
    Duration left = *deadline - std::chrono::steady_clock::now();
    if (left > HTTPClient.Timeout()) return HTTPClient.WithTimeout(left);
  }
  return HTTPClient;
}

Result<net::HttpResponse> APIClient::send(const Context& ctx, const net::HttpClient& http,
                                          const net::HttpRequest& req) const {
  auto resp = http.Do(ctx, req);
  if (resp) return resp;
  // Only a failed exchange is a network failure; a request that could not even be
  // formed (bad URL, bad header) is the caller's error as it stands.
  if (As<net::TransportError>(resp.error())) {
    // Wrapping comes before scrubbing, so that text added from the method and URL is covered too.
    return Fail(withoutToken(wrapTransport(req.method, req.url, resp.error())));
  }
  return Fail(withoutToken(resp.error()));
}

Error APIClient::withoutToken(Error err) const {
  // The empty-token test is needed: an empty string is found in every text, so each error would go
  // on to be rewritten.
  if (!err || Token.empty()) return err;
  std::string text = err.Message();
  // An error that does not contain the token is handed back as the same object, with its type and
  // causes intact.
  if (text.find(Token) == std::string::npos) return err;
  auto scrub = [&](const std::string& s) { return ReplaceAll(s, Token, kRedactedToken); };
  // The kind of a network failure still decides the sentence and the exit code.
  if (const auto* n = As<NetworkError>(err); n && n == err.get()) {
    // Rebuilt only when the NetworkError is the outermost error. Its cause becomes a plain error
    // holding the scrubbed text, so the original chain, which still has the token, is not carried
    // along.
    return MakeError<NetworkError>(n->Kind, scrub(n->Op), NewError(scrub(n->Err.Message())), n->Server);
  }
  // Here the type is given up along with the causes; only the scrubbed message survives.
  return NewError(scrub(text));
}

Error APIClient::httpError(std::string_view method, std::string_view path,
                           const net::HttpResponse& resp) const {
  std::string_view body = resp.body;
  // Declared outside the branch because `body` may view it until newHTTPError has been called. The
  // text copied into it reaches one token length past the edge: a 40-byte token starting at byte
  // 4090 ends at 4130, inside the 4136 bytes searched, and is therefore matched whole.
  std::string scrubbed;
  if (!Token.empty() && body.find(Token) != std::string_view::npos) {
    // Only the first 4096 bytes are kept; a token across that edge must not leave a
    // prefix behind, so the replacement runs before the cut.
    scrubbed = ReplaceAll(body.substr(0, kMaxErrorBody + Token.size()), Token, kRedactedToken);
    body = scrubbed;
  }
  return newHTTPError(std::string(method), std::string(path), resp.status, body);
}

// The HTTP client is a parameter so that an upload can pass the result of stretchedClient and
// outlast the usual time-out.
Result<net::HttpResponse> APIClient::postForm(const Context& ctx, const net::HttpClient& http,
                                              std::string_view path,
                                              net::MultipartForm form) const {
  net::HttpRequest req;
  req.method = "POST";
  req.url = net::JoinURLPath(BaseURL, path);
  req.form = std::move(form);
  setHeaders(req.headers);
  auto resp = send(ctx, http, req);
  if (!resp) return resp;
  if (resp->status >= 400) return Fail(httpError(req.method, path, *resp));
  return resp;
}

Error APIClient::doJSON(const Context& ctx, const char* method, std::string_view path,
                        const OrderedJson* body, const DecodeInto& out,
                        const std::map<std::string, std::string>* extra,
                        net::HttpHeaders* answerHeaders) const {
  // A null pointer means no body and no Content-Type. A pointer to a JSON null is still a body,
  // which is what DeleteJSONWithBody sends when its argument is omitted.
  if (!body) return doJSONText(ctx, method, path, nullptr, out, extra, answerHeaders);
  std::string text = MarshalGo(*body);
  return doJSONText(ctx, method, path, &text, out, extra, answerHeaders);
}

Error APIClient::doJSONText(const Context& ctx, const char* method, std::string_view path,
                            const std::string* bodyText, const DecodeInto& out,
                            const std::map<std::string, std::string>* extra,
                            net::HttpHeaders* answerHeaders, ReplyDetail detail) const {
  net::HttpRequest req;
  req.method = method;
  req.url = net::JoinURLPath(BaseURL, path);
  req.body_limit = kMaxJSONResponseBytes;
  if (bodyText) {
    req.body = *bodyText;
    req.headers.Set("Content-Type", "application/json");
  }
  // Runs before the extra headers are applied; swapping the two steps would let the standard
  // values win over the caller's.
  setHeaders(req.headers);
  if (extra) {
    for (const auto& [name, value] : *extra) req.headers.Set(name, value);
  }
  auto resp = send(ctx, HTTPClient, req);
  if (!resp) return resp.error();
  if (resp->status >= 400) return httpError(req.method, path, *resp);
  // Copied before any decoding, so that GetJSONWithHeaders can return the headers together with a
  // decoding error.
  if (answerHeaders) *answerHeaders = resp->headers;
  // Without a target the body does not matter, so even one cut at the limit counts as success.
  if (!out) return {};
  if (resp->body_truncated) {
    // A cut answer could still parse (a long number, say) and be silently wrong.
    return Errorf("decode response: body exceeds {}", limitText(kMaxJSONResponseBytes));
  }
  Error err = decodeJSONBody(resp->body, out);
  // Replaces whatever the decoder reported, ErrEOF included, so a caller asking for Hidden cannot
  // tell an empty answer from a malformed one.
  if (err && detail == ReplyDetail::Hidden) {
    return NewError("decode response: the answer is not the JSON that was expected");
  }
  // A null error passes through unchanged, so this is the successful return as well.
  return withoutToken(err);
}

// ---- JSON verbs ----

Error APIClient::GetJSON(const Context& ctx, std::string_view path, DecodeInto out) const {
  return doJSON(ctx, "GET", path, nullptr, out, nullptr, nullptr);
}

HeadersResult APIClient::GetJSONWithHeaders(const Context& ctx, std::string_view path,
                                            DecodeInto out) const {
  HeadersResult r;
  // Both parts are filled by the one call: the headers stay empty when the exchange fails or the
  // status is 400 or above.
  r.Err = doJSON(ctx, "GET", path, nullptr, out, nullptr, &r.Headers);
  return r;
}

Error APIClient::DeleteJSON(const Context& ctx, std::string_view path) const {
  return DeleteJSONResponse(ctx, path, {});
}

Error APIClient::DeleteJSONResponse(const Context& ctx, std::string_view path,
                                    DecodeInto out) const {
  return doJSON(ctx, "DELETE", path, nullptr, out, nullptr, nullptr);
}

Error APIClient::DeleteJSONWithBody(const Context& ctx, std::string_view path,
                                    const OrderedJson& body) const {
  return doJSON(ctx, "DELETE", path, &body, {}, nullptr, nullptr);
}

Error APIClient::PostJSON(const Context& ctx, std::string_view path, const OrderedJson& body,
                          DecodeInto out) const {
  return doJSON(ctx, "POST", path, &body, out, nullptr, nullptr);
}

Error APIClient::PostJSONWithHeaders(const Context& ctx, std::string_view path,
                                     const OrderedJson& body, DecodeInto out,
                                     const std::map<std::string, std::string>& extra) const {
  return doJSON(ctx, "POST", path, &body, out, &extra, nullptr);
}

Error APIClient::PutJSON(const Context& ctx, std::string_view path, const OrderedJson& body,
                         DecodeInto out) const {
  return doJSON(ctx, "PUT", path, &body, out, nullptr, nullptr);
}

Error APIClient::PatchJSON(const Context& ctx, std::string_view path, const OrderedJson& body,
                           DecodeInto out) const {
  return doJSON(ctx, "PATCH", path, &body, out, nullptr, nullptr);
}

Error APIClient::SendJSONText(const Context& ctx, std::string_view method, std::string_view path,
                              const std::optional<std::string>& bodyText, DecodeInto out,
                              const std::map<std::string, std::string>& extraHeaders, ReplyDetail detail) const {
  // The view need not end in a null character, which the C string taken by doJSONText requires, so
  // the copy has to live until that call returns.
  const std::string verb(method);
  return doJSONText(ctx, verb.c_str(), path, bodyText ? &*bodyText : nullptr, out, &extraHeaders, nullptr, detail);
}

// ---- files and health ----

Error APIClient::ImportSkillFile(const Context& ctx, std::string_view data,
                                 std::string_view fileName, std::string_view onConflict,
                                 DecodeInto out) const {
  net::MultipartForm form;
  // Only the last path element is sent, "demo.zip" for "skills/demo.zip", which keeps local
  // directory names out of the form.
  form.AddFile("file", PathBase(fileName), std::string(data), "application/octet-stream");
  if (!onConflict.empty()) form.AddField("on_conflict", std::string(onConflict));
  auto resp = postForm(ctx, stretchedClient(ctx), kSkillImportPath, std::move(form));
  // Statuses of 400 and above have already become errors in postForm, so what remains below is an
  // accepted import.
  if (!resp) return resp.error();
  return withoutToken(decodeJSONBody(resp->body, out));
}

Result<std::string> APIClient::DownloadFile(const Context& ctx, std::string_view url) const {
  return downloadFileLimited(ctx, url, kMaxDownloadBytes);
}

Result<net::HttpRequest> APIClient::downloadRequest(std::string_view url) const {
  // Only the lower-case schemes count as absolute; anything else is a server path.
  bool absolute = HasPrefix(url, "http://") || HasPrefix(url, "https://");
  net::HttpRequest req;
  req.method = "GET";
  if (absolute) {
    req.url = std::string(url);
  } else {
    // Matters for server paths alone; an absolute URL can be fetched by a client that has no
    // BaseURL.
    if (BaseURL.empty()) {
      return Fail(Errorf("download URL {} is relative but client has no BaseURL", Quote(url)));
    }
    req.url = net::JoinURLPath(BaseURL, url);
    // The token only goes to our own server, never to a storage host.
    setHeaders(req.headers);
  }
  return req;
}

Result<std::string> APIClient::downloadFileLimited(const Context& ctx, std::string_view url,
                                                   std::size_t limit) const {
  auto made = downloadRequest(url);
  if (!made) return Fail(made.error());
  // Refers into `made`, which must stay alive until the request has been sent and any error text
  // built from it.
  net::HttpRequest& req = *made;
  // One byte past the limit tells a body of exactly the limit from a longer one.
  req.body_limit = limit;
  auto resp = send(ctx, HTTPClient, req);
  if (!resp) return Fail(resp.error());
  // Judged before the length, so an oversized error page is reported by its status. The error
  // names the full URL, since `url` may be either a path or an absolute address.
  if (resp->status >= 400) return Fail(httpError(req.method, req.url, *resp));
  if (resp->body_truncated) return Fail(Errorf("download exceeds {}", limitText(limit)));
  // Moved out because the body can be as large as the limit, 500 MiB for DownloadFile, and a copy
  // would briefly double that.
  return std::move(resp->body);
}

Result<std::string> APIClient::HealthCheck(const Context& ctx) const {
  net::HttpRequest req;
  req.method = "GET";
  req.url = net::JoinURLPath(BaseURL, "/health");
  // A longer answer is cut here without an error, unlike in the JSON and download paths: the
  // caller gets the trimmed beginning.
  req.body_limit = kMaxErrorBody;
  auto resp = send(ctx, HTTPClient, req);
  if (!resp) return Fail(resp.error());
  std::string text = TrimSpace(resp->body);
  // Calls newHTTPError directly because this request carried no token that the server could echo.
  if (resp->status >= 400) return Fail(newHTTPError("GET", "/health", resp->status, text));
  return text;
}

}  // namespace tavix::cli
