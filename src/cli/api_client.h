// The command line's REST client: JSON requests to the server's API with the
// identifying headers of this tool, one configurable time-out, and every failure
// turned into an HTTPError (an answer of status 400 or above) or a NetworkError (no
// answer at all), so that the entry prints the right sentence and exit code.
//
//   auto client = NewAPIClient(serverURL, workspaceID, token, inv.env);
//   auto [ctx, cancel] = APIContext(inv.ctx, inv.env);
//   Issue issue;                                   // has Error FromJSON(const Json&, Issue&)
//   Error err = client->GetJSON(ctx, "/api/issues/" + id, &issue);
//   cancel();
//
// Request bodies are OrderedJson, so a Json value, a braced literal or any record
// with to_json(OrderedJson&, const T&) can be passed as it is. Answers are decoded
// into what `out` points at (see DecodeInto).
#pragma once

#include <concepts>
#include <cstddef>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"
#include "net/http_headers.h"

namespace tavix::cli {

inline constexpr Duration defaultHTTPTimeout = std::chrono::seconds(30);
inline constexpr Duration apiContextGrace = std::chrono::seconds(5);
// The most DownloadFile keeps; a longer body is refused, not cut.
inline constexpr std::size_t kMaxDownloadBytes = std::size_t{500} << 20;
// The body limit of JSON answers; a longer answer is not decoded.
inline constexpr std::size_t kMaxJSONResponseBytes = net::kDefaultBodyLimit;

// A record that decodes itself from JSON the way the rest of the code base does:
// `Error FromJSON(const Json&, T&)`, found by argument-dependent lookup.
template <class T>
concept JSONRecord = requires(const Json& j, T& out) {
  { FromJSON(j, out) } -> std::same_as<Error>;
};

// Where an answer's JSON goes. Built implicitly from a pointer:
//   nullptr / nothing   the answer is not decoded at all
//   Json*               the first JSON value of the body, whatever it is
//   T*                  a JSONRecord (unknown keys ignored, missing keys keep defaults)
//   std::vector<T>*     a JSON list of JSONRecords; null gives an empty list
class DecodeInto {
 public:
  DecodeInto() = default;
  DecodeInto(std::nullptr_t) {}
  DecodeInto(Json* out) : target_(out), fn_(&decodeJson) {}
  template <JSONRecord T>
  DecodeInto(T* out) : target_(out), fn_(&decodeRecord<T>) {}
  template <JSONRecord T>
  DecodeInto(std::vector<T>* out) : target_(out), fn_(&decodeList<T>) {}

  explicit operator bool() const { return target_ != nullptr; }
  // Decodes an already parsed value into the target (nothing when there is none).
  Error Decode(const Json& value) const { return target_ ? fn_(value, target_) : Error(); }

 private:
  using Fn = Error (*)(const Json&, void*);
  static Error decodeJson(const Json& value, void* out) {
    *static_cast<Json*>(out) = value;
    return {};
  }
  template <class T>
  static Error decodeRecord(const Json& value, void* out) {
    return FromJSON(value, *static_cast<T*>(out));
  }
  template <class T>
  static Error decodeList(const Json& value, void* out) {
    auto& list = *static_cast<std::vector<T>*>(out);
    if (value.is_null()) {
      list.clear();
      return {};
    }
    if (!value.is_array()) return listTypeError(value);
    std::vector<T> items(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (Error err = FromJSON(value[i], items[i])) return err;
    }
    list = std::move(items);
    return {};
  }
  static Error listTypeError(const Json& value);

