/*
 * Serves HTTP over raw sockets so that tests control the pace and the end of a transfer. For each
 * connection, serve reads the request head, notes the request, wakes any waiting test and hands an
 * exchange to the matching route, which reads and answers on the socket directly. Waits for the
 * peer also watch a wake descriptor and have a time limit, so stopping the link ends them. The
 * shared lists are guarded by one mutex, which is not held while a route runs; a route may
 * therefore stall while the test calls Seen or WaitFor.
 */
#include "cli/slow_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/strings.h"
#include "support/guard.h"

namespace tavix::cli::testing {
namespace {

// No test waits on the link longer than this.
constexpr auto kBound = std::chrono::seconds(60);

// Sends everything or returns false. send may accept only part of the data, so the loop drops what
// went out and goes on. MSG_NOSIGNAL turns a write to a closed connection into an error; without
// it SIGPIPE could end the test process.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Appends between 1 and max bytes and returns after a single read, so callers loop until they have
// enough. Bytes in pending_ go first because they precede whatever is still in the socket. Returns
// false on end of stream, error, timeout or a stopping link.
bool LinkExchange::readSome(std::string& into, std::size_t max) {
  if (!pending_.empty()) {
    std::size_t n = std::min(max, pending_.size());
    into.append(pending_, 0, n);
    pending_.erase(0, n);
    return true;
  }
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  const int ms = static_cast<int>(std::chrono::milliseconds(testsupport::Guard(kBound)).count());
  if (::poll(fds, 2, ms) <= 0 || fds[1].revents) return false;
  char buf[64 * 1024];
  ssize_t n = ::read(fd_, buf, std::min(max, sizeof buf));
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

// For a body of 2500 bytes and a piece of 1000 it reads 1000, 1000 and 500, pausing after each,
// the last included. piece must be above zero, or the loop makes no progress.
bool LinkExchange::DrainBody(std::size_t piece, Duration pause) {
  std::string chunk;
  while (got < contentLength) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, contentLength - got));
    std::size_t before = 0;
    chunk.clear();
    while (chunk.size() < want) {
      before = chunk.size();
      if (!readSome(chunk, want - chunk.size())) return false;
      // Counted after each read and not per piece, so got is exact even when the peer leaves in
      // the middle of one.
      got += chunk.size() - before;
    }
    // The link's pace: a slow reader, not a wait for something to happen.
    if (pause > Duration::zero()) std::this_thread::sleep_for(pause);
  }
  return true;
}

// Use this instead of DrainBody, not after it: it again expects contentLength bytes from the
// start. If the peer leaves early, the part that arrived is still recorded and returned.
std::string LinkExchange::Body() {
  std::string body;
  while (body.size() < contentLength) {
    if (!readSome(body, contentLength - body.size())) break;
  }
  got = body.size();
  link_->recordBody(method + " " + path, body);
  return body;
}

void LinkExchange::Reply(int status, const std::string& body, const std::string& type) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  // A successful PUT also gets a quoted ETag made from the path, so "/p/1" yields "etag-/p/1" and
  // a test can tell which upload it belongs to.
  if (method == "PUT" && status < 400) head += "ETag: \"etag-" + path + "\"\r\n";
  writeAll(fd_, head + "\r\n" + body);
}

// Promises length bytes but sends none. A route that returns after sending fewer makes the peer
// see a transfer cut short, because serve then closes the socket.
bool LinkExchange::BeginBody(std::uint64_t length) {
  return writeAll(fd_, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(length) + "\r\nConnection: close\r\n\r\n");
}

bool LinkExchange::Send(std::string_view bytes) { return writeAll(fd_, bytes); }

// Reads and drops whatever still arrives, since the end of the stream shows only once the data
// before it has been consumed. A read error counts as closed too. The time limit starts again with
// each arrival.
bool LinkExchange::HoldUntilPeerCloses() {
  char buf[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ms = static_cast<int>(std::chrono::milliseconds(testsupport::Guard(kBound)).count());
    if (::poll(fds, 2, ms) <= 0 || fds[1].revents) return false;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return true;
    // Still sending: nothing is read on purpose only once it has stopped.
  }
}

