#include "net/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tavix::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  Handler handler;
};

// One accepted connection and the thread that serves it.
struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}

  tcp::socket sock;
  std::thread thread;
  std::atomic<bool> done{false};
  std::mutex mu;
  bool closed = false;

  // Unblocks the serving thread's reads and writes from another thread. Only the
  // kernel call touches the socket, so it does not race with the serving thread's
  // use of the asio object; the descriptor stays valid because closing it takes the
  // same lock.
  void Shutdown() {
    std::lock_guard lock(mu);
    if (!closed) ::shutdown(sock.native_handle(), SHUT_RDWR);
  }

  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    error_code ec;
    sock.close(ec);
  }
};

constexpr const char* kBadRequest = "400 Bad Request\n";
constexpr const char* kTooLarge = "413 Request Entity Too Large\n";
constexpr const char* kHeadersTooLarge = "431 Request Header Fields Too Large\n";

bool MethodMatches(const Route& r, std::string_view method) { return r.method.empty() || r.method == method; }

// After an answer that leaves part of the request unread (a body over the limit), a
// close would make the kernel reset the connection and the peer could lose the
// answer before reading it. Half-close and read what is still coming for a moment.
void DrainBeforeClose(Conn& c) {
  int fd = c.sock.native_handle();
  ::shutdown(fd, SHUT_WR);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char buf[16384];
  std::size_t total = 0;
  while (total < (std::size_t{8} << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n <= 0) break;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
}

// The handler's header fields; the framing ones are the server's to set.
template <class Message>
void CopyHeaders(const HttpHeaders& from, Message& to) {
  for (const auto& [name, value] : from) {
    if (EqualFoldASCII(name, "Content-Length") || EqualFoldASCII(name, "Transfer-Encoding")) continue;
    to.insert(name, value);
  }
}

class StreamWriter : public ResponseStream {
 public:
  StreamWriter(tcp::socket& sock, bool chunked) : sock_(sock), chunked_(chunked) {}

  bool Write(std::string_view data) override {
    if (broken_) return false;
    buf_.append(data);
    if (buf_.size() >= 16384) return Flush();
    return true;
  }

  bool Flush() override {
    if (broken_) return false;
    if (buf_.empty()) return true;
    error_code ec;
    if (chunked_) {
      asio::write(sock_, http::make_chunk(asio::buffer(buf_)), ec);
    } else {
      asio::write(sock_, asio::buffer(buf_), ec);
    }
    buf_.clear();
    if (ec) broken_ = true;
    return !broken_;
  }

  bool Broken() const { return broken_; }

 private:
  tcp::socket& sock_;
  bool chunked_;
  bool broken_ = false;
  std::string buf_;
};

}  // namespace

ServerResponse ServerResponse::Text(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions o) : opts(std::move(o)), retry(ioc) {}

  HttpServerOptions opts;

  std::mutex routes_mu;
  std::vector<Route> routes;

  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer retry;
  std::thread io_thread;
  std::atomic<int> port{0};

  std::mutex stop_mu;  // serialises Start and Stop
  bool started = false;

  std::mutex conns_mu;
  bool stopping = false;
  std::list<std::shared_ptr<Conn>> conns;

  Context ctx;
  CancelFunc cancel;

  void Accept();
  void OnAccept(tcp::socket sock);
  void ReapLocked();
  void Serve(Conn& c);
  ServerResponse Dispatch(const ServerRequest& req);
  bool WriteWhole(Conn& c, unsigned version, bool head, bool keep, ServerResponse& resp);
  bool WriteStream(Conn& c, unsigned version, bool keep, ServerResponse& resp);
  bool Stopping() {
    std::lock_guard lock(conns_mu);
    return stopping;
  }
};

void HttpServer::Impl::Accept() {
  acceptor->async_accept([this](error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](error_code wec) {
        if (!wec) Accept();
      });
      return;
    }
    OnAccept(std::move(sock));
    Accept();
  });
}