  void* target_ = nullptr;
  Fn fn_ = nullptr;
};

// A size limit as messages give it: "500 MiB", or "4096 bytes" when not whole MiB.
std::string limitText(std::size_t limit);

// "EOF": an answer without any JSON value was to be decoded.
extern const Error ErrEOF;

// Decodes the first JSON value of `body` into `out`, ignoring what follows it. A body
// that is empty or only white space fails with ErrEOF, as a stream decoder reports
// the end of its input. Nothing is read when `out` has no target.
Error decodeJSONBody(std::string_view body, const DecodeInto& out);

// The answer's headers of GetJSONWithHeaders, and its error. The headers are set
// whenever an answer below 400 arrived, even when decoding it failed.
struct HeadersResult {
  net::HttpHeaders Headers;
  Error Err;
};

// The client record. It holds no lock and its operations never change it, so one
// client may serve several threads; copies share the connections of HTTPClient.
// How a JSON verb reports an answer it cannot decode.
enum class ReplyDetail {
  Quoted,  // the decoder's message, which may quote part of the answer
  Hidden,  // a fixed message: the answer holds secrets that must not reach the screen or a log
};

struct APIClient {
  std::string BaseURL;      // without trailing slashes; paths are appended to it
  std::string WorkspaceID;  // empty before a workspace is known
  std::string Token;        // bearer token; empty for anonymous requests
  std::string AgentID;      // set inside an agent's execution context
  std::string TaskID;       // likewise
  net::HttpClient HTTPClient;  // its time-out applies to every request
  std::string Platform;     // override of ClientPlatform when non-empty
  std::string Version;      // override of ClientVersion() when non-empty
  std::string OS;           // override of the operating system's name when non-empty
  // Body transfers (downloads, uploads): how long one may move nothing, and where its
  // progress line goes (null: none, as when standard error is not a terminal).
  Duration TransferIdle = std::chrono::seconds(60);
  std::ostream* ProgressOut = nullptr;

  // JSON requests. `path` follows BaseURL, starts with "/" and may carry a query.
  Error GetJSON(const Context& ctx, std::string_view path, DecodeInto out = {}) const;
  HeadersResult GetJSONWithHeaders(const Context& ctx, std::string_view path,
                                   DecodeInto out = {}) const;
  Error DeleteJSON(const Context& ctx, std::string_view path) const;
  Error DeleteJSONResponse(const Context& ctx, std::string_view path, DecodeInto out = {}) const;
  // The answer is never decoded.
  Error DeleteJSONWithBody(const Context& ctx, std::string_view path,
                           const OrderedJson& body = nullptr) const;
  Error PostJSON(const Context& ctx, std::string_view path, const OrderedJson& body,
                 DecodeInto out = {}) const;
  // `extra` is set after the standard headers, so it replaces one of the same name.
  Error PostJSONWithHeaders(const Context& ctx, std::string_view path, const OrderedJson& body,
                            DecodeInto out, const std::map<std::string, std::string>& extra) const;
  Error PutJSON(const Context& ctx, std::string_view path, const OrderedJson& body,
                DecodeInto out = {}) const;
  Error PatchJSON(const Context& ctx, std::string_view path, const OrderedJson& body,
                  DecodeInto out = {}) const;
  // A request whose JSON body the caller has already encoded (`bodyText`, sent as it
  // is with Content-Type "application/json"; nullopt sends no body at all), with the
  // standard headers and `extraHeaders`; answers and failures as for PostJSON.
  Error SendJSONText(const Context& ctx, std::string_view method, std::string_view path,
                     const std::optional<std::string>& bodyText, DecodeInto out = {},
                     const std::map<std::string, std::string>& extraHeaders = {},
                     ReplyDetail detail = ReplyDetail::Quoted) const;

  // POSTs a skill archive as the form part "file" (named after the last element of
  // `fileName`), with the field "on_conflict" when `onConflict` is non-empty, to
  // "/api/skills/import". The time-out stretches to the context's deadline.
  Error ImportSkillFile(const Context& ctx, std::string_view data, std::string_view fileName,
                        std::string_view onConflict, DecodeInto out = {}) const;

  // The bytes at `url`: an absolute http:// or https:// URL is fetched as it is and
  // without any of the standard headers (it may belong to a storage service); any
  // other text is a path under BaseURL and gets them. A body longer than 500 MiB
  // fails with "download exceeds 500 MiB".
  Result<std::string> DownloadFile(const Context& ctx, std::string_view url) const;
  // DownloadFile with another size limit.
  Result<std::string> downloadFileLimited(const Context& ctx, std::string_view url,
                                          std::size_t limit) const;

