/*
 * Turns a failed command's error chain into the text and exit status the user gets. Failures enter
 * through newHTTPError, wrapTransport and the wrapping helpers, which build typed errors around a
 * cause; FormatError and ExitCodeFor later search that chain by type, so the order of their checks
 * decides which layer wins. The message table, the name list and the range tests rest on the
 * numeric values of ErrorKind and have to change together with that enum.
 */
#include "cli/errors.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <utility>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "net/transport_error.h"
#include "net/url.h"

namespace tavix::cli {
namespace {

// Bounds what an HTTPError stores of an answer. A JSON object that runs past it is cut before its
// closing brace, so parseObject gives null and the user gets the general sentence for the status.
constexpr size_t kMaxErrorBody = 4096;

// English first, Chinese second, indexed by ErrorKind.
const std::array<std::pair<const char*, const char*>, 13>& kindMessages() {
  // Rows are found by position alone: a kind inserted in the middle of the enum without a row at
  // the same place here shifts the sentences of the kinds behind it. The last row doubles as
  // messageFor's fallback.
  static const std::array<std::pair<const char*, const char*>, 13> table = {{
      {"Request timed out: the server did not respond in time. Check your network connection or "
       "try again later. You can raise the limit with TAVIX_HTTP_TIMEOUT.",
       "请求超时：服务器未在规定时间内响应。请检查网络连接或稍后重试。可通过 TAVIX_HTTP_TIMEOUT "
       "调高超时时间。"},
      {"Could not resolve the Tavix server address. Check your network connection or the "
       "--server-url setting.",
       "无法解析 Tavix 服务器地址。请检查网络连接或 --server-url 配置。"},
      {"Could not connect to the Tavix server. Make sure the server address is correct and "
       "reachable.",
       "无法连接到 Tavix 服务器。请确认服务器地址正确且网络可达。"},
      {"Could not establish a secure connection to the Tavix server (TLS/certificate error). "
       "Check your system clock and CA certificates.",
       "无法与 Tavix 服务器建立安全连接（TLS/证书错误）。请检查系统时间和 CA 证书。"},
      {"Could not reach the Tavix server. Check your network connection.",
       "无法访问 Tavix 服务器。请检查网络连接。"},
      {"Your session has expired or you are not signed in. Run `tavix login` to sign in again. "
       "On a self-hosted or non-OAuth setup, ask your administrator for valid credentials.",
       "登录已过期或尚未登录。请运行 `tavix login` 重新登录。自托管或非 OAuth "
       "场景请联系管理员获取有效凭证。"},
      {"You do not have permission to access this resource. Check that you are in the right "
       "workspace, or ask an administrator to grant access.",
       "无权访问该资源。请确认当前 workspace 是否正确，或联系管理员授予权限。"},
      {"The requested resource was not found. Check the ID, or run the matching `list` command "
       "to see what exists in this workspace.",
       "未找到请求的资源。请核对 ID，或运行对应的 list 命令查看当前 workspace 中已有的内容。"},
      {"The request conflicts with the current state of the resource (it may already exist or "
       "have changed since you last fetched it). Re-fetch the latest state and try again.",
       "请求与资源的当前状态冲突（可能已存在，或自上次获取后已被修改）。请重新获取最新状态后再试。"},
      {"The request was invalid. Check the values you provided; run the command with --help to "
       "see the expected format.",
       "请求无效。请检查所填写的参数；可用 --help 查看期望的格式。"},
      {"Too many requests. Please wait a moment and try again; if this keeps happening, reduce "
       "how frequently you call the API.",
       "请求过于频繁。请稍候重试；若持续出现，请降低 API 调用频率。"},
      {"The Tavix service is temporarily unavailable (server error). Please try again later; if "
       "it persists, contact support. Re-run with --debug to see the raw server response.",
       "TavixVarnock 服务暂时不可用（服务器错误）。请稍后重试；若持续出现请联系支持。可加 --debug "
       "查看服务器原始响应。"},
      {"An unexpected error occurred.", "发生未知错误。"},
  }};
  return table;
}

// The JSON object of a body, or null when the trimmed body is not one.
Json parseObject(std::string_view body) {
  std::string t = TrimSpace(body);
  if (t.empty() || t[0] != '{') return nullptr;
  auto j = ParseJSON(t);
  if (!j || !j->is_object()) return nullptr;
  return *j;
}

// A missing key and a value of another type both read as empty, so callers can move on to their
// next choice without checking types.
std::string stringKey(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The answers that came but could not be followed or read say what was wrong with
// them: the server was reached, so "could not reach" would send the user astray.
std::string transportAnswerMessage(const Error& cause, Language lang) {
  // Looks at the category of the cause, not at NetworkError's Kind, because ErrorKind has no value
  // for these three cases. An empty result sends userMessage back to the sentence of the kind.
  switch (net::TransportCategoryOf(cause)) {
    case net::TransportCategory::kTooManyRedirects:
      return lang == LangZH ? "Tavix 服务器的重定向次数过多（可能是重定向循环）。请检查 --server-url 配置或中间的代理。"
                            : "The Tavix server redirected too many times (a redirect loop?). Check the --server-url "
                              "setting or any proxy in between.";
    case net::TransportCategory::kRedirectRefused:
      return lang == LangZH ? "Tavix 服务器重定向到了不受支持的地址（只跟随 http 和 https）。请检查 --server-url 配置。"
                            : "The Tavix server redirected to an address that is not followed (only http and https "
                              "are). Check the --server-url setting.";
    case net::TransportCategory::kHeaderTooLarge:
      return lang == LangZH ? "Tavix 服务器的响应头过大，已拒绝读取。请检查 --server-url 配置或中间的代理。"
                            : "The Tavix server's response header was too large and was refused. Check the "
                              "--server-url setting or any proxy in between.";
    default:
      return "";
  }
}

}  // namespace

std::string String(ErrorKind k) {
  static constexpr const char* names[] = {
      "network_timeout", "network_dns", "network_refused", "network_tls", "network_offline",
      "auth_required",   "forbidden",   "not_found",       "conflict",    "validation",
      "rate_limited",    "server_error", "unknown"};
  int v = static_cast<int>(k);
  // The enum has a fixed underlying type, so a cast can hold an int outside the list; this test
  // keeps it from indexing past the thirteen names.
  if (v < 0 || v > 12) return "ErrorKind(" + std::to_string(v) + ")";
  return names[v];
}

// Relies on the network kinds holding the values 0 to 4 without a gap.
bool IsNetwork(ErrorKind k) {
  int v = static_cast<int>(k);
  return v >= 0 && v <= 4;
}

std::string HTTPError::Message() const {
  // Line breaks in the body are escaped too, since keepLines stays false: a body of two lines ends
  // up on one, with \x0a between them.
  return Method + " " + Path + " returned " + std::to_string(StatusCode) + ": " +
         TerminalSafe(TrimSpace(Body));
}

// Scans from left to right and consumes one ASCII character, one multi-byte sequence or one bad
// byte per step. The escapes it writes are printable ASCII, so a later pass leaves them as they
// are; FormatError depends on that, as parts of its text were escaped earlier.
std::string TerminalSafe(std::string_view text, bool keepLines) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  // Two hex digits per byte: 0x1b gives 1 from the high four bits and 11, written b, from the low
  // four, so ESC comes out as \x1b.
  auto hexByte = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 || c == 0x7f) && !(keepLines && (c == '\n' || c == '\t'))) {
        hexByte(c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence: its length from the lead byte, then continuation bytes.
    std::size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // The length test comes first and guards the loop, so a sequence cut off at the end of the
    // text is not read past its last byte.
    bool valid = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    }
    // Spends just the lead byte and resumes at the next one. When 0xe4 is followed directly by
    // ESC, both are escaped; skipping the expected length would swallow the bytes behind it.
    if (!valid) {
      hexByte(c);
      ++i;
      continue;
    }
    if (len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // U+0080..U+009F: the C1 controls, CSI among them.
      const auto v = static_cast<unsigned char>(text[i + 1]);
      out += "\\u00";
      out += kHex[v >> 4];
      out += kHex[v & 15];
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Statuses without a case of their own split at 500: 503 becomes KindServerError, while 410 falls
// to KindUnknown.
ErrorKind HTTPError::Kind() const {
  switch (StatusCode) {
    case 400:
    case 422:
      return KindValidation;
    case 401:
      return KindAuthRequired;
    case 403:
      return KindForbidden;
    case 404:
      return KindNotFound;
    case 409:
      return KindConflict;
    case 429:
      return KindRateLimited;
    default:
      return StatusCode >= 500 ? KindServerError : KindUnknown;
  }
}

std::string MalformedAnswerError::Message() const {
  return Op.empty() ? Err.Message() : Op + ": " + Err.Message();
}

std::string NetworkError::Message() const {
  if (Op.empty()) return Err.Message();
  return Op + ": " + Err.Message();
}

std::string UserMessageError::Message() const {
  if (!Err) return Msg;
  return Msg + ": " + Err.Message();
}

// The cause stays reachable through Unwrap, so the sentence changes what is shown while
// ExitCodeFor still judges the wrapped failure.
Error WithUserMessage(std::string sentence, Error cause) {
  return MakeError<UserMessageError>(std::move(sentence), std::move(cause));
}

std::string humanBytes(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  std::size_t unit = 0;
  // Stops below 1024 or at the last unit, so very large counts stay in TiB. 3145728 starts as 3072
  // KiB, is divided once more and prints as 3.0 MiB.
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

std::string TransferError::Message() const {
  std::string how = Reason == Why::kStalled ? " stalled after " : " was cut off after ";
  std::string of = Total ? " of " + std::to_string(*Total) : "";
  std::string text = What + how + std::to_string(Done) + of + " bytes";
  return Err ? text + ": " + Err.Message() : text;
}

// Gives the progress twice, rounded by humanBytes and exact: 3145728 of 10485760 reads 3.0 MiB of
// 10.0 MiB (3145728 bytes). The cause is left out here; Message carries it.
std::string TransferError::Sentence(Language lang) const {
  const bool zh = lang == LangZH;
  std::string progress = humanBytes(Done);
  if (Total) progress += (zh ? " / " : " of ") + humanBytes(*Total);
  progress += zh ? "（" + std::to_string(Done) + " 字节）" : " (" + std::to_string(Done) + " bytes)";
  if (zh) {
    const std::string what = What == "upload" ? "上传" : "下载";
    if (Reason == Why::kStalled) {
      return what + "停滞：已传输 " + progress + "后 " + FormatDuration(Idle) +
             " 内没有数据传输。请检查网络连接后重试；可通过 TAVIX_HTTP_TIMEOUT 设置传输允许的停顿时间（默认 60s）。";
    }
    return what + "中断：已传输 " + progress + "后连接被关闭，传输未完成。请检查网络连接后重试。";
  }
  if (Reason == Why::kStalled) {
    return "The " + What + " stalled: no data moved for " + FormatDuration(Idle) + " after " + progress +
           ". Check your network connection and try again; TAVIX_HTTP_TIMEOUT sets how long a transfer may "
           "pause (60s by default).";
  }
  return "The " + What + " was cut off after " + progress +
         ": the connection ended before the transfer was complete. Check your network connection and try again.";
}

Error WithExitCode(int code, Error err) {
  // An empty error stays empty; wrapping it would turn a success into a failure.
  if (!err) return err;
  return MakeError<ExitCodeError>(code, std::move(err));
}

// Cuts before trimming, so leading blanks count towards the limit. The cut works on bytes and may
// split a multi-byte character, whose leftover bytes TerminalSafe then prints as \x escapes.
Error newHTTPError(std::string method, std::string path, int status, std::string_view body) {
  std::string text = TrimSpace(body.substr(0, kMaxErrorBody));
  return MakeError<HTTPError>(std::move(method), std::move(path), status, std::move(text));
}

namespace {

// "scheme://host[:port]" of a request URL, without user information; empty when the
// URL has no scheme.
std::string serverOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  // Isolates the host part before the search for '@', which may also occur in a path or query.
  // That search runs from the right, so a password that itself contains '@' is dropped whole.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty()) return "";
  return std::string(url.substr(0, scheme + 3)) + std::string(rest);
}

}  // namespace

Error wrapTransport(std::string_view method, std::string_view url, Error err) {
  if (!err) return err;
  std::string op;
  if (!method.empty() || !url.empty()) {
    // Only the path: no scheme, host or query string.
    std::string_view path = url;
    // For an absolute URL with the path /api/me and a query, the scheme goes first, then the host
    // up to the next slash, then the query, which leaves "GET /api/me" as the operation. With no
    // slash after the host the path is empty.
    if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
      path.remove_prefix(scheme + 3);
      auto slash = path.find('/');
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    op = std::string(method) + " " + std::string(path);
  }
  if (net::TransportCategoryOf(err) == net::TransportCategory::kMalformedAnswer) {
    // The server was reached and answered: not a network failure, and not to be
    // retried as one.
    return MakeError<MalformedAnswerError>(std::move(op), std::move(err), serverOf(url));
  }
  ErrorKind kind = classifyNetworkError(err);
  return MakeError<NetworkError>(kind, std::move(op), std::move(err), serverOf(url));
}

// Goes from the firmest evidence to the weakest: the deadline error, the transport category, the
// errno code, then words in the message. What matches none of them counts as offline.
ErrorKind classifyNetworkError(const Error& err) {
  if (!err) return KindUnknown;
  if (Is(err, ErrDeadlineExceeded)) return KindNetworkTimeout;
  if (auto* t = As<net::TransportError>(err)) {
    switch (t->Category()) {
      case net::TransportCategory::kTimeout:
        return KindNetworkTimeout;
      case net::TransportCategory::kDNS:
        return KindNetworkDNS;
      case net::TransportCategory::kTLS:
        return KindNetworkTLS;
      case net::TransportCategory::kRefused:
        return KindNetworkRefused;
      case net::TransportCategory::kCanceled:
      case net::TransportCategory::kTooManyRedirects:
      case net::TransportCategory::kRedirectRefused:
      case net::TransportCategory::kHeaderTooLarge:
      case net::TransportCategory::kMalformedAnswer:
      case net::TransportCategory::kOther:
        break;  // the text rules below decide
    }
  }
  if (auto* e = As<ErrnoError>(err); e && e->Code() == ECONNREFUSED) return KindNetworkRefused;
  // The patterns below are lower case, hence the conversion. Their order matters: "tls handshake
  // timeout" fits two rules and counts as a timeout, not as a certificate problem.
  std::string text = ToLower(err.Message());
  auto has = [&](const char* s) { return text.find(s) != std::string::npos; };
  if (has("context deadline exceeded") || has("timeout") || has("timed out")) {
    return KindNetworkTimeout;
  }
  if (has("no such host") || has("server misbehaving") || has("name resolution")) {
    return KindNetworkDNS;
  }
  if (has("connection refused")) return KindNetworkRefused;
  if (has("x509") || has("certificate") || has("tls")) return KindNetworkTLS;
  return KindNetworkOffline;
}

// The first variable that is not blank decides, even when it does not name Chinese: with
// LC_ALL=en_US.UTF-8 and LANG=zh_CN.UTF-8 the result is English.
Language DetectLanguage(const Env& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = ToLower(TrimSpace(env.Get(name)));
    if (v.empty()) continue;
    return HasPrefix(v, "zh") ? LangZH : LangEN;
  }
  return LangEN;
}

std::string messageFor(ErrorKind kind, Language lang) {
  int v = static_cast<int>(kind);
  const auto& table = kindMessages();
  const auto& pair = (v >= 0 && v < static_cast<int>(table.size())) ? table[v] : table[12];
  return lang == LangZH ? pair.second : pair.first;
}

// The first of the four keys with non-blank text wins. For {"error":{"id":7},"message":"bad name"}
// the error value is no string, reads as empty, and the result is "bad name". Nothing is escaped
// here; userMessage does that.
std::string extractServerMessage(std::string_view body) {
  Json obj = parseObject(body);
  if (obj.is_null()) return "";
  for (const char* key : {"error", "message", "detail", "title"}) {
    std::string v = TrimSpace(stringKey(obj, key));
    if (!v.empty()) return v;
  }
  return "";
}

// An empty result sends userMessage back to the general conflict sentence. The slug wording needs
// both the code and a slug: for slug news with suggestion news-2 it offers news-2, and without a
// suggestion it asks for another slug. Other bodies fall through to the server's own message.
std::string formatConflictMessage(std::string_view body, Language lang) {
  Json obj = parseObject(body);
  if (obj.is_null()) return "";
  std::string code = stringKey(obj, "code");
  std::string slug = stringKey(obj, "slug");
  std::string suggestion = stringKey(obj, "suggestion");
  if (code == "channel_slug_conflict" && !slug.empty()) {
    if (!suggestion.empty()) {
      return lang == LangZH ? "Slug «" + slug + "» 已被占用，可尝试 «" + suggestion + "»。"
                            : "Slug " + Quote(slug) + " already exists. Try " + Quote(suggestion) + ".";
    }
    return lang == LangZH ? "Slug «" + slug + "» 已被占用，请更换。"
                          : "Slug " + Quote(slug) + " already exists. Choose another.";
  }
  std::string msg = extractServerMessage(body);
  if (msg.empty()) return "";
  return (lang == LangZH ? "冲突：" : "Conflict: ") + msg;
}

// TransferError has to be tried before NetworkError, because it wraps one and its progress would
// otherwise be lost behind the network sentence. An error of a type not tested here shows its own
// message, trimmed.
std::string userMessage(const Error& err, Language lang) {
  if (auto* u = As<UserMessageError>(err)) return u->Msg;
  if (auto* t = As<TransferError>(err)) return t->Sentence(lang);
  if (auto* m = As<MalformedAnswerError>(err)) {
    std::string text = lang == LangZH ? "Tavix 服务器的响应格式错误，无法读取。请检查 --server-url 配置或中间的代理。"
                                      : "The Tavix server's answer was malformed and could not be read. Check the "
                                        "--server-url setting or any proxy in between.";
    if (!m->Server.empty()) text += (lang == LangZH ? "\n服务器：" : "\nServer: ") + m->Server;
    return text;
  }
  if (auto* n = As<NetworkError>(err)) {
    std::string specific = transportAnswerMessage(n->Err, lang);
    std::string text = specific.empty() ? messageFor(n->Kind, lang) : specific;
    // Which address failed is what a user checks first.
    if (!n->Server.empty()) text += (lang == LangZH ? "\n服务器：" : "\nServer: ") + n->Server;
    return text;
  }
  if (auto* h = As<HTTPError>(err)) {
    ErrorKind kind = h->Kind();
    // Validation and conflict are the two kinds that quote the server. A 500 gets the table's
    // sentence even when its body holds a message; the body is left to debugDetail.
    if (kind == KindValidation) {
      std::string m = extractServerMessage(h->Body);
      if (!m.empty()) return (lang == LangZH ? "请求无效：" : "Invalid request: ") + TerminalSafe(m);
    } else if (kind == KindConflict) {
      std::string m = formatConflictMessage(h->Body, lang);
      if (!m.empty()) return TerminalSafe(m);
    }
    return messageFor(kind, lang);
  }
  return TrimSpace(err.Message());
}

// A value outside this list turns debugging on, so 1, yes and 2 do so alike, while unset, blank
// and FALSE leave it off.
bool debugEnabled(const Env& env) {
  std::string v = ToLower(TrimSpace(env.Get("TAVIX_DEBUG")));
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

// The network and HTTP parts are looked up inside the chain, so they are printed even when a
// UserMessageError hides the cause from the main sentence.
std::string debugDetail(const Error& err) {
  std::string out = "[debug] " + err.Message();
  if (auto* n = As<NetworkError>(err)) {
    out += "\n[debug] network: op=" + Quote(n->Op) + " kind=" + String(n->Kind) +
           " cause=" + n->Err.Message();
  }
  if (auto* h = As<HTTPError>(err)) {
    out += "\n[debug] http: " + h->Method + " " + h->Path + " status=" +
           std::to_string(h->StatusCode) + " body=" + TerminalSafe(TrimSpace(h->Body));
  }
  return out;
}

std::string FormatError(const Error& err, bool debug, const Env& env) {
  if (!err) return "";
  std::string msg = userMessage(err, DetectLanguage(env));
  if (debug || debugEnabled(env)) msg += "\n\n" + debugDetail(err);
  // Escaping and masking run last, over the sentence and the debug detail together, so neither
  // part bypasses them. Line breaks are kept because this code puts its own between the parts;
  // those of an HTTP body have been escaped by then.
  return net::RedactURLsIn(TerminalSafe(msg, true));
}

std::string FormatError(const Error& err, bool debug) {
  return FormatError(err, debug, Env::FromProcess());
}

const Error ErrInterrupted = NewError("interrupted");

// The order settles chains that match more than once: a code set by WithExitCode beats an
// interrupt, and an interrupt beats a network failure. A TransferError exits with ExitNetwork
// through the NetworkError it wraps. Conflicts, rate limits and server errors share ExitGeneric
// with errors of other types.
int ExitCodeFor(const Error& err) {
  if (!err) return 0;
  if (auto* fixed = As<ExitCodeError>(err)) return fixed->Code;
  if (Is(err, ErrInterrupted)) return ExitInterrupted;
  if (As<NetworkError>(err)) return ExitNetwork;
  auto* h = As<HTTPError>(err);
  if (!h) return ExitGeneric;
  switch (h->Kind()) {
    case KindAuthRequired:
    case KindForbidden:
      return ExitAuth;
    case KindNotFound:
      return ExitNotFound;
    case KindValidation:
      return ExitValidation;
    default:
      return ExitGeneric;
  }
}

}  // namespace tavix::cli