void HttpServer::Impl::ReapLocked() {
  for (auto it = conns.begin(); it != conns.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::Impl::OnAccept(tcp::socket sock) {
  std::lock_guard lock(conns_mu);
  ReapLocked();
  if (stopping || conns.size() >= opts.max_connections) {
    error_code ec;
    sock.close(ec);
    return;
  }
  auto c = std::make_shared<Conn>(std::move(sock));
  try {
    c->thread = std::thread([this, c] {
      Serve(*c);
      c->Close();
      c->done.store(true);
    });
  } catch (const std::system_error&) {
    // No thread to be had: refuse this connection rather than end the server.
    c->Close();
    return;
  }
  conns.push_back(std::move(c));
}

ServerResponse HttpServer::Impl::Dispatch(const ServerRequest& req) {
  Handler handler;
  bool pathKnown = false;
  {
    std::lock_guard lock(routes_mu);
    const Route* best = nullptr;
    for (const Route& r : routes) {
      if (r.prefix || r.path != req.path) continue;
      pathKnown = true;
      if (MethodMatches(r, req.method)) {
        best = &r;
        break;
      }
    }
    if (!best) {
      for (const Route& r : routes) {
        if (!r.prefix || req.path.compare(0, r.path.size(), r.path) != 0) continue;
        pathKnown = true;
        if (MethodMatches(r, req.method) && (!best || r.path.size() > best->path.size())) best = &r;
      }
    }
    if (best) handler = best->handler;
  }
  if (!handler) {
    if (pathKnown) return ServerResponse::Text(405, "Method Not Allowed\n");
    return ServerResponse::Text(404, "404 page not found\n");
  }
  try {
    return handler(req);
  } catch (const std::exception& e) {
    return ServerResponse::Text(500, fmt::format("internal error: {}\n", e.what()));
  } catch (...) {
    return ServerResponse::Text(500, "internal error\n");
  }
}

bool HttpServer::Impl::WriteWhole(Conn& c, unsigned version, bool head, bool keep, ServerResponse& resp) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(resp.status));
  CopyHeaders(resp.headers, res);
  res.keep_alive(keep);
  std::size_t length = resp.body.size();
  if (!head) res.body() = std::move(resp.body);
  res.content_length(length);
  error_code ec;
  http::write(c.sock, res, ec);
  return !ec;
}

bool HttpServer::Impl::WriteStream(Conn& c, unsigned version, bool keep, ServerResponse& resp) {
  http::response<http::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(resp.status));
  CopyHeaders(resp.headers, res);
  // HTTP/1.0 has no chunks: the body ends when the connection does.
  bool chunked = version >= 11;
  if (chunked) {
    res.chunked(true);
  } else {
    keep = false;
  }
  res.keep_alive(keep);
  http::response_serializer<http::empty_body> sr(res);
  error_code ec;
  http::write_header(c.sock, sr, ec);
  if (ec) return false;
  StreamWriter w(c.sock, chunked);
  try {
    resp.stream(w);
  } catch (...) {
    // A half-sent answer cannot be turned into an error any more; end it.
    return false;
  }
  if (!w.Flush()) return false;
  if (chunked) {
    asio::write(c.sock, http::make_chunk_last(), ec);
    if (ec) return false;
  }
  return keep;
}