bool LinkExchange::StopReadingUntilPeerCloses() {
  // POLLRDHUP reports the peer's close without reading. POLLIN would fire at once on the unread
  // bytes, and reading them would let the peer go on sending.
  pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
  const int ms = static_cast<int>(std::chrono::milliseconds(testsupport::Guard(kBound)).count());
  if (::poll(fds, 2, ms) <= 0 || fds[1].revents) return false;
  return true;
}

SlowLink::SlowLink() : acceptor_([this](int fd) { serve(fd); }) {}

// Stops the acceptor while the routes, lists and mutex that serve uses still exist.
SlowLink::~SlowLink() { acceptor_.Stop(); }

std::string SlowLink::URL() const { return "http://127.0.0.1:" + std::to_string(acceptor_.Port()); }

void SlowLink::On(const std::string& method, const std::string& path, Route route) {
  std::lock_guard lk(mu_);
  const std::string key = method + " " + path;
  for (auto& [pattern, existing] : routes_) {
    if (pattern == key) {
      existing = std::make_shared<const Route>(std::move(route));
      return;
    }
  }
  routes_.emplace_back(key, std::make_shared<const Route>(std::move(route)));
}

std::vector<std::string> SlowLink::Seen() {
  std::lock_guard lk(mu_);
  return seen_;
}

// Counts requests since the link was created, so one that arrived before the call is not missed.
// Returns false when the time runs out.
bool SlowLink::WaitFor(const std::string& methodAndPath, std::size_t count) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, testsupport::Guard(kBound), [&] {
    return static_cast<std::size_t>(std::count(seen_.begin(), seen_.end(), methodAndPath)) >= count;
  });
}

std::vector<std::string> SlowLink::BodiesOf(const std::string& methodAndPath) {
  std::lock_guard lk(mu_);
  return bodies_[methodAndPath];
}

void SlowLink::recordBody(const std::string& key, const std::string& body) {
  std::lock_guard lk(mu_);
  bodies_[key].push_back(body);
}

std::shared_ptr<const SlowLink::Route> SlowLink::find(const std::string& method,
                                                      const std::string& path) {
  std::lock_guard lk(mu_);
  std::shared_ptr<const Route> best;
  std::size_t bestLen = 0;
  const std::string key = method + " " + path;
  for (const auto& [pattern, route] : routes_) {
    if (HasSuffix(pattern, "*")) {
      std::string prefix = pattern.substr(0, pattern.size() - 1);
      if (HasPrefix(key, prefix) && prefix.size() >= bestLen) {
        best = route;
        bestLen = prefix.size();
      }
    } else if (pattern == key) {
      return route;
    }
  }
  return best;
}

// Owns fd and closes it on each way out, so a route must not close it.
void SlowLink::serve(int fd) {
  LinkExchange ex;
  ex.fd_ = fd;
  ex.wake_ = acceptor_.WakeFd();
  ex.link_ = this;
  std::string head;
  std::size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (!ex.readSome(head, 64 * 1024)) {
      ::close(fd);
      return;
    }
  }
  // A read may run past the blank line into the body. Those bytes are saved here for readSome, and
  // this must come before the resize that cuts them off.
  ex.pending_ = head.substr(end + 4);
  head.resize(end);
  std::vector<std::string> lines = Split(head, "\r\n");
  std::vector<std::string> first = Split(lines.empty() ? "" : lines[0], " ");
  ex.method = first.size() > 0 ? first[0] : "";
  // Drops the query, so "PUT /up/1?part=2" is matched and recorded as "PUT /up/1".
  ex.path = first.size() > 1 ? first[1].substr(0, first[1].find('?')) : "";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    ex.headers[ToLower(lines[i].substr(0, colon))] = TrimSpace(lines[i].substr(colon + 1));
  }
  // Without this header contentLength stays 0, and the body readers return at once.
  if (auto it = ex.headers.find("content-length"); it != ex.headers.end()) {
    ex.contentLength = std::stoull(it->second);
  }
  {
    // Recorded before the route runs, so a test can wait for a request that its route is still
    // holding.
    std::lock_guard lk(mu_);
    seen_.push_back(ex.method + " " + ex.path);
  }
  cv_.notify_all();
  if (std::shared_ptr<const Route> route = find(ex.method, ex.path)) {
    (*route)(ex);
  } else {
    // The body is read before answering: closing a socket with unread data can reset the
    // connection and lose the 404 on its way.
    ex.DrainBody();
    ex.Reply(404, "404 page not found", "text/plain");
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace tavix::cli::testing
