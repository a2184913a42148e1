// The HTTP client's own HTTP/1.1 transport over Boost.Beast and OpenSSL, both linked
// already for the local server and the WebSocket client. It carries every request
// that needs no proxy and sends its body from memory, so a process that only talks to
// its server (the daemon) never opens libcurl's tree of shared libraries; requests
// through a proxy and multipart or file uploads stay with libcurl. Only for
// http_client.cpp.
//
// One hop is one request and its answer on a kept-alive connection of the pool (or a
// fresh one), run on the calling thread. The caller's context and the hop's deadline
// close the socket at once; a connection that was reused and failed before any byte
// of an answer came is retried once on a fresh one, as the server may have closed it
// while it sat idle.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "net/http_headers.h"

namespace tavix::net::detail {

// Kept-alive connections and the TLS configuration of one HttpClient pool.
class DirectPool {
 public:
  DirectPool();
  ~DirectPool();
  DirectPool(const DirectPool&) = delete;
  DirectPool& operator=(const DirectPool&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct DirectHop {
  std::string method;
  std::string url;  // for messages
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;  // the URL's authority as written
  std::string target;       // path and query
  const HttpHeaders* headers = nullptr;
  const std::string* body = nullptr;  // null: no body (no Content-Length either)
  std::string extra_ca_file;
  std::string op;  // "Get", "Post": for messages
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool context_binds = false;  // the deadline is the context's rather than the client's
  const HttpRequest* req = nullptr;  // body limit and sink
};

struct DirectAnswer {
  Error err;
  int status = 0;
  std::vector<HttpHeaders::Entry> fields;
  bool has_location = false;
  std::string location;
  std::string body;
  bool truncated = false;
  bool head_sent = false;  // the request's head sink has seen this answer
};

DirectAnswer RunDirectHop(DirectPool& pool, const Context& ctx, const DirectHop& hop);

// A Location reference resolved against the URL that sent it.
std::string ResolveReference(const std::string& base, const std::string& ref);

}  // namespace tavix::net::detail
