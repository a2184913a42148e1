/*
 * Opens WebSocket connections as a client, directly or through a CONNECT tunnel, and accepts them
 * as a server, over plain TCP or TLS. The entry functions build a `Conn` for the stream type and
 * run its setup on the calling thread, where handlers are chained and the io_context is run until
 * one of them stops it. Success ends in `Start`, which hands the io_context to a thread of its
 * own. From then on reads and writes post their operation to that thread and block on a future.
 * `closed_` and the closing of the socket tie the sides together: closing makes pending operations
 * complete with an error, which wakes the waiting callers.
 */
#include "net/websocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"
#include "net/peer_name.h"
#include "net/proxy.h"
#include "net/url.h"
#include "net/websocket_internal.h"
#include "base/thread_name.h"

namespace tavix::net {

// `ReadMessage` returns this very object, not a formatted text, so that callers can tell an
// oversized message from a broken connection.
const Error ErrWebSocketReadLimit = NewError("websocket read: message longer than the read limit");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;
using detail::HostPort;

// Reads and writes report this once `closed_` is set, in place of the raw error (a cancelled
// operation, say) that closing the socket gives them.
Error ClosedError() { return NewError("websocket: use of closed connection"); }

// The longest answer head a proxy may send to CONNECT.
constexpr std::size_t kMaxProxyAnswerHead = 16 * 1024;

// `authority` must already carry the port, since it is used both as the request target and as the
// Host value: "h:443" gives "CONNECT h:443 HTTP/1.1" and "Host: h:443". The credentials go to the
// proxy alone, ahead of the tunnel. The last "\r\n" is the empty line that ends the head.
std::string ConnectRequest(const std::string& authority, const ProxyEndpoint& proxy) {
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.has_user) req += "Proxy-Authorization: Basic " + Base64Encode(proxy.user + ":" + proxy.password) + "\r\n";
  return req + "\r\n";
}

// "HTTP/1.x 2xx ...".
bool IsSuccessStatusLine(std::string_view line) {
  // "HTTP/1.1 200" is exactly 12 bytes, so the size check comes first and covers the indexes up to
  // 11. Index 7, the minor version, may be anything. With more text, index 12 must be a blank:
  // "HTTP/1.1 200 OK" passes, "HTTP/1.1 2000" does not.
  return line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && line[8] == ' ' && line[9] == '2' &&
         line[10] >= '0' && line[10] <= '9' && line[11] >= '0' && line[11] <= '9' &&
         (line.size() == 12 || line[12] == ' ');
}

// A line from the peer as it may go into a message: control bytes replaced, length capped.
std::string Printable(std::string_view line) {
  constexpr std::size_t kMax = 200;
  std::string out;
  for (char c : line.substr(0, kMax)) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // cast keeps UTF-8 text from turning into question marks.
    auto b = static_cast<unsigned char>(c);
    out.push_back(b < 0x20 || b == 0x7f ? '?' : c);
  }
  // The cap counts input bytes: a line of 200 is kept whole, one of 201 gives its first 200 bytes
  // and the dots.
  if (line.size() > kMax) out += "...";
  return out;
}

