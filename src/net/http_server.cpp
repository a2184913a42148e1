#include "net/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/thread_name.h"
#include "net/websocket.h"
#include "net/websocket_internal.h"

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
  RouteOptions options;
};

// As http::string_body, except that a declared length reserves nothing ahead: the
// string grows with the bytes that arrive, so a head that declares much and sends
// little makes the server hold little.
struct ArrivingBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const std::size_t n = asio::buffer_size(buffers);
      if (n > body_.max_size() - body_.size()) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      for (auto b : beast::buffers_range_ref(buffers)) body_.append(static_cast<const char*>(b.data()), b.size());
      ec = {};
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Clock = std::chrono::steady_clock;

// One accepted connection and the thread that serves it. `mu` guards closed and busy,
// and is held while another thread shuts the socket down, so that the descriptor
// stays valid meanwhile; the socket object itself is the serving thread's alone.
struct Conn {
  Conn(tcp::socket s, std::string cls, std::string net, Clock::time_point at)
      : sock(std::move(s)), peerClass(std::move(cls)), network(std::move(net)), accepted(at) {}

  tcp::socket sock;
  const std::string peerClass;
  const std::string network;
  const Clock::time_point accepted;
  // Set by the serving thread once a request on it has left an admission with the head
  // checks, and while it waits for a request's head (from its handler's end on); read
  // by the accepting thread.
  std::atomic<bool> proven{false};
  std::atomic<bool> awaitingHead{true};
  // Set by the accepting thread, under the server's conns_mu, when a newcomer took its
  // place among the unproven connections.
  bool evicted = false;
  std::thread thread;
  std::atomic<bool> done{false};
  std::mutex mu;
  bool closed = false;
  bool busy = false;  // from a complete request to the end of its answer

  // Unblocks the serving thread's reads and writes from another thread. Only the
  // kernel call touches the socket, so it does not race with the serving thread's
  // use of the asio object.
  void Shutdown() {
    std::lock_guard lock(mu);
    if (!closed) ::shutdown(sock.native_handle(), SHUT_RDWR);
  }

  // The same, unless an answer is under way (a requested stop lets it finish).
  void ShutdownIfIdle() {
    std::lock_guard lock(mu);
    if (!closed && !busy) ::shutdown(sock.native_handle(), SHUT_RDWR);
  }

  void SetBusy(bool b) {
    std::lock_guard lock(mu);
    busy = b;
  }

  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    error_code ec;
    sock.close(ec);
  }
};

// Waits until the connection has something to read (or has ended) by `deadline`;
// false when the time passed first.
bool WaitReadable(Conn& c, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{c.sock.native_handle(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the read will tell what is wrong
  }
}

// Feeds the parser from the connection until it holds the head (or, with `whole`,
// the whole request). Every wait for bytes ends at deadline(); a wait that runs out
// is asio::error::timed_out. `beforeRead`, when it gives an error, ends the filling
// with it before the next read.
template <class Parser, class DeadlineFn, class BeforeRead>
error_code Fill(Conn& c, beast::flat_buffer& buf, Parser& p, bool whole, DeadlineFn deadline,
                BeforeRead beforeRead) {
  for (;;) {
    if (whole ? p.is_done() : p.is_header_done()) return {};
    error_code ec;
    if (buf.size() > 0) {
      std::size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (!ec) continue;
      if (ec != http::error::need_more) return ec;
    }
    if (error_code stop = beforeRead(); stop) return stop;
    if (!WaitReadable(c, deadline())) return asio::error::timed_out;
    std::size_t n = c.sock.read_some(buf.prepare(16384), ec);
    if (ec == asio::error::eof) {
      if (!p.got_some()) return http::error::end_of_stream;
      p.put_eof(ec);
      if (ec) return ec;
      continue;
    }
    if (ec) return ec;
    buf.commit(n);
  }
}

// The server whose thread this is, so that Stop from a handler does not wait for its
// own thread.
thread_local const void* tlsServing = nullptr;

constexpr const char* kBadRequest = "400 Bad Request\n";
constexpr const char* kBusy = "503 Service Unavailable\n";

// A body of unknown length (chunked) takes its share of the body budget in steps of
// this, ahead of what the next read may bring.
constexpr std::size_t kBodyBudgetStep = 64 * 1024;

// Whether the last transfer coding of the head is "chunked": only then can the end of
// a request body that has one be told (any other makes its length unknowable).
template <class Head>
bool FinalCodingIsChunked(const Head& head) {
  std::string last;
  const auto [from, to] = head.equal_range(http::field::transfer_encoding);
  for (auto field = from; field != to; ++field) {
    for (const std::string& coding : Split(std::string(field->value()), ",")) {
      std::string name = TrimSpace(coding.substr(0, coding.find(';')));
      if (!name.empty()) last = std::move(name);
    }
  }
  return beast::iequals(last, "chunked");
}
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

// The head of an answer whose body follows in chunks; to an HTTP/1.0 peer, which knows
// no chunks, the body ends when the connection does (which clears `keep`). `chunked`
// tells how the body must be framed.
std::string StreamHead(unsigned version, int status, const HttpHeaders& headers, bool& keep, bool& chunked) {
  http::response<http::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  CopyHeaders(headers, res);
  chunked = version >= 11;
  if (chunked) {
    res.chunked(true);
  } else {
    keep = false;
  }
  res.keep_alive(keep);
  http::response_serializer<http::empty_body> sr(res);
  sr.split(true);
  std::string out;
  error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      const std::size_t before = out.size();
      for (auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(out.size() - before);
    });
  }
  return out;
}

