#include "net/http_client.h"

// The type-checking wrappers are macros that would hide the loaded entry points.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/env.h"
#include "base/scope_exit.h"
#include "base/shared_library.h"
#include "base/strings.h"
#include "net/http_direct.h"
#include "net/proxy.h"
#include "net/url.h"

namespace tavix::net {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl and its tree (the TLS, LDAP, SSH and Kerberos libraries it is built with) are
// loaded at the first request that needs them (a proxy, an upload), not at the start
// of every command.
#define TAVIX_CURL_CALLS(X)                                                                                   \
  X(curl_easy_cleanup) X(curl_easy_getinfo) X(curl_easy_init) X(curl_easy_reset) X(curl_easy_setopt)          \
  X(curl_easy_strerror) X(curl_free) X(curl_global_init) X(curl_mime_addpart) X(curl_mime_data_cb)            \
  X(curl_mime_filedata) X(curl_mime_filename) X(curl_mime_free) X(curl_mime_init) X(curl_mime_name)           \
  X(curl_mime_type) X(curl_multi_add_handle) X(curl_multi_cleanup) X(curl_multi_info_read) X(curl_multi_init) \
  X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_remove_handle) X(curl_multi_strerror)                 \
  X(curl_multi_wakeup) X(curl_slist_append) X(curl_slist_free_all) X(curl_url) X(curl_url_cleanup)            \
  X(curl_url_get) X(curl_url_set) X(curl_url_strerror)

struct CurlCalls {
#define TAVIX_DECLARE(name) decltype(&::name) name = nullptr;
  TAVIX_CURL_CALLS(TAVIX_DECLARE)
#undef TAVIX_DECLARE
};

Result<CurlCalls> loadCurlCalls() {
  auto lib = SharedLibrary::Open("libcurl", {"libcurl.so.4", "libcurl.4.dylib", "libcurl.so"});
  if (!lib) return Fail(lib.error());
  CurlCalls c;
#define TAVIX_RESOLVE(name) \
  if (Error err = lib->Resolve(#name, &c.name)) return Fail(err);
  TAVIX_CURL_CALLS(TAVIX_RESOLVE)
#undef TAVIX_RESOLVE
  return c;
}

// Loaded once, by the first caller; a failure to load stays the answer.
const Result<CurlCalls>& curlCalls() {
  static const Result<CurlCalls> calls = loadCurlCalls();
  return calls;
}

// Only after curlCalls() loaded.
const CurlCalls& Curl() { return *curlCalls(); }


// curl_global_init is not guaranteed to be thread-safe on every libcurl we may meet,
// so it runs once, before the first handle exists.
CURLcode GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = Curl().curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// The components of a URL that decide where a request goes, and what the request
// line and Host header of the direct transport carry.
struct UrlParts {
  std::string scheme, host, port;
  std::string authority;  // as written
  std::string target;     // path and query
};

// Parsed by our own parser, so that a request that needs no libcurl never loads it.
Result<UrlParts> ParseURL(const std::string& url) {
  auto u = net::ParseURL(url);
  if (!u) return Fail(u.error());
  UrlParts parts;
  parts.scheme = u->Scheme;
  if (parts.scheme != "http" && parts.scheme != "https") {
    return Fail(Errorf("unsupported protocol scheme \"{}\"", parts.scheme));
  }
  parts.host = u->Hostname();
  if (parts.host.empty()) return Fail(Errorf("parse \"{}\": no host in request URL", url));
  parts.port = u->Port().empty() ? (parts.scheme == "https" ? "443" : "80") : u->Port();
  parts.authority = u->Host;
  parts.target = u->EscapedPath().empty() ? "/" : u->EscapedPath();
  if (!u->RawQuery.empty() || u->ForceQuery) parts.target += "?" + u->RawQuery;
  return parts;
}

// Credentials and the caller's other headers only go back to the origin they were
// meant for: same scheme (no silent downgrade to cleartext), host and port.
bool SameOrigin(const UrlParts& a, const UrlParts& b) {
  return EqualFoldASCII(a.scheme, b.scheme) && EqualFoldASCII(a.host, b.host) && a.port == b.port;
}

// Go spells the method this way in its URL errors ("Get", "Post").
std::string GoOp(const std::string& method) {
  std::string op;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    op.push_back(c);
  }
  return op;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == ';' ||
        c == '<' || c == '>' || c == '=' || c == '@' || c == '[' || c == ']' || c == '"' ||
        c == '/' || c == '?' || c == '\\' || c == '{' || c == '}') {
      return false;
    }
  }
  return true;
}