  // The GET of DownloadFile for `url`, headers set, not yet sent.
  Result<net::HttpRequest> downloadRequest(std::string_view url) const;

  // GET BaseURL + "/health" without the standard headers: the answer's trimmed text.
  Result<std::string> HealthCheck(const Context& ctx) const;

  // The pieces the operations are built from, for the client's other operations
  // (attachment uploads) in files of their own.

  // Sets the standard headers, each replacing an earlier value of its name:
  // Authorization, X-Workspace-ID, X-Agent-ID, X-Task-ID when known, then
  // X-Client-Platform, X-Client-Version and X-Client-OS.
  void setHeaders(net::HttpHeaders& headers) const;
  // HTTPClient, or a copy of it whose time-out is the time left until the context's
  // deadline when that is longer.
  net::HttpClient stretchedClient(const Context& ctx) const;
  // Sends `req` through `http`: a failure of the exchange comes back as a
  // NetworkError, a request that cannot be sent (a malformed URL) unchanged. Any
  // status is returned as an answer.
  Result<net::HttpResponse> send(const Context& ctx, const net::HttpClient& http,
                                 const net::HttpRequest& req) const;
  // POSTs a multipart form to BaseURL + path with the standard headers through
  // `http`; an answer of status 400 or above becomes an HTTPError naming `path`.
  Result<net::HttpResponse> postForm(const Context& ctx, const net::HttpClient& http,
                                     std::string_view path, net::MultipartForm form) const;
  // An HTTPError for an answer, with the token removed from the body should the
  // server have echoed it.
  Error httpError(std::string_view method, std::string_view path,
                  const net::HttpResponse& resp) const;
  // `err` with every occurrence of the token replaced: answers are outside bytes, and
  // a decoder quoting one back (or a transport text naming a redirect) must not show
  // the credential the request carried.
  Error withoutToken(Error err) const;

 private:
  Error doJSON(const Context& ctx, const char* method, std::string_view path,
               const OrderedJson* body, const DecodeInto& out,
               const std::map<std::string, std::string>* extra,
               net::HttpHeaders* answerHeaders) const;
  Error doJSONText(const Context& ctx, const char* method, std::string_view path,
                   const std::string* bodyText, const DecodeInto& out,
                   const std::map<std::string, std::string>* extra,
                   net::HttpHeaders* answerHeaders, ReplyDetail detail = ReplyDetail::Quoted) const;
};

// `baseURL` without its trailing slashes, the workspace and token as given, and an
// HTTP client whose time-out is httpTimeout of `env` now.
std::shared_ptr<APIClient> NewAPIClient(std::string_view baseURL, std::string workspaceID,
                                        std::string token, const Env& env);
std::shared_ptr<APIClient> NewAPIClient(std::string_view baseURL, std::string workspaceID,
                                        std::string token);

// TAVIX_HTTP_TIMEOUT, trimmed: a positive duration ("45s", "1m30s"), else a positive
// whole number of seconds ("90"), else 30 s; anything above a hundred years is held
// there, so deadlines built from it cannot overflow. Read at every call.
Duration httpTimeout(const Env& env);
Duration httpTimeout();
// The time-out TAVIX_HTTP_TIMEOUT sets as httpTimeout reads it; nullopt when it is
// unset or unusable.
std::optional<Duration> httpTimeoutSetting(const Env& env);
// httpTimeout plus 5 s, so the HTTP client's own time-out fires first.
Duration APITimeout(const Env& env);
Duration APITimeout();
// The larger of APITimeout and `minimum`.
Duration AtLeastAPITimeout(Duration minimum, const Env& env);
Duration AtLeastAPITimeout(Duration minimum);
// A child of `parent` that expires after APITimeout; cancel it when the operation ends.
std::pair<Context, CancelFunc> APIContext(const Context& parent, const Env& env);
std::pair<Context, CancelFunc> APIContext(const Context& parent = Context::Background());

}  // namespace tavix::cli