// Sends that head at once; whether it went out.
bool WriteStreamHead(tcp::socket& sock, unsigned version, int status, const HttpHeaders& headers, bool& keep,
                     bool& chunked) {
  const std::string head = StreamHead(version, status, headers, keep, chunked);
  error_code ec;
  asio::write(sock, asio::buffer(head), ec);
  return !ec;
}

// A streamed answer's body. Written bytes are copied into a buffer, bytes written
// uncopied are only referred to; Flush sends all of it as one chunk in one gathered
// write, behind a head that still waits to go (a deferred answer's BeginHeld). A piece
// of 16 KiB or more with nothing before it goes out at once, without a copy.
class StreamWriter : public ResponseStream {
 public:
  StreamWriter(tcp::socket& sock, bool chunked, std::string head = {})
      : sock_(sock), chunked_(chunked), head_(std::move(head)) {}

  bool Write(std::string_view data) override {
    if (broken_) return false;
    // Held pieces come first; the buffer only ever precedes them.
    if (!held_.empty() && !Flush()) return false;
    if (buf_.empty() && data.size() >= kFlushBytes) return Send(data, false);
    buf_.append(data);
    if (buf_.size() >= kFlushBytes) return Flush();
    return true;
  }

  bool WriteUncopied(std::string_view data) override {
    if (broken_) return false;
    if (data.empty()) return true;
    heldBytes_ += data.size();
    if (data.size() >= kCopyBelow) {
      held_.push_back({data.data(), data.size(), 0});
      return true;
    }
    // Small pieces (an event stream's chunks, say) are cheaper copied than sent as many
    // separate parts of one write: a run of them becomes one part.
    if (held_.empty() || held_.back().data != nullptr) held_.push_back({nullptr, 0, copies_.size()});
    copies_.append(data);
    held_.back().size += data.size();
    return true;
  }

  bool Flush() override { return Send({}, false); }

  // Flushes and, for a chunked body, ends it, in the same write.
  bool Finish() { return Send({}, chunked_); }

  bool Broken() const { return broken_; }

 private:
  static constexpr std::size_t kFlushBytes = 16384;
  static constexpr std::size_t kCopyBelow = 1024;

  // A held piece: the caller's bytes, or (`data` null) a run of small pieces copied
  // into copies_ from `at` on.
  struct Held {
    const char* data;
    std::size_t size;
    std::size_t at;
  };

  // One write of the kernel's: the head still waiting, then as one chunk the buffer,
  // the held pieces and `more`, then the last chunk when `last`.
  bool Send(std::string_view more, bool last) {
    if (broken_) return false;
    const std::size_t body = buf_.size() + heldBytes_ + more.size();
    iov_.clear();
    if (!head_.empty()) iov_.emplace_back(head_.data(), head_.size());
    if (body > 0 && chunked_) {
      const auto size = fmt::format_to_n(sizeLine_, sizeof sizeLine_ - 2, "{:x}", body);
      std::memcpy(size.out, "\r\n", 2);
      iov_.emplace_back(sizeLine_, size.size + 2);
    }
    if (!buf_.empty()) iov_.emplace_back(buf_.data(), buf_.size());
    for (const Held& h : held_) iov_.emplace_back(h.data ? h.data : copies_.data() + h.at, h.size);
    if (!more.empty()) iov_.emplace_back(more.data(), more.size());
    if (body > 0 && chunked_) iov_.emplace_back("\r\n", 2);
    if (last) iov_.emplace_back("0\r\n\r\n", 5);
    if (!iov_.empty()) {
      error_code ec;
      asio::write(sock_, iov_, ec);
      if (ec) broken_ = true;
    }
    head_.clear();
    buf_.clear();
    held_.clear();
    copies_.clear();
    heldBytes_ = 0;
    return !broken_;
  }

  tcp::socket& sock_;
  bool chunked_;
  bool broken_ = false;
  std::string head_;
  std::string buf_;
  std::vector<Held> held_;
  std::string copies_;
  std::size_t heldBytes_ = 0;
  std::vector<asio::const_buffer> iov_;  // kept, so that a flush allocates nothing
  char sizeLine_[20];
};

// Writes a deferred answer's head when the handler calls Begin (or with the first
// flush after BeginHeld), then its body as a streamed answer's.
class DeferredWriter : public ResponseWriter {
 public:
  DeferredWriter(tcp::socket& sock, unsigned version, bool keep) : sock_(sock), version_(version), keep_(keep) {}

