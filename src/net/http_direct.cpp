#include "net/http_direct.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/owned_threads.h"
#include "base/strings.h"
#include "net/peer_name.h"
#include "net/transport_error.h"

namespace tavix::net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// A connection unused this long is not reused: servers close idle ones after a while,
// and a fresh one costs less than a failed attempt on a dead one.
constexpr auto kMaxIdleTime = std::chrono::seconds(50);
constexpr std::size_t kMaxIdleConns = 8;
// The longest answer head accepted.
constexpr std::uint32_t kMaxHeadBytes = 256 * 1024;
// The most that one read of a connection takes (Beast's read size).
constexpr std::size_t kReadBytes = 64 * 1024;
// The largest piece of a body handed to a body sink at once.
constexpr std::size_t kBodyPieceBytes = 32 * 1024;

// Name lookups. getaddrinfo cannot be interrupted, so a lookup runs on a thread of its
// own that the waiting request may leave behind when its time or its context ends;
// the thread finishes alone and is joined by the next lookup or when the process
// ends. Literal addresses are taken at once, without a thread.
class Lookups {
 public:
  struct Job {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<tcp::endpoint> endpoints;
  };

  static Lookups& Get() {
    static Lookups lookups;
    return lookups;
  }

  std::shared_ptr<Job> Start(const std::string& host, const std::string& port) {
    auto job = std::make_shared<Job>();
    threads_.Start("dns lookup", [job, host, port] {
      std::vector<tcp::endpoint> eps;
      int rc = Resolve(host, port, 0, eps);
      std::lock_guard lk(job->mu);
      job->rc = rc;
      job->endpoints = std::move(eps);
      job->done = true;
      job->cv.notify_all();
    });
    return job;
  }

  static int Resolve(const std::string& host, const std::string& port, int flags, std::vector<tcp::endpoint>& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return rc;
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
      tcp::endpoint ep;
      std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
      ep.resize(p->ai_addrlen);
      out.push_back(ep);
    }
    ::freeaddrinfo(res);
    return out.empty() ? EAI_NONAME : 0;
  }

 private:
  OwnedThreads threads_;
};

}  // namespace

// One kept-alive connection. Its socket and buffers are used by one request at a
// time, on that request's thread (the pool hands it out to one caller).
struct DirectConn {
  asio::io_context ioc{1};
  std::string key;  // scheme, host and port
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
  // What was read and not yet parsed. A body's pieces are views into it, valid until
  // the next read.
  beast::flat_buffer buf;
  std::string joined;  // where a read's pieces are joined for a sink that needs them so
  SteadyClock::time_point idle_since;

  tcp::socket& Socket() { return secure ? beast::get_lowest_layer(*secure).socket() : plain->socket(); }
  void Close() {
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
  }
};

struct DirectPool::Impl {
  std::mutex mu;  // guards idle and tls
  std::vector<std::unique_ptr<DirectConn>> idle;
  std::shared_ptr<ssl::context> tls;