// One connection, either side. Everything on the stream runs on the I/O thread (or,
// before it starts, on the thread that dials or accepts): `ws_`, `rbuf_`, `dialing_`,
// `canceled_` and the resolver are that thread's alone. Other threads only post work
// to it and wait for the answer. `writeMu_` serialises writers; `closed_` is atomic
// so that callers can refuse work early; `control_` is set before the first Read and
// only read afterwards.
template <class Stream>
class Conn final : public WebSocket {
 public:
  // `ws_` is an optional because the two stream types take different constructor arguments; it is
  // filled here and stays filled, so the other methods dereference it without a check. `tls` may
  // be null for a plain stream, which does not touch it.
  Conn(std::shared_ptr<ssl::context> tls, std::size_t readLimit) : tls_(std::move(tls)), resolver_(ioc_) {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      ws_.emplace(ioc_, *tls_);
    } else {
      ws_.emplace(ioc_);
    }
    ws_->read_message_max(readLimit);
    // Each message goes out as a single frame instead of being split into several.
    ws_->auto_fragment(false);
    // Beast calls this from within a read operation, so control frames are noticed only while a
    // read is pending. It answers pings by itself; the handler merely observes.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (!control_) return;
      WebSocketControl c = kind == websocket::frame_type::ping   ? WebSocketControl::kPing
                           : kind == websocket::frame_type::pong ? WebSocketControl::kPong
                                                                 : WebSocketControl::kClose;
      control_(c, std::string_view(payload.data(), payload.size()));
    });
  }

  // The order matters: dropping the work guard and stopping the loop let `run` return, and without
  // that the join would wait forever. The join must come before the members are destroyed, because
  // the I/O thread uses them. After a failed setup there is no thread and the join is skipped.
  ~Conn() override {
    Close();
    work_.reset();
    // A callback still queued belongs to no waiting caller any more.
    ioc_.stop();
    if (io_.joinable()) io_.join();
  }

  Result<std::string> Read() override {
    auto m = ReadMessage();
    if (!m) return Fail(m.error());
    return std::move(m->data);
  }

  Result<WebSocketMessage> ReadMessage() override {
    if (closed_.load()) return Fail(ClosedError());
    struct outcome {
      error_code ec;
      WebSocketMessage msg;
    };
    // The promise lives on this stack frame and the handlers hold a reference to it. That works
    // because the caller stays blocked in `answer.get()` until the handler has set the value, so
    // every read that was posted has to complete.
    std::promise<outcome> done;
    auto answer = done.get_future();
    asio::post(ioc_, [this, &done] {
      ws_->async_read(rbuf_, [this, &done](error_code ec, std::size_t) {
        outcome o{ec, {}};
        if (!ec) {
          o.msg.data = beast::buffers_to_string(rbuf_.data());
          o.msg.binary = ws_->got_binary();
        } else if (peerClosed(ec)) {
          std::lock_guard lock(closeMu_);
          // The reason is copied here, on the I/O thread, because the stream belongs to that
          // thread; `PeerCloseStatus` may ask from another one and sees only this copy, under the
          // mutex.
          peerClose_ = WebSocketCloseStatus{ws_->reason().code, std::string(ws_->reason().reason.c_str())};
        }
        // Emptied after failures too. Beast appends to the buffer, so a leftover would show up at
        // the front of the next message.
        rbuf_.consume(rbuf_.size());
        done.set_value(std::move(o));
      });
    });
    auto [ec, msg] = answer.get();
    if (ec) {
      // A local close wins over the raw error, but a close frame from the peer is still reported
      // as such even when `closed_` was set in the meantime.
      if (closed_.load() && !peerClosed(ec)) return Fail(ClosedError());
      if (ec == websocket::error::message_too_big) return Fail(ErrWebSocketReadLimit);
      return Fail(Errorf("websocket read: {}", ec.message()));
    }
    return std::move(msg);
  }

  Error WriteText(std::string_view data, Duration timeout) override { return writeData(data, false, timeout); }
  Error WriteBinary(std::string_view data, Duration timeout) override { return writeData(data, true, timeout); }

  Error CloseWithStatus(int code, std::string_view reason, Duration timeout) override {
    // A close frame holds 125 bytes, two of them the code; the reason is cut on a
    // character boundary.
    std::string_view r = reason.substr(0, 123);
    // The first byte left out decides: while it is a UTF-8 continuation byte (10xxxxxx), the cut
    // lies inside a character and moves back. With a three-byte character at offsets 122 to 124,
    // byte 123 is a continuation, so one byte goes; byte 122 is a lead byte, and 122 bytes are
    // sent.
    while (r.size() < reason.size() && !r.empty() && (static_cast<unsigned char>(reason[r.size()]) & 0xC0) == 0x80) {
      r.remove_suffix(1);
    }
    websocket::close_reason cr(static_cast<websocket::close_code>(code), beast::string_view(r.data(), r.size()));
    Error err = timedWrite(timeout, "close", [this, cr](auto handler) { ws_->async_close(cr, std::move(handler)); });
    // The socket is closed whether or not the closing handshake worked. After a timeout
    // `closeSocket` has already set `closed_`, and this does nothing.
    Close();
    return err;
  }

  std::optional<WebSocketCloseStatus> PeerCloseStatus() const override {
    std::lock_guard lock(closeMu_);
    return peerClose_;
  }

  Error Ping(std::string_view payload, Duration timeout) override {
    // The protocol's limit for control frames; checked first because `ping_data` has a fixed
    // capacity.
    if (payload.size() > 125) return NewError("websocket ping: payload too long");
    websocket::ping_data pd(payload.data(), payload.size());
    return timedWrite(timeout, "ping", [this, pd](auto handler) { ws_->async_ping(pd, std::move(handler)); });
  }

  void SetControlHandler(std::function<void(WebSocketControl, std::string_view)> fn) override {
    control_ = std::move(fn);
  }

  void Close() override {
    // The exchange lets one caller through and makes new reads and writes fail from this moment,
    // before the posted close has run. The socket itself is closed on the I/O thread, since the
    // stream may not be touched from two threads.
    if (closed_.exchange(true)) return;
    asio::post(ioc_, [this] { closeSocket(); });
  }

  // Connects (to the proxy and through its tunnel when there is one), runs the TLS
  // handshake for wss and the upgrade, on the calling thread.
  Error Dial(const Context& ctx, const std::string& host, const std::string& port, const std::string& hostHeader,
             const std::string& target, const WebSocketDialOptions& opts, const ProxyEndpoint* proxy) {
    if (Error err = ctx.Err()) return err;
    const auto deadline = std::chrono::steady_clock::now() + opts.handshake_timeout;
    auto& lowest = beast::get_lowest_layer(*ws_);
    lowest.expires_after(opts.handshake_timeout);
    // Tells the cancel handler below that there is still an attempt to end; cleared once the loop
    // has returned, so that a late cancellation leaves an established connection alone.
    dialing_ = true;
    error_code result;
    // Names the phase in progress and becomes the front of the error text, so each phase sets it
    // before starting its operation: a failed handshake reads "tls: <reason>".
    std::string step = "dial";
    // A refusal that has no error code of its own (the proxy's answer), reported as it is.
    std::string refusal;
    // The stream's own timers may still be pending when the last step completes;
    // stopping the loop there keeps the caller from waiting them out.
    auto finish = [&](error_code ec) {
      result = ec;
      ioc_.stop();
    };
    // The error code only marks the attempt as failed; `refusal` is looked at before `result`, so
    // the caller sees this text.
    auto refuse = [&](std::string why) {
      refusal = std::move(why);
      finish(make_error_code(boost::system::errc::protocol_error));
    };
    // The context may end on another thread, so the callback only posts. Name lookup and socket
    // are separate operations and either may be the pending one, hence both are cancelled; the
    // aborted step then calls `finish` and the loop ends.
    ContextRegistration reg = ctx.OnDone([this] {
      asio::post(ioc_, [this] {
        if (!dialing_) return;
        canceled_ = true;
        resolver_.cancel();
        closeSocket();
      });
    });
    auto upgrade = [&] {
      // The TCP stream's timer and the WebSocket stream's own timeout must not both be active, so
      // the first is switched off and the time left moves to the second. Of 10 seconds with 3
      // spent on connect and TLS, the upgrade gets 7. A deadline already passed becomes 1 ms,
      // which lets the normal timeout path report it.
      lowest.expires_never();
      auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline -
                                                                                   std::chrono::steady_clock::now());
      if (left <= std::chrono::steady_clock::duration::zero()) left = std::chrono::milliseconds(1);
      ws_->set_option(websocket::stream_base::timeout{left, websocket::stream_base::none(), false});
      HttpHeaders headers = opts.headers;
      ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
      }));
      step = "handshake";
      ws_->async_handshake(hostHeader, target, [&](error_code ec) { finish(ec); });
    };
    auto secureAndUpgrade = [&] {
      if constexpr (std::is_same_v<Stream, TLSStream>) {
        // The certificate is checked against the URL's host, also through a tunnel.
        const bool ok = detail::ExpectPeer(ws_->next_layer().native_handle(), host);
        step = "tls";
        if (!ok) {
          finish(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
          return;
        }
        ws_->next_layer().async_handshake(ssl::stream_base::client, [&](error_code hec) {
          if (hec) {
            finish(hec);
            return;
          }
          upgrade();
        });
      } else {
        upgrade();
      }
    };
    // Both strings are declared outside the lambda because the asynchronous operations refer to
    // their memory after `tunnel` has returned.
    std::string connectRequest;
    std::string proxyAnswer;
    auto tunnel = [&] {
      step = "proxyconnect " + HostPort(proxy->host, proxy->port);
      connectRequest = ConnectRequest(HostPort(host, port), *proxy);
      asio::async_write(lowest, asio::buffer(connectRequest), [&](error_code wec, std::size_t) {
        if (wec) {
          finish(wec);
          return;
        }
        asio::async_read_until(
            lowest, asio::dynamic_buffer(proxyAnswer, kMaxProxyAnswerHead), "\r\n\r\n",
            [&](error_code rec, std::size_t headSize) {
              // Given when the buffer reached its limit of 16 KiB without an empty line in it.
              if (rec == asio::error::not_found) {
                refuse("proxyconnect: the proxy's answer head is too long");
                return;
              }
              if (rec) {
                finish(rec);
                return;
              }
              // `headSize` counts up to and including the empty line, while `proxyAnswer` may hold
              // more, as the read takes whatever has arrived.
              std::string_view head(proxyAnswer.data(), headSize);
              std::string_view status = head.substr(0, head.find("\r\n"));
              if (!IsSuccessStatusLine(status)) {
                refuse("proxyconnect: " + Printable(status));
                return;
              }
              // Nothing may come from the far end before the client speaks; bytes here
              // would be lost to the stream above.
              if (proxyAnswer.size() > headSize) {
                refuse("proxyconnect: the proxy sent data after its answer");
                return;
              }
              secureAndUpgrade();
            });
      });
    };
    // With a proxy only the proxy's name is resolved here; the URL's host travels as text in the
    // CONNECT request.
    const std::string& dialHost = proxy ? proxy->host : host;
    const std::string& dialPort = proxy ? proxy->port : port;
    resolver_.async_resolve(dialHost, dialPort, [&](error_code ec, tcp::resolver::results_type endpoints) {
      if (ec) {
        step = proxy ? "proxyconnect: lookup " + dialHost : "lookup " + dialHost;
        finish(ec);
        return;
      }
      if (proxy) step = "proxyconnect " + HostPort(proxy->host, proxy->port);
      lowest.async_connect(endpoints, [&](error_code cec, const tcp::endpoint&) {
        if (cec) {
          finish(cec);
          return;
        }
        if (proxy) {
          tunnel();
        } else {
          secureAndUpgrade();
        }
      });
    });
    // Runs the whole chain on this thread, which is why the lambdas may capture locals by
    // reference. `restart` is needed because a stopped io_context returns from `run` at once, and
    // the I/O thread would end immediately.
    ioc_.run();
    ioc_.restart();
    dialing_ = false;
    reg.Reset();
    // Cancelling closes the socket, so `result` then holds just the abort that followed; the cause
    // is reported first.
    if (canceled_) return ctx.Err() ? ctx.Err() : NewError("websocket dial canceled");
    if (!refusal.empty()) return NewError(refusal);
    if (result) {
      if (result == beast::error::timeout) return Errorf("{}: i/o timeout", step);
      return Errorf("{}: {}", step, result.message());
    }
    Start();
    return {};
  }

  // Takes over an accepted socket.
  Error Adopt(int fd) {
    // The socket's address family is read from the descriptor because `assign` needs the matching
    // protocol. Until `assign` succeeds the descriptor is closed here by hand; afterwards the
    // stream owns it. Call this before either accept method.
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      int e = errno;
      ::close(fd);
      return Wrap(ErrnoErr(e), "websocket accept: getsockname");
    }
    error_code ec;
    beast::get_lowest_layer(*ws_).socket().assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return Errorf("websocket accept: {}", ec.message());
    }
    return {};
  }

  // The server side of the upgrade of a request already read; a non-empty
  // subprotocol is named in the answer.
  Error AcceptUpgrade(const http::request<http::string_body>& req, const std::string& subprotocol) {
    error_code ec;
    ws_->set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
    if (!subprotocol.empty()) {
      // Runs while Beast builds the answer; without a subprotocol the header is left out
      // altogether.
      ws_->set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
        res.set(http::field::sec_websocket_protocol, subprotocol);
      }));
    }
    ws_->accept(req, ec);
    if (ec) return Errorf("websocket accept: {}", ec.message());
    Start();
    return {};
  }

  // TLS handshake, upgrade request and answer, all within `timeout`.
  Error AcceptTLS(ServerRequest& head, Duration timeout);

 private:
  static bool peerClosed(const error_code& ec) { return ec == websocket::error::closed; }

  Error writeData(std::string_view data, bool binary, Duration timeout) {
    // The message is not copied: the view stays valid because the caller is blocked in
    // `timedWrite` until the write has completed.
    return timedWrite(timeout, "write", [this, data, binary](auto handler) {
      // The text or binary flag belongs to the stream, not to the message. It is set on the I/O
      // thread right before the write, and `writeMu_` keeps another writer from changing it in
      // between.
      ws_->binary(binary);
      ws_->async_write(asio::buffer(data.data(), data.size()), std::move(handler));
    });
  }

  void Start() {
    // The guard comes before the thread: with no operation pending, `run` would otherwise return
    // and later posts would never be carried out.
    work_.emplace(asio::make_work_guard(ioc_));
    io_ = std::thread([this] { SetThreadName("ws io"); ioc_.run(); });
  }

  // Runs on the thread that drives the io_context. Errors are dropped, since a socket that is not
  // connected yet or already closed is no obstacle. Closing aborts the pending operations, whose
  // handlers then release the callers waiting on them.
  void closeSocket() {
    closed_.store(true);
    error_code ec;
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  template <class Start>
  Error timedWrite(Duration timeout, const char* what, Start start) {
    // Held until the operation is complete, so writes, pings and closes follow one another.
    // `closed_` is checked after the lock because the writer before may have timed out and closed
    // the connection.
    std::lock_guard lock(writeMu_);
    if (closed_.load()) return ClosedError();
    std::promise<std::pair<error_code, bool>> done;
    auto answer = done.get_future();
    asio::post(ioc_, [this, &done, &start, timeout] {
      // Timer and flag are shared because two handlers use them and either may run last. On expiry
      // the flag is set and the socket closed; the aborted write then completes and delivers the
      // flag. On normal completion the cancelled timer reports an error and its handler returns
      // early.
      auto timer = std::make_shared<asio::steady_timer>(ioc_, timeout);
      auto expired = std::make_shared<bool>(false);
      timer->async_wait([this, expired](error_code ec) {
        if (ec) return;
        *expired = true;
        closeSocket();
      });
      start([timer, expired, &done](error_code ec, auto&&...) {
        timer->cancel();
        done.set_value({ec, *expired});
      });
    });
    auto [ec, expired] = answer.get();
    // Asked before `ec`, which after an expiry holds only the abort caused by closing the socket.
    if (expired) return Errorf("websocket {}: i/o timeout", what);
    if (ec) {
      if (closed_.load()) return ClosedError();
      return Errorf("websocket {}: {}", what, ec.message());
    }
    return {};
  }

  // Members are destroyed in reverse order: the stream and the resolver must go before the
  // io_context they were built on, and the stream before the TLS context it uses. Keep these
  // first.
  asio::io_context ioc_;
  std::shared_ptr<ssl::context> tls_;
  std::optional<websocket::stream<Stream>> ws_;
  tcp::resolver resolver_;
  beast::flat_buffer rbuf_;
  bool dialing_ = false;
  bool canceled_ = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_;
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};
  std::function<void(WebSocketControl, std::string_view)> control_;
  mutable std::mutex closeMu_;  // guards peerClose_, set on the I/O thread
  std::optional<WebSocketCloseStatus> peerClose_;
};