// A CR or LF in a value would let it start a header line of its own.
bool ValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool AlwaysHasBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One easy handle driven through its own multi handle: the multi handle's poll can be
// woken from another thread, which is how a context ends a request immediately
// instead of at curl's next progress tick. The multi handle also keeps the
// connections alive between requests of the same pooled pair.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  ~Handles() {
    if (easy) Curl().curl_easy_cleanup(easy);
    if (multi) Curl().curl_multi_cleanup(multi);
  }
};

enum class BodyKind { kNone, kBytes, kFile, kForm };

// What one request of the redirect chain sends.
struct HopSpec {
  std::string method;
  std::string url;
  UrlParts parts;
  HttpHeaders headers;
  BodyKind body = BodyKind::kNone;
  // PEM file of certificate authorities trusted beside the system's; empty: none.
  std::string extra_ca_file;
};

// curl hands over the TLS context after loading the system's authorities; the extra
// ones are added to the same store, so both are trusted.
CURLcode AddExtraCAs(CURL*, void* sslctx, void* ud) {
  const auto* file = static_cast<const std::string*>(ud);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (!store || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// The cursor of an in-memory part or body that curl reads through callbacks, so that
// a large buffer is not copied into curl.
struct MemCursor {
  const std::string* data = nullptr;
  std::size_t pos = 0;
};

size_t MemRead(char* buf, size_t size, size_t n, void* ud) {
  auto* c = static_cast<MemCursor*>(ud);
  size_t len = std::min(size * n, c->data->size() - c->pos);
  std::copy_n(c->data->data() + c->pos, len, buf);
  c->pos += len;
  return len;
}

int MemSeek(void* ud, curl_off_t offset, int origin) {
  auto* c = static_cast<MemCursor*>(ud);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > c->data->size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  c->pos = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The state of one request of the chain, shared with curl's callbacks.
struct Hop {
  const Context* ctx = nullptr;
  const HttpRequest* req = nullptr;
  int status = 0;
  std::vector<HttpHeaders::Entry> fields;
  bool has_location = false;
  std::string body;
  bool headers_done = false;
  bool discard = false;  // a redirect answer: its body is not wanted
  bool truncated = false;
  bool head_sent = false;  // the request's head sink has seen this answer
  Error sink_err;
  FILE* file = nullptr;
  int file_errno = 0;
  // The slice of the file that is the body, and what of it is still to be read.
  std::uint64_t file_offset = 0, file_length = 0, file_left = 0;
  std::vector<MemCursor> cursors;
  // The idle bound: the counts curl last reported and when they last grew.
  TransferCounts counts;
  Clock::time_point last_move = Clock::now();
  bool stalled = false;

  ~Hop() {
    if (file) std::fclose(file);
  }
};

size_t HeaderCallback(char* buf, size_t size, size_t n, void* ud) {
  auto* hop = static_cast<Hop*>(ud);
  size_t len = size * n;
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim answer (100 Continue) came before, or this is the
    // first one. Either way the fields start afresh.
    hop->fields.clear();
    hop->has_location = false;
    hop->headers_done = false;
    hop->status = 0;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      hop->status = code;
    }
    return len;
  }
  if (line.empty()) {
    if (hop->status >= 200 || hop->status == 0) {
      hop->headers_done = true;
      hop->discard = IsRedirectStatus(hop->status) && hop->has_location;
      // A redirect may still be followed; Do hands its head over once it is final.
      if (!hop->discard && hop->req->head_sink) {
        HttpHeaders headers;
        for (const auto& [name, value] : hop->fields) headers.Add(name, value);
        hop->head_sent = true;
        if (Error err = hop->req->head_sink(hop->status, headers)) {
          hop->sink_err = std::move(err);
          return 0;
        }
        // libcurl does not tell when it is about to wait: what the sinks took is
        // passed on at once.
        if (hop->req->body_flush) {
          if (Error err = hop->req->body_flush()) {
            hop->sink_err = std::move(err);
            return 0;
          }
        }
      }
    }
    return len;
  }
  if (hop->headers_done) return len;  // trailers
  if ((line[0] == ' ' || line[0] == '\t') && !hop->fields.empty()) {
    // An obsolete folded continuation of the previous field.
    std::size_t start = line.find_first_not_of(" \t");
    if (start != std::string_view::npos) {
      hop->fields.back().second += ' ';
      hop->fields.back().second += line.substr(start);
    }
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  std::size_t b = value.find_first_not_of(" \t");
  value = b == std::string_view::npos ? std::string_view() : value.substr(b);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (EqualFoldASCII(name, "Location")) hop->has_location = true;
  hop->fields.emplace_back(std::string(name), std::string(value));
  return len;
}

size_t WriteCallback(char* buf, size_t size, size_t n, void* ud) {
  auto* hop = static_cast<Hop*>(ud);
  size_t len = size * n;
  // A redirect's body is not read: the transfer stops at its first byte.
  if (hop->discard) return 0;
  if (hop->req->body_sink) {
    if (Error err = hop->req->body_sink(std::string_view(buf, len))) {
      hop->sink_err = std::move(err);
      return 0;
    }
    if (hop->req->body_flush) {
      if (Error err = hop->req->body_flush()) {
        hop->sink_err = std::move(err);
        return 0;
      }
    }
    return len;
  }
  size_t room = hop->req->body_limit - hop->body.size();
  if (len <= room) {
    hop->body.append(buf, len);
    return len;
  }
  // More than the limit: keep the limit's worth, note it and stop reading.
  hop->body.append(buf, room);
  hop->truncated = true;
  return 0;
}

size_t FileRead(char* buf, size_t size, size_t n, void* ud) {
  auto* hop = static_cast<Hop*>(ud);
  size_t want = static_cast<size_t>(std::min<std::uint64_t>(size * n, hop->file_left));
  if (want == 0) return 0;
  size_t got = std::fread(buf, 1, want, hop->file);
  if (got == 0) {
    // Short of the slice's end: the file shrank while it was sent, or could not be read.
    hop->file_errno = std::ferror(hop->file) && errno ? errno : EIO;
    return CURL_READFUNC_ABORT;
  }
  hop->file_left -= got;
  return got;
}

// Offsets are the body's, so within the slice.
int FileSeek(void* ud, curl_off_t offset, int origin) {
  auto* hop = static_cast<Hop*>(ud);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > hop->file_length) {
    return CURL_SEEKFUNC_FAIL;
  }
  if (fseeko(hop->file, static_cast<off_t>(hop->file_offset + static_cast<std::uint64_t>(offset)), SEEK_SET) != 0) {
    return CURL_SEEKFUNC_FAIL;
  }
  hop->file_left = hop->file_length - static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int ProgressCallback(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* hop = static_cast<Hop*>(ud);
  if (hop->ctx->Done()) return 1;
  const auto now = Clock::now();
  TransferCounts counts{static_cast<std::uint64_t>(std::max<curl_off_t>(ulnow, 0)),
                        static_cast<std::uint64_t>(std::max<curl_off_t>(dlnow, 0))};
  if (counts.sent != hop->counts.sent || counts.received != hop->counts.received) {
    hop->counts = counts;
    hop->last_move = now;
    if (hop->req->on_progress) hop->req->on_progress(counts);
    return 0;
  }
  // Curl calls in at least once a second while it waits, so a pause is seen within
  // about a second of the bound.
  const Duration idle = hop->req->idle_timeout;
  if (idle > Duration::zero() && now - hop->last_move >= idle) {
    hop->stalled = true;
    return 1;
  }
  return 0;
}

std::string StallDetail(Duration idle) { return "no data for " + FormatDuration(idle) + " (transfer stalled)"; }

Error ContextFailure(const Error& ctxErr, const std::string& op, const std::string& url) {
  bool deadline = Is(ctxErr, ErrDeadlineExceeded);
  return MakeError<TransportError>(deadline ? TransportCategory::kTimeout : TransportCategory::kCanceled, op,
                                   url, ctxErr.Message(), ctxErr);
}

bool IsTLSCode(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// Turns curl's failure of one transfer into a TransportError worded like Go's.
Error CurlFailure(CURLcode code, long osErrno, const char* errbuf, const std::string& op, const HopSpec& hop) {
  std::string curlText = errbuf && *errbuf ? errbuf : Curl().curl_easy_strerror(code);
  Error errnoCause = osErrno != 0 ? ErrnoErr(static_cast<int>(osErrno)) : Error();
  std::string addr = hop.parts.host + ":" + hop.parts.port;
  auto make = [&](TransportCategory c, std::string detail, Error cause) {
    return MakeError<TransportError>(c, op, hop.url, std::move(detail), std::move(cause));
  };
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return make(TransportCategory::kTimeout, curlText + " (Client.Timeout exceeded)", errnoCause);
    case CURLE_COULDNT_RESOLVE_HOST:
      return make(TransportCategory::kDNS, fmt::format("dial tcp: lookup {}: no such host", hop.parts.host),
                  Error());
    case CURLE_COULDNT_RESOLVE_PROXY:
      return make(TransportCategory::kDNS, fmt::format("proxyconnect tcp: {}: no such host", curlText), Error());
    case CURLE_COULDNT_CONNECT: {
      if (osErrno == ECONNREFUSED) {
        return make(TransportCategory::kRefused, fmt::format("dial tcp {}: connect: connection refused", addr),
                    errnoCause);
      }
      TransportCategory c = osErrno == ETIMEDOUT ? TransportCategory::kTimeout : TransportCategory::kOther;
      std::string why = errnoCause ? errnoCause.Message() : curlText;
      return make(c, fmt::format("dial tcp {}: connect: {}", addr, why), errnoCause);
    }
    default:
      break;
  }
  if (IsTLSCode(code)) return make(TransportCategory::kTLS, "tls: " + curlText, errnoCause);
  if (code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_BAD_CONTENT_ENCODING) {
    return make(TransportCategory::kMalformedAnswer, curlText, errnoCause);
  }
  const std::string lower = ToLower(curlText);
  if (Contains(lower, "too large response header") || Contains(lower, "giant realloc for header")) {
    return make(TransportCategory::kHeaderTooLarge, curlText, errnoCause);
  }
  return make(TransportCategory::kOther, curlText, errnoCause);
}

// The outcome of one transfer of the chain.
struct HopResult {
  Error err;  // set: the whole request fails with it
  std::string redirect_url;
};

}  // namespace

struct HttpClient::Pool {
  // The connections of the direct transport.
  detail::DirectPool direct;
  // libcurl's handles, for what the direct transport does not carry.
  std::mutex mu;
  std::vector<std::shared_ptr<Handles>> idle;

  static constexpr std::size_t kMaxIdle = 8;

  Result<std::shared_ptr<Handles>> Get() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    if (!curlCalls()) return Fail(curlCalls().error());
    if (GlobalInit() != CURLE_OK) return Fail(NewError("curl: global initialisation failed"));
    auto h = std::make_shared<Handles>();
    h->multi = Curl().curl_multi_init();
    h->easy = Curl().curl_easy_init();
    if (!h->multi || !h->easy) return Fail(NewError("curl: cannot create a handle"));
    return h;
  }

  void Put(std::shared_ptr<Handles> h) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(h));
  }
};