  std::unique_ptr<DirectConn> Take(const std::string& key) {
    std::lock_guard lk(mu);
    const auto now = SteadyClock::now();
    std::unique_ptr<DirectConn> found;
    for (auto it = idle.begin(); it != idle.end();) {
      if (now - (*it)->idle_since > kMaxIdleTime) {
        it = idle.erase(it);
      } else if (!found && (*it)->key == key) {
        found = std::move(*it);
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
    return found;
  }

  void Put(std::unique_ptr<DirectConn> c) {
    c->idle_since = SteadyClock::now();
    std::lock_guard lk(mu);
    if (idle.size() >= kMaxIdleConns) idle.erase(idle.begin());
    idle.push_back(std::move(c));
  }

  // The client side of TLS: the system's authorities, and the extra file's. Made at
  // the first https request; a failure is not kept, so a file that appears later counts.
  Result<std::shared_ptr<ssl::context>> TLS(const std::string& extraCAFile) {
    std::lock_guard lk(mu);
    if (tls) return tls;
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    c->set_default_verify_paths(ec);
    if (ec) return Fail(Errorf("load system trust store: {}", ec.message()));
    if (!extraCAFile.empty()) {
      c->load_verify_file(extraCAFile, ec);
      if (ec) return Fail(Errorf("error setting certificate file: {}", extraCAFile));
    }
    c->set_verify_mode(ssl::verify_peer);
    tls = std::move(c);
    return tls;
  }
};

DirectPool::DirectPool() : impl_(std::make_unique<Impl>()) {}
DirectPool::~DirectPool() = default;

namespace {

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// How one exchange ended, before it is worded as an error.
enum class Stop { kNone, kTimeout, kStalled, kCanceled };

// The request's idle bound; zero: none.
Duration IdleOf(const DirectHop& hop) { return hop.req ? hop.req->idle_timeout : Duration::zero(); }

// Runs one request on one connection. Every step is an asynchronous operation run
// on the calling thread until it completes; the deadline's timer and the context's
// cancel close the socket, which ends the step in progress.
class Exchange {
 public:
  Exchange(DirectConn& conn, const Context& ctx, const DirectHop& hop) : conn_(conn), ctx_(ctx), hop_(hop), timer_(conn.ioc) {}

  ~Exchange() {
    timer_.cancel();
    reg_.Reset();
    // Handlers still queued (the timer's abort, a late cancel) run now, while what
    // they touch is alive; none is left for the connection's next request.
    conn_.ioc.restart();
    conn_.ioc.poll();
  }

  void Arm() {
    Touch();
    reg_ = ctx_.OnDone([this] {
      asio::post(conn_.ioc, [this] {
        if (stop_ == Stop::kNone) stop_ = Stop::kCanceled;
        conn_.Close();
      });
    });
  }

  // Bytes moved: the idle bound starts again from now. The timer runs to the hop's
  // deadline or to the end of the idle time, whichever comes first.
  void Touch() {
    const Duration idle = IdleOf(hop_);
    std::optional<SteadyClock::time_point> until = hop_.deadline;
    bool stall = false;
    if (idle > Duration::zero()) {
      const auto quiet = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(idle);
      if (!until || quiet < *until) {
        until = quiet;
        stall = true;
      }
    }
    if (!until) return;
    timer_.expires_at(*until);
    timer_.async_wait([this, stall](error_code ec) {
      if (ec) return;
      if (stop_ == Stop::kNone) stop_ = stall ? Stop::kStalled : Stop::kTimeout;
      conn_.Close();
    });
  }

  // Touch, for an exchange that has an idle bound.
  void Moved() {
    if (IdleOf(hop_) > Duration::zero()) Touch();
  }

  Stop Stopped() const { return stop_; }

  // Starts one operation and runs the loop until its handler ran.
  template <class Start>
  error_code Step(Start start) {
    std::size_t ignored = 0;
    return StepN(start, ignored);
  }

  // The same for an operation that tells how many bytes it moved.
  template <class Start>
  error_code StepN(Start start, std::size_t& moved) {
    error_code result;
    bool done = false;
    start([&](error_code ec, auto&&... rest) {
      result = ec;
      if constexpr (sizeof...(rest) == 1) moved = (static_cast<std::size_t>(rest), ...);
      done = true;
    });
    conn_.ioc.restart();
    while (!done && conn_.ioc.run_one() > 0) {
    }
    if (!done) return asio::error::operation_aborted;
    return result;
  }

 private:
  DirectConn& conn_;
  const Context& ctx_;
  const DirectHop& hop_;
  asio::steady_timer timer_;
  ContextRegistration reg_;
  Stop stop_ = Stop::kNone;
};

Error ContextFailure(const Error& ctxErr, const DirectHop& hop) {
  bool deadline = Is(ctxErr, ErrDeadlineExceeded);
  return MakeError<TransportError>(deadline ? TransportCategory::kTimeout : TransportCategory::kCanceled, hop.op,
                                   hop.url, ctxErr.Message(), ctxErr);
}

Error Failure(TransportCategory c, const DirectHop& hop, std::string detail, Error cause = {}) {
  return MakeError<TransportError>(c, hop.op, hop.url, std::move(detail), std::move(cause));
}

// The error of an exchange that a timer or the context stopped.
Error StopFailure(Stop stop, const Context& ctx, const DirectHop& hop) {
  if (stop == Stop::kCanceled || ctx.Done()) return ContextFailure(ctx.Err() ? ctx.Err() : ErrCanceled, hop);
  if (stop == Stop::kStalled) {
    return TransportError::Stall(hop.op, hop.url, "no data for " + FormatDuration(IdleOf(hop)) + " (transfer stalled)");
  }
  if (hop.context_binds) return ContextFailure(ErrDeadlineExceeded, hop);
  return Failure(TransportCategory::kTimeout, hop, "request timed out (Client.Timeout exceeded)");
}

Error ErrnoCause(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoErr(ec.value());
  return {};
}

// Waits for the name's addresses within the hop's limits.
Result<std::vector<tcp::endpoint>> Lookup(const Context& ctx, const DirectHop& hop) {
  std::vector<tcp::endpoint> eps;
  if (Lookups::Resolve(hop.host, hop.port, AI_NUMERICHOST, eps) == 0) return eps;
  auto job = Lookups::Get().Start(hop.host, hop.port);
  ContextRegistration reg = ctx.OnDone([job] {
    std::lock_guard lk(job->mu);
    job->cv.notify_all();
  });
  std::optional<SteadyClock::time_point> until = hop.deadline;
  Stop stop = Stop::kTimeout;
  if (const Duration idle = IdleOf(hop); idle > Duration::zero()) {
    const auto quiet = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(idle);
    if (!until || quiet < *until) {
      until = quiet;
      stop = Stop::kStalled;
    }
  }
  std::unique_lock lk(job->mu);
  while (!job->done) {
    if (ctx.Done()) return Fail(ContextFailure(ctx.Err(), hop));
    if (until) {
      if (job->cv.wait_until(lk, *until) == std::cv_status::timeout && !job->done) {
        if (ctx.Done()) return Fail(ContextFailure(ctx.Err(), hop));
        return Fail(StopFailure(stop, ctx, hop));
      }
    } else {
      job->cv.wait(lk);
    }
  }
  if (job->rc != 0) {
    return Fail(Failure(TransportCategory::kDNS, hop, fmt::format("dial tcp: lookup {}: no such host", hop.host)));
  }
  return std::move(job->endpoints);
}

// Opens a connection: lookup, connect and, for https, the handshake.
Result<std::unique_ptr<DirectConn>> Open(DirectPool::Impl& pool, const Context& ctx, const DirectHop& hop,
                                         const std::string& key) {
  std::shared_ptr<ssl::context> tls;
  if (hop.tls) {
    auto made = pool.TLS(hop.extra_ca_file);
    if (!made) return Fail(Failure(TransportCategory::kTLS, hop, "tls: " + made.error().Message()));
    tls = *made;
  }
  auto eps = Lookup(ctx, hop);
  if (!eps) return Fail(eps.error());
  auto conn = std::make_unique<DirectConn>();
  conn->key = key;
  if (tls) {
    conn->secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(conn->ioc, *tls);
  } else {
    conn->plain = std::make_unique<beast::tcp_stream>(conn->ioc);
  }
  Exchange ex(*conn, ctx, hop);
  ex.Arm();
  auto& lowest = conn->secure ? beast::get_lowest_layer(*conn->secure) : *conn->plain;
  error_code ec = ex.Step([&](auto handler) { lowest.socket().async_connect(eps->front(), std::move(handler)); });
  for (std::size_t i = 1; ec && ex.Stopped() == Stop::kNone && i < eps->size(); ++i) {
    error_code ignored;
    lowest.socket().close(ignored);
    ec = ex.Step([&](auto handler) { lowest.socket().async_connect((*eps)[i], std::move(handler)); });
  }
  if (ex.Stopped() != Stop::kNone) return Fail(StopFailure(ex.Stopped(), ctx, hop));
  std::string addr = HostPort(hop.host, hop.port);
  if (ec) {
    if (ec == boost::system::errc::connection_refused) {
      return Fail(Failure(TransportCategory::kRefused, hop,
                          fmt::format("dial tcp {}: connect: connection refused", addr), ErrnoCause(ec)));
    }
    TransportCategory c = ec == boost::system::errc::timed_out ? TransportCategory::kTimeout : TransportCategory::kOther;
    return Fail(Failure(c, hop, fmt::format("dial tcp {}: connect: {}", addr, ec.message()), ErrnoCause(ec)));
  }
  error_code ignored;
  lowest.socket().set_option(tcp::no_delay(true), ignored);
  // A plain connection's body is read without waiting while bytes are there (Run).
  if (!conn->secure) lowest.socket().non_blocking(true, ignored);
  if (conn->secure) {
    SSL* h = conn->secure->native_handle();
    if (!ExpectPeer(h, hop.host)) return Fail(Failure(TransportCategory::kTLS, hop, "tls: cannot set the peer's name"));
    ec = ex.Step([&](auto handler) { conn->secure->async_handshake(ssl::stream_base::client, std::move(handler)); });
    if (ex.Stopped() != Stop::kNone) return Fail(StopFailure(ex.Stopped(), ctx, hop));
    if (ec) {
      long verify = SSL_get_verify_result(h);
      std::string why = verify != X509_V_OK
                            ? std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verify)
                            : ec.message();
      return Fail(Failure(TransportCategory::kTLS, hop, "tls: " + why, ErrnoCause(ec)));
    }
  }
  return conn;
}

// The parser's refusals of what the server sent: the server answered, but not in HTTP.
bool MalformedAnswer(const error_code& ec) {
  static const http::error kinds[] = {
      http::error::bad_line_ending,   http::error::bad_version, http::error::bad_status,
      http::error::bad_reason,        http::error::bad_field,   http::error::bad_value,
      http::error::bad_content_length, http::error::bad_transfer_encoding, http::error::bad_chunk,
      http::error::bad_chunk_extension, http::error::bad_obs_fold, http::error::unexpected_body};
  for (http::error k : kinds) {
    if (ec == k) return true;
  }
  return false;
}

// What went wrong on an open connection, as the caller sees it.
Error ExchangeFailure(const error_code& ec, Stop stop, const Context& ctx, const DirectHop& hop) {
  if (stop != Stop::kNone) return StopFailure(stop, ctx, hop);
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message ||
      ec == ssl::error::stream_truncated) {
    return Failure(TransportCategory::kOther, hop, "EOF");
  }
  if (MalformedAnswer(ec)) return Failure(TransportCategory::kMalformedAnswer, hop, ec.message());
  return Failure(TransportCategory::kOther, hop, ec.message(), ErrnoCause(ec));
}

// An answer's parser that keeps the head's fields and passes the body on as views into
// the bytes it is given, chunk framing removed, without copying them: a relay's only
// touch of a streamed body is then its own.
class AnswerParser : public http::basic_parser<false> {
 public:
  int status = 0;
  std::vector<HttpHeaders::Entry> fields;
  // The body's bytes in the last put, in order.
  std::vector<std::string_view> pieces;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override { status = code; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    fields.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    pieces.emplace_back(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    pieces.emplace_back(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

// The request on the wire: only what the caller set, the Host and the body's length.
http::request<http::string_body> MakeRequest(const DirectHop& hop) {
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(hop.method);
  req.target(hop.target);
  if (!hop.headers->Has("Host")) req.set(http::field::host, hop.host_header);
  for (const auto& [name, value] : *hop.headers) {
    // The length is the body's own.
    if (EqualFoldASCII(name, "Content-Length")) continue;
    req.insert(name, value);
  }
  if (hop.body) {
    req.body() = *hop.body;
    req.content_length(hop.body->size());
  }
  return req;
}

// One try of the hop on `conn`. `answered` tells whether any byte of an answer came.
template <class Stream>
void Run(Stream& stream, DirectConn& conn, Exchange& ex, const Context& ctx, const DirectHop& hop,
         DirectAnswer& out, bool& answered, bool& reusable) {
  reusable = false;
  auto req = MakeRequest(hop);
  error_code ec = ex.Step([&](auto handler) { http::async_write(stream, req, std::move(handler)); });
  if (ec || ex.Stopped() != Stop::kNone) {
    out.err = ExchangeFailure(ec, ex.Stopped(), ctx, hop);
    return;
  }
  ex.Moved();
  TransferCounts counts;
  counts.sent = hop.body ? hop.body->size() : 0;
  if (counts.sent > 0 && hop.req->on_progress) hop.req->on_progress(counts);
  std::optional<AnswerParser> parser;
  // Interim answers (1xx) come before the real one.
  while (true) {
    parser.emplace();
    parser->header_limit(kMaxHeadBytes);
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (hop.method == "HEAD") parser->skip(true);
    const std::size_t before = conn.buf.size();
    ec = ex.Step([&](auto handler) { http::async_read_header(stream, conn.buf, *parser, std::move(handler)); });
    answered = answered || conn.buf.size() > before || parser->got_some();
    if (ec == http::error::header_limit && ex.Stopped() == Stop::kNone) {
      out.err = Failure(TransportCategory::kHeaderTooLarge, hop,
                        fmt::format("server response header exceeds {} bytes", kMaxHeadBytes));
      return;
    }
    if (ec || ex.Stopped() != Stop::kNone) {
      out.err = ExchangeFailure(ec, ex.Stopped(), ctx, hop);
      return;
    }
    ex.Moved();
    const int status = parser->status;
    if (status < 100 || status >= 200 || status == 101) break;
  }
  AnswerParser& p = *parser;
  out.status = p.status;
  for (auto& [name, value] : p.fields) {
    if (EqualFoldASCII(name, "Location")) {
      out.has_location = true;
      out.location = value;
    }
  }
  out.fields = std::move(p.fields);
  // A redirect's body is never wanted: it is not read at all (a server could send
  // one without end), and the connection, with its unread rest, is not kept.
  if (IsRedirectStatus(out.status) && out.has_location) {
    reusable = p.is_done() && p.keep_alive();
    return;
  }
  const HttpRequest& r = *hop.req;
  // Whether the sink was given something (the head, at first) that it has not been
  // told to pass on yet.
  bool unflushed = false;
  if (r.head_sink) {
    HttpHeaders headers;
    for (const auto& [name, value] : out.fields) headers.Add(name, value);
    out.head_sent = true;
    if (Error err = r.head_sink(out.status, headers)) {
      out.err = std::move(err);
      return;
    }
    unflushed = true;
  }
  auto flush = [&]() -> bool {
    unflushed = false;
    if (!r.body_flush) return true;
    if (Error err = r.body_flush()) {
      out.err = std::move(err);
      return false;
    }
    return true;
  };
  if (!r.body_sink && !p.is_done()) {
    // Room for the whole announced body (up to the limit) at once: a large body grown
    // step by step would be held twice at each step, once in the old room and once in
    // the new.
    if (auto length = p.content_length(); length && *length > 0) {
      out.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, r.body_limit)));
    }
  }
  // Gives the body's pieces of the last parse to the sink, or keeps them; false when
  // the exchange ends here.
  auto take = [&]() -> bool {
    if (r.on_progress && !p.pieces.empty()) {
      for (std::string_view bytes : p.pieces) counts.received += bytes.size();
      r.on_progress(counts);
    }
    if (r.body_sink && !r.body_flush && p.pieces.size() > 1) {
      // A sink that is not told when a read is over gets what one read brought joined
      // into pieces as large as it takes, so that it can pass a burst of small chunks
      // on in few writes.
      std::string& joined = conn.joined;
      for (std::size_t i = 0; i < p.pieces.size();) {
        joined.clear();
        while (i < p.pieces.size() && joined.size() < kBodyPieceBytes) {
          std::string_view& rest = p.pieces[i];
          const std::size_t n = std::min(rest.size(), kBodyPieceBytes - joined.size());
          joined.append(rest.substr(0, n));
          rest.remove_prefix(n);
          if (rest.empty()) ++i;
        }
        if (Error err = r.body_sink(joined)) {
          out.err = std::move(err);
          return false;
        }
      }
      p.pieces.clear();
      return true;
    }
    for (std::string_view bytes : p.pieces) {
      if (r.body_sink) {
        for (std::size_t at = 0; at < bytes.size(); at += kBodyPieceBytes) {
          if (Error err = r.body_sink(bytes.substr(at, kBodyPieceBytes))) {
            out.err = std::move(err);
            return false;
          }
          unflushed = true;
        }
        continue;
      }
      const std::size_t room = r.body_limit - out.body.size();
      if (bytes.size() > room) {
        // Past the limit: keep the limit's worth and stop reading.
        out.body.append(bytes.substr(0, room));
        out.truncated = true;
        return false;
      }
      out.body.append(bytes);
    }
    p.pieces.clear();
    return true;
  };
  // A plain connection is read without waiting while it has bytes, so a body that
  // keeps coming costs one system call per read and the loop's wait only when the
  // server is slower than this side; a secure one always goes through the loop, which
  // lets the TLS engine write when it must.
  tcp::socket* direct = conn.secure ? nullptr : &conn.plain->socket();
  p.eager(true);
  while (!p.is_done()) {
    if (conn.buf.size() > 0) {
      // One parse takes every whole element there is; a chunk's head or its end
      // that the read cut off stays in the buffer for the next one.
      error_code pec;
      const std::size_t used = p.put(conn.buf.data(), pec);
      conn.buf.consume(used);  // the pieces stay valid until the next read
      if (pec && pec != http::error::need_more) {
        out.err = ExchangeFailure(pec, Stop::kNone, ctx, hop);
        return;
      }
      if (!take()) return;
      // What one read brought leaves together, before the next read reuses its room.
      if (unflushed && !flush()) return;
      if (p.is_done()) break;
    }
    if (ctx.Done()) {
      out.err = StopFailure(Stop::kCanceled, ctx, hop);
      return;
    }
    if (hop.deadline && SteadyClock::now() >= *hop.deadline) {
      out.err = StopFailure(Stop::kTimeout, ctx, hop);
      return;
    }
    const auto room = conn.buf.prepare(kReadBytes);
    std::size_t got = 0;
    ec = asio::error::would_block;
    if (direct) got = direct->read_some(room, ec);
    if (ec == asio::error::would_block) {
      // Nothing more has come: what the sink holds must not wait for it.
      if (unflushed && !flush()) return;
      ec = ex.StepN([&](auto handler) { stream.async_read_some(room, std::move(handler)); }, got);
    }
    // A TLS connection cut without its closing message is a failure, not an end.
    if (ex.Stopped() != Stop::kNone || (ec && ec != asio::error::eof)) {
      out.err = ExchangeFailure(ec, ex.Stopped(), ctx, hop);
      return;
    }
    conn.buf.commit(got);
    if (got > 0) ex.Moved();
    if (ec) {
      // The server closed the connection: the end of a body that runs to it, or an
      // answer cut short (what the buffer still holds is an element's unfinished start).
      error_code pec;
      p.put_eof(pec);
      if (pec) {
        out.err = ExchangeFailure(http::error::partial_message, Stop::kNone, ctx, hop);
        return;
      }
      break;
    }
  }
  reusable = parser->is_done() && parser->keep_alive();
}

}  // namespace

DirectAnswer RunDirectHop(DirectPool& pool, const Context& ctx, const DirectHop& hop) {
  DirectPool::Impl& impl = pool.impl();
  const std::string key = (hop.tls ? "https://" : "http://") + HostPort(ToLower(hop.host), hop.port);
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<DirectConn> conn = attempt == 0 ? impl.Take(key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto opened = Open(impl, ctx, hop, key);
      if (!opened) {
        DirectAnswer a;
        a.err = opened.error();
        return a;
      }
      conn = std::move(*opened);
    }
    DirectAnswer out;
    bool answered = false;
    bool reusable = false;
    {
      Exchange ex(*conn, ctx, hop);
      ex.Arm();
      if (conn->secure) {
        Run(*conn->secure, *conn, ex, ctx, hop, out, answered, reusable);
      } else {
        Run(*conn->plain, *conn, ex, ctx, hop, out, answered, reusable);
      }
      // A stop that came after the last step still counts: the caller's time is up.
      if (!out.err && ex.Stopped() != Stop::kNone && !reusable) out.err = StopFailure(ex.Stopped(), ctx, hop);
    }
    if (out.err && reused && !answered && !ctx.Done() &&
        (!hop.deadline || SteadyClock::now() < *hop.deadline) && As<TransportError>(out.err)) {
      continue;  // the server closed the idle connection: once more on a fresh one
    }
    // A stop that fired as the exchange ended has closed the socket.
    if (!out.err && reusable && conn->Socket().is_open()) {
      conn->buf.consume(conn->buf.size());
      impl.Put(std::move(conn));
    }
    return out;
  }
}