// Exists for the TLS stream only, as it needs the handshake layer. Works like `Dial`: TLS
// handshake, HTTP request and upgrade answer are chained handlers run on the calling thread, and
// `finish` stops the loop. `head` is filled only after the upgrade has succeeded.
template <>
Error Conn<TLSStream>::AcceptTLS(ServerRequest& head, Duration timeout) {
  auto& lowest = beast::get_lowest_layer(*ws_);
  lowest.expires_after(timeout);
  error_code result;
  auto finish = [&](error_code ec) {
    result = ec;
    ioc_.stop();
  };
  http::request<http::string_body> req;
  ws_->set_option(websocket::stream_base::timeout{timeout, websocket::stream_base::none(), false});
  ws_->next_layer().async_handshake(ssl::stream_base::server, [&](error_code ec) {
    if (ec) {
      finish(ec);
      return;
    }
    http::async_read(ws_->next_layer(), rbuf_, req, [&](error_code rec, std::size_t) {
      if (rec) {
        finish(rec);
        return;
      }
      // From here the WebSocket stream's own timeout, set above, takes over from the TCP stream's
      // timer.
      lowest.expires_never();
      ws_->async_accept(req, [&](error_code aec) { finish(aec); });
    });
  });
  ioc_.run();
  ioc_.restart();
  if (result) return Errorf("websocket accept: {}", result.message());
  detail::FillServerRequest(req, head);
  Start();
  return {};
}

}  // namespace