namespace {

// Deadlines of one Do call: the client's time-out and the context's deadline.
struct Limits {
  std::optional<Clock::time_point> client;
  std::optional<Clock::time_point> ctx;

  std::optional<Clock::time_point> Earliest() const {
    if (client && ctx) return std::min(*client, *ctx);
    return client ? client : ctx;
  }
  // A curl time-out came from the context's deadline rather than from the client's.
  bool ContextBinds() const { return ctx && (!client || *ctx <= *client); }
};

HopResult RunHop(Handles& h, const Context& ctx, const HttpRequest& req, const HopSpec& spec, const Limits& limits,
                 const std::string& op, Hop& hop) {
  CURL* e = h.easy;
  Curl().curl_easy_reset(e);
  h.errbuf[0] = '\0';
  hop.ctx = &ctx;
  hop.req = &req;

  if (auto until = limits.Earliest()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
    if (left.count() <= 0) {
      if (limits.ContextBinds()) return {ContextFailure(ErrDeadlineExceeded, op, spec.url), {}};
      return {MakeError<TransportError>(TransportCategory::kTimeout, op, spec.url,
                                        "request timed out (Client.Timeout exceeded)"),
              {}};
    }
    Curl().curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  Curl().curl_easy_setopt(e, CURLOPT_URL, spec.url.c_str());
  Curl().curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Name resolution runs on a thread of curl's; without this, ending a transfer that
  // is still resolving waits for the resolver (up to the name servers' own time-outs,
  // ~10 s) instead of leaving it to finish alone, and no time-out or cancel holds.
  Curl().curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  Curl().curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  Curl().curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Curl().curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h.errbuf);
  Curl().curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HeaderCallback);
  Curl().curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  Curl().curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteCallback);
  Curl().curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  Curl().curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  Curl().curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
  Curl().curl_easy_setopt(e, CURLOPT_XFERINFODATA, &hop);
  if (IsLoopbackHost(spec.parts.host)) Curl().curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (!spec.extra_ca_file.empty()) {
    // A cached store would be shared with requests that must not trust these.
    Curl().curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    Curl().curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCAs);
    Curl().curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &spec.extra_ca_file);
  }

  // The body and the method.
  std::unique_ptr<curl_mime, decltype(&::curl_mime_free)> mime(nullptr, Curl().curl_mime_free);
  bool customMethod = spec.method != "POST";
  switch (spec.body) {
    case BodyKind::kForm: {
      mime.reset(Curl().curl_mime_init(e));
      hop.cursors.reserve(req.form->Parts().size());
      for (const FormPart& part : req.form->Parts()) {
        curl_mimepart* p = Curl().curl_mime_addpart(mime.get());
        Curl().curl_mime_name(p, part.name.c_str());
        bool isFile = !part.file_path.empty() || !part.filename.empty();
        if (!part.file_path.empty()) {
          Curl().curl_mime_filedata(p, part.file_path.c_str());
          std::string name = part.filename.empty() ? BaseName(part.file_path) : part.filename;
          Curl().curl_mime_filename(p, name.c_str());
        } else {
          hop.cursors.push_back(MemCursor{&part.data, 0});
          Curl().curl_mime_data_cb(p, static_cast<curl_off_t>(part.data.size()), &MemRead, &MemSeek, nullptr,
                            &hop.cursors.back());
          if (!part.filename.empty()) Curl().curl_mime_filename(p, part.filename.c_str());
        }
        if (!part.content_type.empty()) {
          Curl().curl_mime_type(p, part.content_type.c_str());
        } else if (isFile) {
          Curl().curl_mime_type(p, "application/octet-stream");
        }
      }
      Curl().curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
      break;
    }
    case BodyKind::kFile: {
      hop.file = std::fopen(req.body_file.c_str(), "rb");
      if (!hop.file) return {PathErr("open", req.body_file, errno), {}};
      struct stat st {};
      if (fstat(fileno(hop.file), &st) != 0) return {PathErr("stat", req.body_file, errno), {}};
      const auto fileSize = static_cast<std::uint64_t>(st.st_size);
      hop.file_offset = req.body_file_offset;
      if (hop.file_offset > fileSize) return {PathErr("seek", req.body_file, EINVAL), {}};
      hop.file_length = req.body_file_length.value_or(fileSize - hop.file_offset);
      if (hop.file_length > fileSize - hop.file_offset) return {PathErr("read", req.body_file, EIO), {}};
      if (fseeko(hop.file, static_cast<off_t>(hop.file_offset), SEEK_SET) != 0) {
        return {PathErr("seek", req.body_file, errno), {}};
      }
      hop.file_left = hop.file_length;
      Curl().curl_easy_setopt(e, CURLOPT_POST, 1L);
      Curl().curl_easy_setopt(e, CURLOPT_READFUNCTION, &FileRead);
      Curl().curl_easy_setopt(e, CURLOPT_READDATA, &hop);
      Curl().curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &FileSeek);
      Curl().curl_easy_setopt(e, CURLOPT_SEEKDATA, &hop);
      Curl().curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.file_length));
      break;
    }
    case BodyKind::kBytes:
      Curl().curl_easy_setopt(e, CURLOPT_POST, 1L);
      Curl().curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      Curl().curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      break;
    case BodyKind::kNone:
      customMethod = false;
      if (spec.method == "GET") {
        Curl().curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      } else if (spec.method == "HEAD") {
        Curl().curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      } else {
        customMethod = true;
      }
      break;
  }
  if (customMethod) Curl().curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, spec.method.c_str());

  // Header lines. curl adds "Accept: */*", "Expect: 100-continue" for larger bodies
  // and a form-urlencoded Content-Type on POST; an empty "Name:" line suppresses each,
  // so only what the caller asked for goes out.
  std::unique_ptr<curl_slist, decltype(&::curl_slist_free_all)> list(nullptr, Curl().curl_slist_free_all);
  auto append = [&](const std::string& line) {
    curl_slist* next = Curl().curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& [name, value] : spec.headers) {
    // curl computes the length itself, and a form names its own boundary.
    if (EqualFoldASCII(name, "Content-Length")) continue;
    if (spec.body == BodyKind::kForm && EqualFoldASCII(name, "Content-Type")) continue;
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!spec.headers.Has("Accept")) append("Accept:");
  if (!spec.headers.Has("Expect")) append("Expect:");
  if ((spec.body == BodyKind::kBytes || spec.body == BodyKind::kFile) && !spec.headers.Has("Content-Type")) {
    append("Content-Type:");
  }
  Curl().curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

  // Run the transfer; the context wakes the poll when it ends.
  if (CURLMcode mc = Curl().curl_multi_add_handle(h.multi, e); mc != CURLM_OK) {
    return {MakeError<TransportError>(TransportCategory::kOther, op, spec.url, Curl().curl_multi_strerror(mc)), {}};
  }
  bool ctxEnded = false;
  CURLMcode mc = CURLM_OK;
  {
    CURLM* multi = h.multi;
    ContextRegistration reg = ctx.OnDone([multi] { Curl().curl_multi_wakeup(multi); });
    int running = 1;
    while (true) {
      mc = Curl().curl_multi_perform(h.multi, &running);
      if (mc != CURLM_OK || running == 0) break;
      if (ctx.Done()) {
        ctxEnded = true;
        break;
      }
      mc = Curl().curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
  }
  CURLcode code = CURLE_OK;
  bool finished = false;
  int queued = 0;
  while (CURLMsg* msg = Curl().curl_multi_info_read(h.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      code = msg->data.result;
      finished = true;
    }
  }
  long osErrno = 0;
  Curl().curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
  char* redirect = nullptr;
  Curl().curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect);
  HopResult result;
  if (redirect) result.redirect_url = redirect;
  Curl().curl_multi_remove_handle(h.multi, e);

  if (ctxEnded || ctx.Done()) {
    result.err = ContextFailure(ctx.Err(), op, spec.url);
  } else if (hop.stalled) {
    result.err = TransportError::Stall(op, spec.url, StallDetail(req.idle_timeout));
  } else if (mc != CURLM_OK) {
    result.err = MakeError<TransportError>(TransportCategory::kOther, op, spec.url, Curl().curl_multi_strerror(mc));
  } else if (!finished) {
    result.err = MakeError<TransportError>(TransportCategory::kOther, op, spec.url, "transfer did not finish");
  } else if (code == CURLE_WRITE_ERROR && (hop.truncated || hop.discard)) {
    // Our own stop at the body limit, or at a redirect's body: the answer is complete
    // as far as the caller cares.
  } else if (code == CURLE_WRITE_ERROR && hop.sink_err) {
    result.err = hop.sink_err;
  } else if (hop.file_errno != 0) {
    result.err = PathErr("read", req.body_file, hop.file_errno);
  } else if (code == CURLE_OPERATION_TIMEDOUT && limits.ContextBinds()) {
    result.err = ContextFailure(ErrDeadlineExceeded, op, spec.url);
  } else if (code != CURLE_OK) {
    result.err = CurlFailure(code, osErrno, h.errbuf, op, spec);
  }
  // Drop curl's pointers into this hop's buffers before the handle is reused.
  Curl().curl_easy_reset(e);
  return result;
}

}  // namespace