  bool Begin(int status, const HttpHeaders& headers) override {
    if (begun_) return !broken_;
    begun_ = true;
    bool chunked = false;
    broken_ = !WriteStreamHead(sock_, version_, status, headers, keep_, chunked);
    body_.emplace(sock_, chunked);
    return !broken_;
  }
  bool BeginHeld(int status, const HttpHeaders& headers) override {
    if (begun_) return !broken_;
    begun_ = true;
    bool chunked = false;
    std::string head = StreamHead(version_, status, headers, keep_, chunked);
    body_.emplace(sock_, chunked, std::move(head));
    return true;
  }
  bool Begun() const override { return begun_; }
  bool Write(std::string_view data) override { return body_ && !broken_ && body_->Write(data); }
  bool WriteUncopied(std::string_view data) override { return body_ && !broken_ && body_->WriteUncopied(data); }
  bool Flush() override { return body_ && !broken_ && body_->Flush(); }

  // After the handler returned from a begun answer: the rest of the body and its end.
  // Whether the connection can take another request.
  bool Finish() {
    if (broken_ || !body_ || !body_->Finish()) return false;
    return keep_;
  }

 private:
  tcp::socket& sock_;
  unsigned version_;
  bool keep_;
  bool begun_ = false;
  bool broken_ = false;
  std::optional<StreamWriter> body_;
};

}  // namespace

std::string StatusText(int code) {
  if (code < 0 || code > 999 || http::int_to_status(static_cast<unsigned>(code)) == http::status::unknown) {
    return std::to_string(code);
  }
  return fmt::format("{} {}", code, std::string(http::obsolete_reason(static_cast<http::status>(code))));
}

ServerResponse ServerResponse::Text(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// Shared state: `routes` under routes_mu; `conns`, `stopping` and `running` under
// conns_mu; `watches`, `next_watch`, `supervisor_quit` and what epoll_fd watches
// under watch_mu; Start and Stop are serialised by stop_mu. The acceptor and the retry
// timer are the io thread's (others only post to it). `body_bytes` and
// `body_bytes_by_class`, which connection threads take from and give back to, under
// body_mu. ctx, cancel, wake_fd, epoll_fd and
// the thread objects are set by Start before any thread of the server runs and reset
// by Stop after all have been joined.
struct HttpServer::Impl {
  explicit Impl(HttpServerOptions o) : opts(std::move(o)), retry(ioc) {}

  HttpServerOptions opts;

  std::mutex routes_mu;
  std::vector<Route> routes;
  struct WebSocketRoute {
    std::string path;
    WebSocketHandler handler;
    WebSocketRouteOptions options;
  };
  std::vector<WebSocketRoute> ws_routes;

  asio::io_context ioc;
  // Accepted connections belong to a context that never runs. Their threads serve them
  // with blocking calls only, but asio registers every socket with its context's reactor
  // (edge-triggered, for reading and writing): on `ioc` each request that arrives would
  // wake the accepting thread, which finds nothing to do, often on the sender's own
  // processor. Declared before `conns`, so it outlives every connection's socket.
  asio::io_context conn_ioc;
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer retry;
  std::thread io_thread;
  std::atomic<int> port{0};

  std::mutex stop_mu;
  bool started = false;

  std::mutex conns_mu;
  bool running = false;
  bool stopping = false;
  std::list<std::shared_ptr<Conn>> conns;

  // The supervisor: ends the context of a request whose peer went away, and joins
  // finished connection threads.
  struct Watch {
    int fd;
    CancelFunc cancel;
  };
  std::mutex watch_mu;
  std::map<std::uint64_t, Watch> watches;
  std::uint64_t next_watch = 1;
  bool supervisor_quit = false;
  int wake_fd = -1;
  // The supervisor's set: wake_fd (under 0) and every watched connection (under its
  // watch's id). Connection threads add and remove their own, so a request costs the
  // supervisor no wake-up.
  int epoll_fd = -1;
  std::thread supervisor;

  Context ctx;
  CancelFunc cancel;

  // The body bytes the requests under way hold, against max_body_bytes_in_flight, in
  // all and per peer class (against max_body_bytes_in_flight_per_peer_class).
  std::mutex body_mu;
  std::size_t body_bytes = 0;
  std::map<std::string, std::size_t> body_bytes_by_class;

  void Accept();
  void OnAccept(tcp::socket sock);
  void ReapLocked();
  void Serve(Conn& c, Clock::time_point accepted);
  ServerResponse Dispatch(const ServerRequest& req);
  // The route for the method and path; none with `pathKnown` set when the path has
  // routes for other methods only.
  std::optional<Route> FindRoute(const std::string& method, const std::string& path, bool& pathKnown);
  // Whether a newcomer of `cls` and `network` may join the connections that have shown
  // no credential, making room by ending one of them where the rules allow
  // (HttpServerOptions::max_unproven_connections); with conns_mu held.
  bool AdmitUnprovenLocked(const std::string& cls, const std::string& network);
  static ServerResponse NoRoute(bool pathKnown);
  // Takes `bytes` more of the body budget; false (taking nothing) when they would pass it.
  bool TakeBodyBytes(std::size_t bytes, const std::string& cls);
  void GiveBodyBytes(std::size_t bytes, const std::string& cls);
  std::optional<WebSocketRoute> FindWebSocketRoute(const std::string& path);
  void ServeWebSocket(Conn& c, const http::request<http::string_body>& msg, ServerRequest& req,
                      const WebSocketRoute& route);
  bool WriteWhole(Conn& c, unsigned version, bool head, bool keep, ServerResponse& resp);
  // `handlerDone` runs once the handler is done with the request, before the answer's
  // last bytes leave.
  bool WriteStream(Conn& c, unsigned version, bool keep, ServerResponse& resp,
                   const std::function<void()>& handlerDone);
  bool WriteDeferred(Conn& c, unsigned version, bool head, bool keep, ServerResponse& resp,
                     const std::function<void()>& handlerDone);
  bool Stopping() {
    std::lock_guard lock(conns_mu);
    return stopping;
  }
  void RequestStop();
  // Stops accepting connections and further requests (idle connections close, busy
  // ones after their answer); with `cancelRequests` every request's context ends too.
  // The promise is kept once the listening socket is closed; null when the server
  // does not run or was stopping already.
  std::shared_ptr<std::promise<void>> BeginStop(bool cancelRequests);

  std::uint64_t WatchPeer(int fd, CancelFunc fn);
  void Unwatch(std::uint64_t id);
  void Wake();
  void Supervise();
  // Joins the supervisor; every connection thread must be gone.
  void StopSupervisor();
};

std::uint64_t HttpServer::Impl::WatchPeer(int fd, CancelFunc fn) {
  std::lock_guard lock(watch_mu);
  const std::uint64_t id = next_watch++;
  watches.emplace(id, Watch{fd, std::move(fn)});
  // Only the peer's end of the stream: a pipelined next request is not an event. One
  // event per watch: the supervisor ends the watch when it sees it.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
  }
  return id;
}