Result<std::unique_ptr<WebSocket>> DialWebSocket(const Context& ctx, std::string_view rawURL,
                                                 const WebSocketDialOptions& options) {
  auto u = ParseURL(rawURL);
  if (!u) return Fail(Wrap(u.error(), "websocket dial"));
  const bool tls = u->Scheme == "wss";
  if (!tls && u->Scheme != "ws") return Fail(Errorf("websocket dial: unsupported scheme {}", Quote(u->Scheme)));
  // The query may carry identifiers; messages show the URL without it.
  std::string shown = fmt::format("{}://{}{}", u->Scheme, u->Host, u->EscapedPath());
  std::string host = u->Hostname();
  if (host.empty()) return Fail(Errorf("websocket dial {}: missing host", shown));
  std::string port = u->Port().empty() ? (tls ? "443" : "80") : u->Port();
  std::string target = u->EscapedPath().empty() ? "/" : u->EscapedPath();
  if (!u->RawQuery.empty()) target += "?" + u->RawQuery;

  // A proxy given in the options settles the matter; the environment is consulted only when that
  // is empty, and an empty answer from there means a direct connection.
  std::string proxyURL = options.proxy_url;
  if (proxyURL.empty()) {
    EnvLookup lookup;
    if (options.env) {
      lookup = [&env = *options.env](std::string_view name) { return env.Lookup(name); };
    } else {
      lookup = [](std::string_view name) { return LookupEnv(name); };
    }
    proxyURL = ProxyURLFromEnv(tls, host, lookup);
  }
  std::optional<ProxyEndpoint> proxy;
  if (!proxyURL.empty()) {
    auto parsed = ParseProxyURL(proxyURL);
    if (!parsed) return Fail(Wrapf(parsed.error(), "websocket dial {}", shown));
    proxy = std::move(*parsed);
  }
  const ProxyEndpoint* via = proxy ? &*proxy : nullptr;

  if (tls) {
    auto tlsCtx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    tlsCtx->set_default_verify_paths(ec);
    if (ec) return Fail(Errorf("websocket dial {}: load system trust store: {}", shown, ec.message()));
    if (!options.extra_ca_pem.empty()) {
      tlsCtx->add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
      if (ec) return Fail(Errorf("websocket dial {}: extra certificate authority: {}", shown, ec.message()));
    }
    // OpenSSL clients do not check the peer's certificate by default, so without this line the
    // trust store loaded above would have no effect.
    tlsCtx->set_verify_mode(ssl::verify_peer);
    auto conn = std::make_unique<Conn<TLSStream>>(tlsCtx, options.read_limit);
    if (Error err = conn->Dial(ctx, host, port, u->Host, target, options, via)) {
      return Fail(Wrapf(err, "websocket dial {}", shown));
    }
    return std::unique_ptr<WebSocket>(std::move(conn));
  }
  auto conn = std::make_unique<Conn<PlainStream>>(nullptr, options.read_limit);
  if (Error err = conn->Dial(ctx, host, port, u->Host, target, options, via)) {
    return Fail(Wrapf(err, "websocket dial {}", shown));
  }
  return std::unique_ptr<WebSocket>(std::move(conn));
}