void HttpServer::Impl::Serve(Conn& c) {
  beast::flat_buffer buf;
  const auto& httpCategory = http::make_error_code(http::error::end_of_stream).category();
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(opts.max_body_bytes);
    error_code ec;
    http::read_header(c.sock, buf, parser, ec);
    if (ec) {
      if (ec == http::error::end_of_stream || &ec.category() != &httpCategory) return;
      // The parser checks a declared Content-Length against the limit with the head.
      ServerResponse bad = ec == http::error::body_limit     ? ServerResponse::Text(413, kTooLarge)
                           : ec == http::error::header_limit ? ServerResponse::Text(431, kHeadersTooLarge)
                                                             : ServerResponse::Text(400, kBadRequest);
      WriteWhole(c, parser.get().version() ? parser.get().version() : 11, false, false, bad);
      DrainBeforeClose(c);
      return;
    }
    auto& head = parser.get();
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont(http::status::continue_, head.version());
      http::write(c.sock, cont, ec);
      if (ec) return;
    }
    http::read(c.sock, buf, parser, ec);
    if (ec == http::error::body_limit) {
      ServerResponse tooLarge = ServerResponse::Text(413, kTooLarge);
      WriteWhole(c, head.version(), false, false, tooLarge);
      DrainBeforeClose(c);
      return;
    }
    if (ec) return;
    http::request<http::string_body> msg = parser.release();

    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    std::string_view rawPath = target;
    if (std::size_t q = target.find('?'); q != std::string_view::npos) {
      rawPath = target.substr(0, q);
      req.raw_query = std::string(target.substr(q + 1));
    }
    auto path = PathUnescape(rawPath);
    if (!path) {
      ServerResponse bad = ServerResponse::Text(400, kBadRequest);
      WriteWhole(c, msg.version(), false, false, bad);
      return;
    }
    req.path = std::move(*path);
    req.query = ParseQuery(req.raw_query);
    for (const auto& field : msg) req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(msg.body());
    if (auto ep = c.sock.remote_endpoint(ec); !ec) {
      req.remote_addr = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                             : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    }
    req.ctx = ctx;

    ServerResponse resp = Dispatch(req);
    if (resp.drop_connection) return;
    bool keep = msg.keep_alive() && !Stopping();
    bool ok = resp.stream ? WriteStream(c, msg.version(), keep, resp)
                          : WriteWhole(c, msg.version(), req.method == "HEAD", keep, resp);
    if (!ok || !keep) {
      error_code sec;
      c.sock.shutdown(tcp::socket::shutdown_send, sec);
      return;
    }
  }
}

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->routes_mu);
  impl_->routes.push_back(Route{std::move(method), std::move(path), false, std::move(handler)});
}

void HttpServer::HandlePrefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(impl_->routes_mu);
  impl_->routes.push_back(Route{std::move(method), std::move(prefix), true, std::move(handler)});
}

Result<int> HttpServer::Start() {
  Impl& m = *impl_;
  std::lock_guard lock(m.stop_mu);
  if (m.started) return Fail(NewError("http server already started"));
  const std::string where = fmt::format("{}:{}", m.opts.address, m.opts.port);
  error_code ec;
  auto addr = asio::ip::make_address(m.opts.address, ec);
  if (ec) return Fail(Errorf("listen tcp {}: invalid address", where));
  if (m.opts.port < 0 || m.opts.port > 65535) return Fail(Errorf("listen tcp {}: invalid port", where));
  tcp::endpoint ep(addr, static_cast<unsigned short>(m.opts.port));
  tcp::acceptor acc(m.ioc);
  auto fail = [&](const char* step) -> Error {
    Error cause = ec.category() == boost::system::system_category() ? ErrnoErr(ec.value()) : NewError(ec.message());
    return Wrap(cause, fmt::format("listen tcp {}: {}", where, step));
  };
  if (acc.open(ep.protocol(), ec); ec) return Fail(fail("socket"));
  if (acc.set_option(asio::socket_base::reuse_address(true), ec); ec) return Fail(fail("setsockopt"));
  if (acc.bind(ep, ec); ec) return Fail(fail("bind"));
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) return Fail(fail("listen"));
  m.port = acc.local_endpoint(ec).port();
  m.acceptor.emplace(std::move(acc));
  std::tie(m.ctx, m.cancel) = WithCancel(Context::Background());
  {
    std::lock_guard clock(m.conns_mu);
    m.stopping = false;
  }
  m.ioc.restart();
  m.started = true;
  m.Accept();
  m.io_thread = std::thread([&m] { m.ioc.run(); });
  return m.port.load();
}

void HttpServer::Stop() {
  Impl& m = *impl_;
  std::lock_guard lock(m.stop_mu);
  if (!m.started) return;
  m.started = false;
  {
    std::lock_guard clock(m.conns_mu);
    m.stopping = true;
  }
  m.cancel();
  asio::post(m.ioc, [&m] {
    error_code ec;
    m.acceptor->close(ec);
    m.retry.cancel();
  });
  m.io_thread.join();
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard clock(m.conns_mu);
    conns.swap(m.conns);
  }
  for (auto& c : conns) c->Shutdown();
  for (auto& c : conns) c->thread.join();
}

int HttpServer::Port() const { return impl_->port.load(); }

std::string HttpServer::BaseURL() const {
  const std::string& a = impl_->opts.address;
  if (a.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", a, Port());
  return fmt::format("http://{}:{}", a, Port());
}

}  // namespace tavix::net