void HttpServer::Impl::Unwatch(std::uint64_t id) {
  std::lock_guard lock(watch_mu);
  auto it = watches.find(id);
  if (it == watches.end()) return;  // the supervisor saw the peer go and ended it
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
  watches.erase(it);
  // An event the supervisor took before the removal finds no watch under this id and
  // is ignored.
}

void HttpServer::Impl::Wake() {
  std::uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
}

void HttpServer::Impl::Supervise() {
  tlsServing = this;
  epoll_event events[64];
  for (;;) {
    {
      std::lock_guard lock(watch_mu);
      if (supervisor_quit) return;
    }
    const int n = ::epoll_wait(epoll_fd, events, 64, -1);
    if (n < 0 && errno != EINTR) {
      // Out of memory and the like: look again shortly rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<CancelFunc> gone;
    {
      std::lock_guard lock(watch_mu);
      for (int i = 0; i < n; ++i) {
        // epoll_event is packed on x86-64, so its u64 is misaligned: copy it out
        // rather than bind a reference (the key of find) to it.
        const std::uint64_t id = events[i].data.u64;
        if (id == 0) {
          std::uint64_t count;
          (void)!::read(wake_fd, &count, sizeof count);
          continue;
        }
        auto it = watches.find(id);
        if (it == watches.end()) continue;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
        gone.push_back(std::move(it->second.cancel));
        watches.erase(it);
      }
    }
    for (auto& fn : gone) fn();
    std::lock_guard lock(conns_mu);
    ReapLocked();
  }
}

void HttpServer::Impl::Accept() {
  acceptor->async_accept(conn_ioc, [this](error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // A listener that is no socket any more, or one that was shut down, accepts
      // nothing ever again: the owner hears of it.
      const int code = ec.category() == asio::error::get_system_category() ? ec.value() : 0;
      if (code == EBADF || code == EINVAL || code == ENOTSOCK || code == EFAULT) {
        if (opts.on_serve_error) {
          opts.on_serve_error(Wrap(ErrnoErr(code), fmt::format("accept tcp {}:{}", opts.address, port.load())));
        }
        return;
      }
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
  auto accepted = Clock::now();
  if (opts.admit_connection && !opts.admit_connection(sock.native_handle())) {
    error_code ec;
    sock.close(ec);
    return;
  }
  {
    // Streamed answers are flushed piece by piece; each piece should leave at once
    // rather than wait for the peer to acknowledge the one before (Nagle).
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
  }
  std::string cls = opts.peer_class ? opts.peer_class(sock.native_handle()) : std::string();
  std::string network = opts.peer_network ? opts.peer_network(sock.native_handle()) : std::string();
  std::lock_guard lock(conns_mu);
  ReapLocked();
  bool refuse = stopping || conns.size() >= opts.max_connections;
  if (!refuse && opts.peer_class && cls != opts.unlimited_peer_class) {
    std::size_t sameClass = 0, limited = 0;
    for (const auto& other : conns) {
      if (other->peerClass == opts.unlimited_peer_class) continue;
      ++limited;
      if (other->peerClass == cls) ++sameClass;
    }
    refuse = (opts.max_connections_per_peer_class > 0 && sameClass >= opts.max_connections_per_peer_class) ||
             (opts.max_limited_connections > 0 && limited >= opts.max_limited_connections);
  }
  if (!refuse) refuse = !AdmitUnprovenLocked(cls, network);
  if (refuse) {
    error_code ec;
    sock.close(ec);
    return;
  }
  auto c = std::make_shared<Conn>(std::move(sock), std::move(cls), std::move(network), accepted);
  try {
    c->thread = std::thread([this, c, accepted] { SetThreadName("http conn");
      tlsServing = this;
      Serve(*c, accepted);
      c->Close();
      c->done.store(true);
      Wake();
    });
  } catch (const std::system_error&) {
    // No thread to be had: refuse this connection rather than end the server.
    c->Close();
    return;
  }
  conns.push_back(std::move(c));
}

std::optional<Route> HttpServer::Impl::FindRoute(const std::string& method, const std::string& path,
                                                bool& pathKnown) {
  std::optional<Route> found;
  pathKnown = false;
  {
    std::lock_guard lock(routes_mu);
    const Route* best = nullptr;
    for (const Route& r : routes) {
      if (r.prefix || r.path != path) continue;
      pathKnown = true;
      if (MethodMatches(r, method)) {
        best = &r;
        break;
      }
    }
    if (!best) {
      for (const Route& r : routes) {
        if (!r.prefix || path.compare(0, r.path.size(), r.path) != 0) continue;
        pathKnown = true;
        if (MethodMatches(r, method) && (!best || r.path.size() > best->path.size())) best = &r;
      }
    }
    if (best) found = *best;
  }
  return found;
}

bool HttpServer::Impl::AdmitUnprovenLocked(const std::string& cls, const std::string& network) {
  const std::size_t all = opts.max_unproven_connections, perClass = opts.max_unproven_connections_per_peer_class,
                    perNetwork = opts.max_unproven_connections_per_peer_network;
  if (all == 0 && perClass == 0 && perNetwork == 0) return true;
  std::size_t total = 0, sameClass = 0, sameNetwork = 0;
  for (const auto& other : conns) {
    if (other->evicted || other->proven.load()) continue;
    ++total;
    if (other->network == network) ++sameNetwork;
    if (other->peerClass == cls) ++sameClass;
  }
  if (perClass > 0 && sameClass >= perClass) return false;
  const bool networkFull = perNetwork > 0 && sameNetwork >= perNetwork;
  if (!networkFull && (all == 0 || total < all)) return true;
  // Full: the class that holds most of the place that is full gives up its oldest
  // connection that waits for a head, when it holds more than the newcomer's class.
  const auto inPlace = [&](const Conn& other) {
    return !other.evicted && !other.proven.load() && (!networkFull || other.network == network);
  };
  std::map<std::string, std::size_t> held;
  for (const auto& other : conns) {
    if (inPlace(*other)) ++held[other->peerClass];
  }
  std::shared_ptr<Conn> victim;
  std::size_t most = sameClass;
  for (const auto& other : conns) {
    if (!inPlace(*other) || other->peerClass == cls || !other->awaitingHead.load()) continue;
    const std::size_t n = held[other->peerClass];
    if (n > most || (victim && n == most && other->accepted < victim->accepted)) {
      most = n;
      victim = other;
    }
  }
  if (!victim) return false;
  victim->evicted = true;
  victim->Shutdown();
  return true;
}

ServerResponse HttpServer::Impl::NoRoute(bool pathKnown) {
  if (pathKnown) return ServerResponse::Text(405, "Method Not Allowed\n");
  return ServerResponse::Text(404, "404 page not found\n");
}

ServerResponse HttpServer::Impl::Dispatch(const ServerRequest& req) {
  bool pathKnown = false;
  const std::optional<Route> route = FindRoute(req.method, req.path, pathKnown);
  if (!route) return NoRoute(pathKnown);
  try {
    return route->handler(req);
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

bool HttpServer::Impl::WriteStream(Conn& c, unsigned version, bool keep, ServerResponse& resp,
                                   const std::function<void()>& handlerDone) {
  bool chunked = false;
  if (!WriteStreamHead(c.sock, version, resp.status, resp.headers, keep, chunked)) return false;
  StreamWriter w(c.sock, chunked);
  error_code ec;
  try {
    resp.stream(w);
  } catch (...) {
    // A half-sent answer cannot be turned into an error any more; end it.
    return false;
  }
  handlerDone();
  if (!w.Finish()) return false;
  return keep;
}

bool HttpServer::Impl::WriteDeferred(Conn& c, unsigned version, bool head, bool keep, ServerResponse& resp,
                                     const std::function<void()>& handlerDone) {
  DeferredWriter w(c.sock, version, keep);
  ServerResponse whole;
  try {
    whole = resp.deferred(w);
  } catch (const std::exception& e) {
    if (w.Begun()) return false;  // a half-sent answer cannot become an error any more
    whole = ServerResponse::Text(500, fmt::format("internal error: {}\n", e.what()));
  } catch (...) {
    if (w.Begun()) return false;
    whole = ServerResponse::Text(500, "internal error\n");
  }
  if (w.Begun()) {
    handlerDone();
    // A begun answer that the handler gives up on ends without its last chunk, so the
    // peer sees it cut off rather than complete.
    if (whole.drop_connection) {
      w.Flush();
      return false;
    }
    return w.Finish();
  }
  if (whole.stream) return WriteStream(c, version, keep, whole, handlerDone);
  handlerDone();
  return WriteWhole(c, version, head, keep, whole);
}

void HttpServer::Impl::Serve(Conn& c, Clock::time_point accepted) {
  beast::flat_buffer buf;
  const auto& httpCategory = http::make_error_code(http::error::end_of_stream).category();
  Clock::time_point headDeadline = accepted + opts.header_timeout;
  for (bool first = true;; first = false) {
    // A requested stop takes no further request on this connection.
    if (Stopping()) return;
    c.awaitingHead.store(true);
    if (!first) {
      if (buf.size() == 0 && !WaitReadable(c, Clock::now() + opts.idle_timeout)) return;
      headDeadline = Clock::now() + opts.header_timeout;
    }
    // What the request's body holds of the body budget, given back once its answer
    // is done (declared before the parser, so that it outlives the body).
    struct BodyHold {
      Impl& m;
      const std::string& cls;
      std::size_t held = 0;
      ~BodyHold() { Release(); }
      bool Grow(std::size_t to) {
        if (to <= held) return true;
        if (!m.TakeBodyBytes(to - held, cls)) return false;
        held = to;
        return true;
      }
      void Release() {
        m.GiveBodyBytes(held, cls);
        held = 0;
      }
    } hold{*this, c.peerClass};
    http::request_parser<ArrivingBody> parser;
    parser.header_limit(64 * 1024);
    // A declared length is held against the body's bound once the head has passed its
    // checks: a refusal at the head comes first.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec = Fill(c, buf, parser, false, [&] { return headDeadline; }, [] { return error_code(); });
    c.awaitingHead.store(false);
    if (ec) {
      if (ec == http::error::end_of_stream || &ec.category() != &httpCategory) return;
      ServerResponse bad = ec == http::error::header_limit ? ServerResponse::Text(431, kHeadersTooLarge)
                                                           : ServerResponse::Text(400, kBadRequest);
      WriteWhole(c, parser.get().version() ? parser.get().version() : 11, false, false, bad);
      DrainBeforeClose(c);
      return;
    }
    auto& head = parser.get();
    // Refuses the request at its head: the answer, then the connection closes with
    // whatever of the body was sent left unread.
    auto refuse = [&](ServerResponse answer) {
      WriteWhole(c, head.version(), head.method() == http::verb::head, false, answer);
      DrainBeforeClose(c);
    };
    // A coding after "chunked" leaves the body's end unknowable: reading the request
    // as bodiless would take what follows for another request.
    if (head.count(http::field::transfer_encoding) > 0 && !FinalCodingIsChunked(head)) {
      refuse(ServerResponse::Text(400, kBadRequest));
      return;
    }
    ServerRequest req;
    if (!detail::FillServerRequest(head, req)) {
      refuse(ServerResponse::Text(400, kBadRequest));
      return;
    }
    req.peer_class = c.peerClass;
    if (auto ep = c.sock.remote_endpoint(ec); !ec) {
      req.remote_addr = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                             : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    }
    bool pathKnown = false;
    const std::optional<Route> route = FindRoute(req.method, req.path, pathKnown);
    const bool routeChecks = route && route->options.check_head;
    if (opts.check_head || routeChecks) {
      std::optional<ServerResponse> refusal;
      if (!route && !FindWebSocketRoute(req.path)) {
        // Without a body to leave unread, the request is answered as any other, its
        // connection kept.
        if (!parser.is_done()) refusal = NoRoute(pathKnown);
      } else {
        try {
          if (opts.check_head) refusal = opts.check_head(req);
          if (!refusal && routeChecks) refusal = route->options.check_head(req);
        } catch (...) {
          refusal = ServerResponse::Text(500, "internal error\n");
        }
      }
      if (refusal) {
        refuse(std::move(*refusal));
        return;
      }
      if (req.admission.has_value()) c.proven.store(true);
    }
    std::size_t bodyLimit = opts.max_body_bytes;
    if (route && route->options.max_body_bytes > 0) bodyLimit = std::min(bodyLimit, route->options.max_body_bytes);
    const auto declared = parser.content_length();
    if (!parser.is_done()) {
      if (declared && *declared > bodyLimit) {
        refuse(ServerResponse::Text(413, kTooLarge));
        return;
      }
      parser.body_limit(bodyLimit);
    }
    // The body's share of the budget, charged as it arrives: a first step now, before
    // any of it is read, then a step ahead of each read; never more than a declared
    // length.
    const bool budgeted = opts.max_body_bytes_in_flight > 0;
    const std::size_t mostHeld = declared ? static_cast<std::size_t>(*declared) : bodyLimit + 16384;
    if (budgeted && !parser.is_done()) {
      if (!hold.Grow(std::min(kBodyBudgetStep, mostHeld))) {
        refuse(ServerResponse::Text(503, kBusy));
        return;
      }
    }
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont(http::status::continue_, head.version());
      http::write(c.sock, cont, ec);
      if (ec) return;
    }
    const std::optional<Clock::time_point> bodyDeadline =
        opts.body_timeout > Duration::zero() ? std::optional(Clock::now() + opts.body_timeout) : std::nullopt;
    bool overBudget = false;
    parser.eager(true);
    ec = Fill(
        c, buf, parser, true,
        [&] {
          const Clock::time_point idle = Clock::now() + opts.idle_timeout;
          return bodyDeadline ? std::min(idle, *bodyDeadline) : idle;
        },
        [&] {
          if (!budgeted) return error_code();
          const std::size_t next = parser.get().body().size() + buf.size() + 16384;
          if (hold.Grow(std::min((next / kBodyBudgetStep + 1) * kBodyBudgetStep, mostHeld))) {
            return error_code();
          }
          overBudget = true;
          return error_code(asio::error::no_buffer_space);
        });
    if (ec == http::error::body_limit) {
      ServerResponse tooLarge = ServerResponse::Text(413, kTooLarge);
      WriteWhole(c, head.version(), false, false, tooLarge);
      DrainBeforeClose(c);
      return;
    }
    if (overBudget) {
      refuse(ServerResponse::Text(503, kBusy));
      return;
    }
    if (ec) return;
    http::request<ArrivingBody> msg = parser.release();
    req.body = std::move(msg.body());

    if (auto wsRoute = FindWebSocketRoute(req.path)) {
      if (boost::beast::websocket::is_upgrade(msg)) {
        const http::request<http::string_body> upgrade(std::move(msg.base()));
        ServeWebSocket(c, upgrade, req, *wsRoute);
        return;
      }
      ServerResponse bad = ServerResponse::Text(400, kBadRequest);
      WriteWhole(c, msg.version(), false, false, bad);
      return;
    }

    c.SetBusy(true);
    auto [reqCtx, reqCancel] = WithCancel(ctx);
    req.ctx = reqCtx;
    std::uint64_t watch = WatchPeer(c.sock.native_handle(), reqCancel);
    ServerResponse resp = Dispatch(req);
    // Once the handler is done with the request its body goes, and with it the body's
    // share of the budget, before the answer's last bytes leave: a peer that has the
    // whole answer finds the budget given back.
    const std::function<void()> handlerDone = [&] {
      std::string().swap(req.body);
      hold.Release();
      // What is left is the answer's last write: the connection counts as one that
      // waits for its next head (a newcomer may take its place) from here on.
      c.awaitingHead.store(true);
    };
    bool ok = false, keep = false;
    if (!resp.drop_connection) {
      keep = msg.keep_alive() && !Stopping() && !resp.close_connection;
      const bool isHead = req.method == "HEAD";
      if (resp.deferred) {
        ok = WriteDeferred(c, msg.version(), isHead, keep, resp, handlerDone);
      } else if (resp.stream) {
        ok = WriteStream(c, msg.version(), keep, resp, handlerDone);
      } else {
        handlerDone();
        ok = WriteWhole(c, msg.version(), isHead, keep, resp);
      }
    }
    Unwatch(watch);
    reqCancel();
    c.SetBusy(false);
    if (resp.drop_connection) return;
    if (!ok || !keep) {
      error_code sec;
      c.sock.shutdown(tcp::socket::shutdown_send, sec);
      return;
    }
  }
}

bool HttpServer::Impl::TakeBodyBytes(std::size_t bytes, const std::string& cls) {
  const std::size_t cap = opts.max_body_bytes_in_flight;
  if (cap == 0) return true;
  const std::size_t classCap = cls == opts.unlimited_peer_class ? 0 : opts.max_body_bytes_in_flight_per_peer_class;
  std::lock_guard lock(body_mu);
  if (bytes > cap || body_bytes > cap - bytes) return false;
  std::size_t& mine = body_bytes_by_class[cls];
  if (classCap > 0 && (bytes > classCap || mine > classCap - bytes)) {
    if (mine == 0) body_bytes_by_class.erase(cls);
    return false;
  }
  body_bytes += bytes;
  mine += bytes;
  return true;
}

void HttpServer::Impl::GiveBodyBytes(std::size_t bytes, const std::string& cls) {
  if (opts.max_body_bytes_in_flight == 0 || bytes == 0) return;
  std::lock_guard lock(body_mu);
  body_bytes -= bytes;
  auto it = body_bytes_by_class.find(cls);
  if (it == body_bytes_by_class.end()) return;
  it->second -= std::min(it->second, bytes);
  if (it->second == 0) body_bytes_by_class.erase(it);
}

std::optional<HttpServer::Impl::WebSocketRoute> HttpServer::Impl::FindWebSocketRoute(const std::string& path) {
  std::lock_guard lock(routes_mu);
  for (const auto& r : ws_routes) {
    if (r.path == path) return r;
  }
  return std::nullopt;
}

void HttpServer::Impl::ServeWebSocket(Conn& c, const http::request<http::string_body>& msg, ServerRequest& req,
                                      const WebSocketRoute& route) {
  if (route.options.admit) {
    if (std::optional<ServerResponse> refusal = route.options.admit(req)) {
      WriteWhole(c, msg.version(), false, false, *refusal);
      return;
    }
  }
  std::string subprotocol;
  if (route.options.accept_offered_subprotocol) {
    std::string offered = req.headers.Get("Sec-WebSocket-Protocol");
    subprotocol = TrimSpace(offered.substr(0, offered.find(',')));
  }
  // The WebSocket gets a descriptor of its own for the same socket, so that Stop's
  // shutdown of the connection still reaches it.
  int fd = ::fcntl(c.sock.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  auto ws = detail::AcceptWebSocketUpgrade(fd, msg, subprotocol);
  if (!ws) return;
  auto [reqCtx, reqCancel] = WithCancel(ctx);
  req.ctx = reqCtx;
  try {
    route.handler(req, **ws);
  } catch (...) {
    // The connection simply ends.
  }
  reqCancel();
}

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(std::string method, std::string path, Handler handler, RouteOptions options) {
  std::lock_guard lock(impl_->routes_mu);
  impl_->routes.push_back(Route{std::move(method), std::move(path), false, std::move(handler), std::move(options)});
}

void HttpServer::HandlePrefix(std::string method, std::string prefix, Handler handler, RouteOptions options) {
  std::lock_guard lock(impl_->routes_mu);
  impl_->routes.push_back(Route{std::move(method), std::move(prefix), true, std::move(handler), std::move(options)});
}

void HttpServer::HandleWebSocket(std::string path, WebSocketHandler handler, WebSocketRouteOptions options) {
  std::lock_guard lock(impl_->routes_mu);
  impl_->ws_routes.push_back({std::move(path), std::move(handler), std::move(options)});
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
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(Wrap(ErrnoErr(errno), fmt::format("listen tcp {}: eventfd", where)));
  int watch = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (watch < 0 || ::epoll_ctl(watch, EPOLL_CTL_ADD, wake, &ev) != 0) {
    Error err = Wrap(ErrnoErr(errno), fmt::format("listen tcp {}: epoll", where));
    if (watch >= 0) ::close(watch);
    ::close(wake);
    return Fail(err);
  }
  m.wake_fd = wake;
  m.epoll_fd = watch;
  m.port = acc.local_endpoint(ec).port();
  m.acceptor.emplace(std::move(acc));
  std::tie(m.ctx, m.cancel) = WithCancel(Context::Background());
  {
    std::lock_guard clock(m.conns_mu);
    m.stopping = false;
    m.running = true;
  }
  {
    std::lock_guard wlock(m.watch_mu);
    m.supervisor_quit = false;
  }
  m.ioc.restart();
  m.Accept();
  try {
    m.supervisor = std::thread([&m] { SetThreadName("http supervise"); m.Supervise(); });
    m.io_thread = std::thread([&m] { SetThreadName("http io");
      tlsServing = &m;
      m.ioc.run();
    });
  } catch (const std::system_error& e) {
    // No connection can exist yet: only the supervisor may have to go.
    m.StopSupervisor();
    {
      std::lock_guard clock(m.conns_mu);
      m.running = false;
    }
    m.acceptor.reset();
    m.ioc.stop();
    return Fail(Wrap(ErrnoErr(e.code().value()), fmt::format("listen tcp {}: start a thread", where)));
  }
  m.started = true;
  return m.port.load();
}

void HttpServer::Impl::RequestStop() { BeginStop(true); }

std::shared_ptr<std::promise<void>> HttpServer::Impl::BeginStop(bool cancelRequests) {
  std::vector<std::shared_ptr<Conn>> snapshot;
  bool already = false;
  {
    std::lock_guard lock(conns_mu);
    if (!running) return nullptr;
    already = stopping;
    stopping = true;
    if (!already) snapshot.assign(conns.begin(), conns.end());
  }
  // A stop after StopAccepting still has to end the requests that were let finish.
  if (cancelRequests) cancel();
  if (already) return nullptr;
  auto closed = std::make_shared<std::promise<void>>();
  asio::post(ioc, [this, closed] {
    error_code ec;
    acceptor->close(ec);
    retry.cancel();
    closed->set_value();
  });
  for (auto& c : snapshot) c->ShutdownIfIdle();
  return closed;
}

void HttpServer::RequestStop() { impl_->RequestStop(); }

void HttpServer::StopAccepting() {
  std::shared_ptr<std::promise<void>> closed = impl_->BeginStop(false);
  // The io thread closes the listening socket; waiting for it frees the port for
  // whoever binds it next. A handler of this server (or its io thread) cannot wait,
  // and an io thread that ended already (its accepting failed for good) never will.
  if (closed && tlsServing != impl_.get()) closed->get_future().wait_for(std::chrono::seconds(5));
}

void HttpServer::Stop() {
  Impl& m = *impl_;
  // A handler cannot wait for its own thread to end.
  if (tlsServing == &m) {
    m.RequestStop();
    return;
  }
  std::lock_guard lock(m.stop_mu);
  if (!m.started) return;
  m.started = false;
  m.RequestStop();
  if (m.io_thread.joinable()) m.io_thread.join();
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard clock(m.conns_mu);
    conns.swap(m.conns);
  }
  for (auto& c : conns) c->Shutdown();
  for (auto& c : conns) c->thread.join();
  m.StopSupervisor();
  {
    std::lock_guard clock(m.conns_mu);
    m.running = false;
  }
  m.acceptor.reset();
}

void HttpServer::Impl::StopSupervisor() {
  {
    std::lock_guard lock(watch_mu);
    supervisor_quit = true;
  }
  Wake();
  if (supervisor.joinable()) supervisor.join();
  watches.clear();
  ::close(epoll_fd);
  epoll_fd = -1;
  ::close(wake_fd);
  wake_fd = -1;
}

int HttpServer::Port() const { return impl_->port.load(); }

std::string HttpServer::BaseURL() const {
  const std::string& a = impl_->opts.address;
  if (a.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", a, Port());
  return fmt::format("http://{}:{}", a, Port());
}

}  // namespace tavix::net