namespace {

// Removes "." and ".." segments from an absolute path.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  const bool trailing = HasSuffix(path, "/.") || HasSuffix(path, "/..") || HasSuffix(path, "/");
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string result;
  for (std::string_view seg : out) {
    result += '/';
    result += seg;
  }
  if (result.empty() || (trailing && !HasSuffix(result, "/"))) result += '/';
  return result;
}

}  // namespace

std::string ResolveReference(const std::string& base, const std::string& ref) {
  // An absolute reference: a scheme before any "/", "?" or "#".
  std::size_t colon = ref.find(':');
  if (colon != std::string::npos && colon > 0 && ref.find_first_of("/?#") > colon) {
    bool scheme = std::isalpha(static_cast<unsigned char>(ref[0])) != 0;
    for (std::size_t i = 1; i < colon && scheme; ++i) {
      char c = ref[i];
      scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (scheme) return ref;
  }
  std::size_t schemeEnd = base.find("://");
  std::string scheme = base.substr(0, schemeEnd);
  std::size_t authEnd = base.find_first_of("/?#", schemeEnd + 3);
  std::string origin = base.substr(0, authEnd);
  std::string_view rest = authEnd == std::string::npos ? std::string_view() : std::string_view(base).substr(authEnd);
  std::string_view basePath = rest.substr(0, rest.find_first_of("?#"));
  std::string_view baseQuery;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    baseQuery = rest.substr(q, rest.find('#', q) - q);
  }
  std::string_view r = ref;
  if (std::size_t h = r.find('#'); h != std::string_view::npos) r = r.substr(0, h);
  if (HasPrefix(r, "//")) return scheme + ":" + std::string(r);
  if (r.empty()) return origin + std::string(basePath.empty() ? "/" : basePath) + std::string(baseQuery);
  std::string_view refPath = r.substr(0, r.find('?'));
  std::string_view refQuery = r.find('?') == std::string_view::npos ? std::string_view() : r.substr(r.find('?'));
  if (refPath.empty()) return origin + std::string(basePath.empty() ? "/" : basePath) + std::string(refQuery);
  std::string merged;
  if (refPath.front() == '/') {
    merged = std::string(refPath);
  } else {
    std::string_view dir = basePath.substr(0, basePath.rfind('/') == std::string_view::npos ? 0 : basePath.rfind('/') + 1);
    merged = (dir.empty() ? std::string("/") : std::string(dir)) + std::string(refPath);
  }
  return origin + RemoveDotSegments(merged) + std::string(refQuery);
}

}  // namespace tavix::net::detail