MultipartForm& MultipartForm::AddField(std::string name, std::string value) {
  parts_.push_back(FormPart{std::move(name), std::move(value), {}, {}, {}});
  return *this;
}

MultipartForm& MultipartForm::AddFile(std::string name, std::string filename, std::string data,
                                      std::string content_type) {
  parts_.push_back(FormPart{std::move(name), std::move(data), {}, std::move(filename), std::move(content_type)});
  return *this;
}

MultipartForm& MultipartForm::AddFileFromDisk(std::string name, std::string path, std::string filename,
                                              std::string content_type) {
  if (filename.empty()) filename = BaseName(path);
  parts_.push_back(FormPart{std::move(name), {}, std::move(path), std::move(filename), std::move(content_type)});
  return *this;
}

namespace {

// The direct transport carries a request that goes to its server without a proxy and
// sends its body from memory; libcurl keeps the proxies, forms and file uploads.
bool Direct(const HopSpec& spec) {
  if (spec.body == BodyKind::kForm || spec.body == BodyKind::kFile) return false;
  return ProxyURLFromEnv(spec.parts.scheme == "https", spec.parts.host,
                         [](std::string_view name) { return LookupEnv(name); })
      .empty();
}

}  // namespace

HttpClient::HttpClient(Duration timeout) : pool_(std::make_shared<Pool>()), timeout_(timeout) {}

