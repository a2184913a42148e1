// An HTTP/HTTPS client for talking to the platform's server and to local services.
//
// One request is one call of Do: it sends the request, follows redirects itself
// (at most 10) and returns the final answer with its body read up to a limit, or a
// TransportError when no answer could be had. The caller's Context aborts the
// exchange at once when it ends; the client's own time-out covers the whole
// exchange, redirects and the reading of the body included. A request may also set an
// idle bound, which ends an exchange that has stopped moving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/http_headers.h"
#include "net/transport_error.h"

namespace tavix::net {

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  // The part's bytes, unless `file_path` is set.
  std::string data;
  // When non-empty, the bytes are streamed from this file at send time.
  std::string file_path;
  // The file name of a file part; a part with neither file name nor file path is a
  // plain field.
  std::string filename;
  // The Content-Type of the part; file parts default to "application/octet-stream",
  // plain fields carry none.
  std::string content_type;
};

// A multipart/form-data body. The boundary is chosen at random when it is sent and
// the request's Content-Type names it; a Content-Type given by the caller is ignored.
class MultipartForm {
 public:
  MultipartForm& AddField(std::string name, std::string value);
  MultipartForm& AddFile(std::string name, std::string filename, std::string data,
                         std::string content_type = {});
  // Streams the file from disk; `filename` defaults to the last element of the path.
  MultipartForm& AddFileFromDisk(std::string name, std::string path, std::string filename = {},
                                 std::string content_type = {});
  const std::vector<FormPart>& Parts() const { return parts_; }

 private:
  std::vector<FormPart> parts_;
};

// How far an exchange has got: the bytes of the request's body sent and of the final
// answer's body received.
struct TransferCounts {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

// The body limit of a request that sets none.
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{64} << 20;

struct HttpRequest {
  std::string method = "GET";
  // Absolute http:// or https:// URL.
  std::string url;
  HttpHeaders headers;

  // At most one of the three bodies is set. POST, PUT and PATCH always send a body
  // (an empty one with Content-Length 0); other methods only a non-empty one.
  std::string body;
  // Streamed from this file (large uploads); Content-Length is the file's size, or
  // the length of the slice below.
  std::string body_file;
  // The slice of body_file that is sent: from this offset, this many bytes (nullopt:
  // to the end of the file).
  std::uint64_t body_file_offset = 0;
  std::optional<std::uint64_t> body_file_length;
  std::optional<MultipartForm> form;

  // The answer's body is kept up to this many bytes; a longer one sets
  // HttpResponse::body_truncated and the transfer stops after limit+1 bytes.
  std::size_t body_limit = kDefaultBodyLimit;
  // When set, the final answer's body goes here chunk by chunk instead of into
  // HttpResponse::body (no limit applies). A returned error aborts the exchange and
  // is what Do returns. A chunk stays valid until body_flush has been called (when it
  // is set) or else until the call returns.
  std::function<Error(std::string_view chunk)> body_sink;
  // When set, called after the chunks that one read of the answer brought have gone to
  // body_sink, and after head_sink before the client waits for the body: a relay that
  // holds what it was given without copying passes it on here, all of one read in one
  // write, and never lets it wait for bytes still to come. A returned error aborts the
  // exchange as body_sink's does.
  std::function<Error()> body_flush;
  // When set, called once with the final answer's status and headers as soon as they
  // have arrived, before any of its body is read: a relay can start its own answer
  // before the body follows. A returned error aborts the exchange (the body is not
  // read) and is what Do returns.
  std::function<Error(int status, const HttpHeaders& headers)> head_sink;

  // When positive, the exchange fails once no byte of it has moved either way for this
  // long (a TransportError that Stalled()): a body transfer is bounded by a pause, not
  // by its length. The client's time-out and the context's deadline still apply.
  Duration idle_timeout = Duration::zero();
  // When set, called on the calling thread whenever the exchange has moved more bytes
  // of a body, with the totals so far.
  std::function<void(const TransferCounts&)> on_progress;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  // The body was longer than the request's limit; `body` holds its first limit bytes.
  bool body_truncated = false;
  // The URL that gave this answer (after redirects).
  std::string url;
};

// Thread-safe; copies share their pool of connections. The time-out is fixed per
// client (zero: none), like Go's http.Client.Timeout; WithTimeout gives a copy with
// another one.
class HttpClient {
 public:
  explicit HttpClient(Duration timeout = Duration::zero());

  Duration Timeout() const { return timeout_; }
  HttpClient WithTimeout(Duration timeout) const;
  // A copy that also trusts the certificate authorities of this PEM file, beside the
  // system's, for https (a private release host, a test server). Empty: none. A file
  // that cannot be read fails the request as a TLS error.
  HttpClient WithExtraCAFile(std::string path) const;
  // A copy that never follows a redirect: a redirect answer is returned as the final
  // answer, so a request carrying a one-time secret never reaches another address.
  HttpClient WithoutRedirects() const;

  // Sends the request and returns the final answer of any status. Failures: a
  // TransportError (no answer), the error of a body file or of the body sink, or an
  // error for a request that cannot be sent (bad URL, bad header, two bodies).
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;

  // The redirects one request follows before it fails with "stopped after 10 redirects".
  static constexpr int kMaxRedirects = 10;

  struct Pool;

 private:
  HttpClient(std::shared_ptr<Pool> pool, Duration timeout, std::string extraCAFile = {}, bool followRedirects = true)
      : pool_(std::move(pool)),
        timeout_(timeout),
        extra_ca_file_(std::move(extraCAFile)),
        follow_redirects_(followRedirects) {}

  std::shared_ptr<Pool> pool_;
  Duration timeout_;
  std::string extra_ca_file_;
  bool follow_redirects_ = true;
};

}  // namespace tavix::net