Result<std::unique_ptr<WebSocket>> AcceptWebSocketTLS(int fd, const TLSIdentity& identity, ServerRequest& head,
                                                      Duration timeout) {
  auto tlsCtx = std::make_shared<ssl::context>(ssl::context::tls_server);
  error_code ec;
  tlsCtx->use_certificate_chain(asio::buffer(identity.cert_pem), ec);
  if (!ec) tlsCtx->use_private_key(asio::buffer(identity.key_pem), ssl::context::pem, ec);
  // The descriptor does not belong to a connection yet, so it is closed here. From `Adopt` on, the
  // failure paths leave that to `Adopt` itself or to the destruction of `conn`.
  if (ec) {
    ::close(fd);
    return Fail(Errorf("websocket accept: certificate: {}", ec.message()));
  }
  auto conn = std::make_unique<Conn<TLSStream>>(tlsCtx, kDefaultWebSocketReadLimit);
  if (Error err = conn->Adopt(fd)) return Fail(err);
  if (Error err = conn->AcceptTLS(head, timeout)) return Fail(err);
  return std::unique_ptr<WebSocket>(std::move(conn));
}

namespace detail {

// Splits before unescaping, so that an escaped "%3F" stays part of the path: "/a%20b?x=1" gives
// the path "/a b" and the raw query "x=1". A bad escape in the path returns false with method,
// target and raw query set, but path, query and headers untouched.
bool FillServerRequest(const http::request_header<>& msg, ServerRequest& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view target = req.target;
  std::string_view rawPath = target;
  if (std::size_t q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    req.raw_query = std::string(target.substr(q + 1));
  }
  auto path = PathUnescape(rawPath);
  if (!path) return false;
  req.path = std::move(*path);
  req.query = ParseQuery(req.raw_query);
  for (const auto& field : msg) req.headers.Add(std::string(field.name_string()), std::string(field.value()));
  return true;
}

// For a request that was already read from `fd`, so the stream starts with the answer. Ownership
// passes to `Adopt` at once, and a failure of either step closes the descriptor.
Result<std::unique_ptr<WebSocket>> AcceptWebSocketUpgrade(int fd, const http::request<http::string_body>& req,
                                                          const std::string& subprotocol) {
  auto conn = std::make_unique<Conn<PlainStream>>(nullptr, kDefaultWebSocketReadLimit);
  if (Error err = conn->Adopt(fd)) return Fail(err);
  if (Error err = conn->AcceptUpgrade(req, subprotocol)) return Fail(err);
  return std::unique_ptr<WebSocket>(std::move(conn));
}

}  // namespace detail
}  // namespace tavix::net