HttpClient HttpClient::WithTimeout(Duration timeout) const {
  return HttpClient(pool_, timeout, extra_ca_file_, follow_redirects_);
}

HttpClient HttpClient::WithExtraCAFile(std::string path) const {
  // Pooled connections were verified without these authorities (or with them); a pool
  // of its own keeps the two kinds of connections apart.
  return HttpClient(std::make_shared<Pool>(), timeout_, std::move(path), follow_redirects_);
}

HttpClient HttpClient::WithoutRedirects() const { return HttpClient(pool_, timeout_, extra_ca_file_, false); }

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  // Everything that can be refused before a byte is sent.
  int bodies = (!req.body.empty() ? 1 : 0) + (!req.body_file.empty() ? 1 : 0) + (req.form ? 1 : 0);
  if (bodies > 1) return Fail(NewError("http request has more than one body"));
  if (req.method.empty() || !ValidHeaderName(req.method)) {
    return Fail(Errorf("invalid method \"{}\"", req.method));
  }
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderName(name)) return Fail(Errorf("invalid header field name \"{}\"", name));
    if (!ValidHeaderValue(value)) return Fail(Errorf("invalid header field value for \"{}\"", name));
  }
  if (req.form) {
    for (const FormPart& part : req.form->Parts()) {
      if (part.file_path.empty()) continue;
      struct stat st {};
      if (::stat(part.file_path.c_str(), &st) != 0) return Fail(PathErr("stat", part.file_path, errno));
    }
  }
  auto origin = ParseURL(req.url);
  if (!origin) return Fail(origin.error());

  std::string op = GoOp(req.method);
  if (ctx.Done()) return Fail(ContextFailure(ctx.Err(), op, req.url));

  Limits limits;
  if (timeout_ > Duration::zero()) limits.client = Clock::now() + timeout_;
  limits.ctx = ctx.Deadline();

  // libcurl's handles are taken only by a hop that needs them.
  std::shared_ptr<Handles> handles;
  // A failed transfer may leave a connection in an unknown state; curl closes those
  // itself, so the pair can still be reused.
  ScopeExit giveBack([&pool = *pool_, &handles] {
    if (handles) pool.Put(std::move(handles));
  });

  HopSpec spec;
  spec.method = req.method;
  spec.url = req.url;
  spec.parts = *origin;
  spec.headers = req.headers;
  spec.extra_ca_file = extra_ca_file_;
  if (req.form) {
    spec.body = BodyKind::kForm;
  } else if (!req.body_file.empty()) {
    spec.body = BodyKind::kFile;
  } else if (!req.body.empty() || AlwaysHasBody(req.method)) {
    spec.body = BodyKind::kBytes;
  }

  for (int redirects = 0;; ++redirects) {
    Hop hop;
    HopResult r;
    if (Direct(spec)) {
      detail::DirectHop d;
      d.method = spec.method;
      d.url = spec.url;
      d.tls = spec.parts.scheme == "https";
      d.host = spec.parts.host;
      d.port = spec.parts.port;
      d.host_header = spec.parts.authority;
      d.target = spec.parts.target;
      d.headers = &spec.headers;
      d.body = spec.body == BodyKind::kBytes ? &req.body : nullptr;
      d.extra_ca_file = spec.extra_ca_file;
      d.op = op;
      d.deadline = limits.Earliest();
      d.context_binds = limits.ContextBinds();
      d.req = &req;
      if (d.deadline && *d.deadline <= Clock::now()) {
        if (d.context_binds) return Fail(ContextFailure(ErrDeadlineExceeded, op, spec.url));
        return Fail(MakeError<TransportError>(TransportCategory::kTimeout, op, spec.url,
                                              "request timed out (Client.Timeout exceeded)"));
      }
      detail::DirectAnswer a = detail::RunDirectHop(pool_->direct, ctx, d);
      r.err = std::move(a.err);
      hop.status = a.status;
      hop.fields = std::move(a.fields);
      hop.has_location = a.has_location;
      hop.body = std::move(a.body);
      hop.truncated = a.truncated;
      hop.head_sent = a.head_sent;
      if (a.has_location && IsRedirectStatus(a.status)) r.redirect_url = detail::ResolveReference(spec.url, a.location);
    } else {
      if (!handles) {
        auto got = pool_->Get();
        if (!got) return Fail(got.error());
        handles = std::move(*got);
      }
      r = RunHop(*handles, ctx, req, spec, limits, op, hop);
    }
    if (r.err) return Fail(r.err);
    bool follow = follow_redirects_ && IsRedirectStatus(hop.status) && hop.has_location && !r.redirect_url.empty();
    if (!follow) {
      HttpResponse resp;
      resp.status = hop.status;
      for (auto& [name, value] : hop.fields) resp.headers.Add(std::move(name), std::move(value));
      // A redirect answer that is not followed is final only now; its body is not read.
      if (req.head_sink && !hop.head_sent) {
        if (Error err = req.head_sink(resp.status, resp.headers)) return Fail(err);
      }
      resp.body = std::move(hop.body);
      resp.body_truncated = hop.truncated;
      resp.url = spec.url;
      return resp;
    }
    if (redirects == kMaxRedirects) {
      return Fail(MakeError<TransportError>(TransportCategory::kTooManyRedirects, op, spec.url,
                                            fmt::format("stopped after {} redirects", kMaxRedirects)));
    }
    auto next = ParseURL(r.redirect_url);
    if (!next) {
      // Only http and https are followed; a Location naming any other scheme (file:,
      // ftp:, ...) is refused as such, apart from a Location that does not parse.
      auto named = net::ParseURL(r.redirect_url);
      const bool otherScheme = named && named->Scheme != "http" && named->Scheme != "https";
      return Fail(MakeError<TransportError>(
          otherScheme ? TransportCategory::kRedirectRefused : TransportCategory::kOther, op, spec.url,
          "redirect: " + next.error().Message(), next.error()));
    }
    // 301/302/303 turn into a GET without body (HEAD stays HEAD); 307/308 repeat the
    // request as it was.
    bool keepBody = hop.status == 307 || hop.status == 308;
    if (!keepBody) {
      if (spec.method != "GET" && spec.method != "HEAD") spec.method = "GET";
      spec.body = BodyKind::kNone;
    }
    spec.url = r.redirect_url;
    spec.parts = *next;
    spec.headers = HttpHeaders();
    bool trusted = SameOrigin(*origin, *next);
    for (const auto& [name, value] : req.headers) {
      bool bodyType = EqualFoldASCII(name, "Content-Type");
      if (bodyType && spec.body == BodyKind::kNone) continue;
      // Another origin gets none of the caller's headers (tokens, workspace ids);
      // only the type of a body that is sent again travels with it.
      if (!trusted && !bodyType) continue;
      spec.headers.Add(name, value);
    }
  }
}

}  // namespace tavix::net
