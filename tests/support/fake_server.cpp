/*
 * Runs the scripted HTTP server that other fakes build on. Every request enters FakeServer::Serve,
 * which records it, wakes waiting tests, picks the best route and runs that route's function; On
 * and OnSequence wrap their replies in such functions, which end in Answer. The mutex guards the
 * routes and the records, and is never held while a route's function runs, because that may block
 * until the server stops.
 */
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <memory>

namespace tavix::testsupport {

Json RecordedRequest::JSONBody() const {
  auto parsed = ParseJSON(body);
  // Discarded rather than null, so a test can tell a broken body from one that is the JSON literal
  // null.
  if (!parsed) return Json(Json::value_t::discarded);
  return *parsed;
}

Reply Reply::Status(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::JSON(int status, const Json& body) {
  Reply r = Status(status, MarshalGo(body));
  r.headers.Set("Content-Type", "application/json");
  return r;
}

Reply Reply::Text(int status, std::string body) {
  Reply r = Status(status, std::move(body));
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Reply Reply::Hang() {
  Reply r;
  r.hang = true;
  return r;
}

Reply Reply::Drop() {
  Reply r;
  r.drop = true;
  return r;
}

// Returns the same object for chaining. On a temporary, as in Reply::Status(200).WithHeader(...),
// the result must be copied within that expression, because the reference does not outlive it.
Reply& Reply::WithHeader(std::string name, std::string value) {
  headers.Add(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::WithDelay(Duration d) {
  delay = d;
  return *this;
}

// The order of the checks decides how settings combine: hang wins over everything, and the delay
// comes before drop, so Drop().WithDelay(d) closes the connection after d. It blocks the calling
// thread, so callers must not hold a lock.
net::ServerResponse Answer(const Reply& reply, const net::ServerRequest& req) {
  net::ServerResponse resp;
  if (reply.hang) {
    req.ctx.Wait();
    resp.drop_connection = true;
    return resp;
  }
  // True means the request's context ended during the delay, and then nothing is answered; false
  // means the full delay has passed.
  if (reply.delay > Duration::zero() && req.ctx.WaitFor(reply.delay)) {
    resp.drop_connection = true;
    return resp;
  }
  resp.drop_connection = reply.drop;
  resp.status = reply.status;
  resp.headers = reply.headers;
  resp.body = reply.body;
  return resp;
}

FakeServer::FakeServer() {
  // Set before Start, so the first request already finds its handler.
  server_.HandlePrefix("", "/", [this](const net::ServerRequest& req) { return Serve(req); });
  auto port = server_.Start();
  if (!port) ADD_FAILURE() << "fake server: " << port.error().Message();
}

// Stops before the fields go: server_ is declared first and so destroyed last, after the routes
// and records that Serve uses. A test may have called Stop already, so a second call has to be
// harmless.
FakeServer::~FakeServer() { Stop(); }

void FakeServer::Stop() { server_.Stop(); }

std::string FakeServer::URL() const { return server_.BaseURL(); }

int FakeServer::Port() const { return server_.Port(); }

void FakeServer::SetRoute(std::string method, std::string path,
                          std::function<net::ServerResponse(const net::ServerRequest&)> fn) {
  Route route;
  // The prefix is plain text, not whole segments: "/api*" is stored as "/api" and also matches
  // "/apix". The flag is part of a route's identity, so "/api" and "/api*" exist side by side.
  route.prefix = !path.empty() && path.back() == '*';
  if (route.prefix) path.pop_back();
  route.method = std::move(method);
  route.path = std::move(path);
  route.fn = std::move(fn);
  std::lock_guard lock(mu_);
  for (Route& r : routes_) {
    if (r.method == route.method && r.path == route.path && r.prefix == route.prefix) {
      r = std::move(route);
      return;
    }
  }
  routes_.push_back(std::move(route));
}

void FakeServer::On(std::string method, std::string path, Reply reply) {
  SetRoute(std::move(method), std::move(path),
           [reply = std::move(reply)](const net::ServerRequest& req) { return Answer(reply, req); });
}

void FakeServer::OnSequence(std::string method, std::string path, std::vector<Reply> replies) {
  struct Script {
    std::mutex mu;
    std::vector<Reply> replies;
    std::size_t next = 0;
  };
  // Shared because Serve copies the route's function for each request; a counter held in the
  // lambda itself would be copied too, and every request would get the first reply. It has its own
  // mutex, as the function runs after mu_ is released.
  auto script = std::make_shared<Script>();
  script->replies = std::move(replies);
  SetRoute(std::move(method), std::move(path), [script](const net::ServerRequest& req) {
    Reply reply;
    {
      std::lock_guard lock(script->mu);
      if (script->replies.empty()) return net::ServerResponse::Text(500, "fake server: empty sequence\n");
      reply = script->replies[std::min(script->next, script->replies.size() - 1)];
      ++script->next;
    }
    // Outside the sequence's lock, so a held or delayed reply does not keep the next request from
    // getting its own.
    return Answer(reply, req);
  });
}

void FakeServer::OnHandler(std::string method, std::string path, net::Handler handler) {
  SetRoute(std::move(method), std::move(path), std::move(handler));
}

RecordedRequest RecordedRequest::Of(const net::ServerRequest& req) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.path = req.path;
  rec.raw_query = req.raw_query;
  rec.query = req.query;
  rec.headers = req.headers;
  rec.body = req.body;
  rec.remote_addr = req.remote_addr;
  return rec;
}

net::ServerResponse FakeServer::Serve(const net::ServerRequest& req) {
  std::function<net::ServerResponse(const net::ServerRequest&)> fn;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(RecordedRequest::Of(req));

    const Route* best = nullptr;
    for (const Route& r : routes_) {
      if (!r.method.empty() && r.method != req.method) continue;
      if (!r.prefix) {
        if (r.path == req.path) {
          best = &r;
          break;
        }
        continue;
      }
      if (req.path.compare(0, r.path.size(), r.path) != 0) continue;
      if (!best || (best->prefix && r.path.size() > best->path.size())) best = &r;
    }
    // Copied under the lock, because SetRoute may replace the route or move the vector's elements
    // once it is released.
    if (best) fn = best->fn;
  }
  arrived_.notify_all();
  if (!fn) return net::ServerResponse::Text(404, "404 page not found\n");
  return fn(req);
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeServer::RequestsTo(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if ((method.empty() || r.method == method) && r.path == path) out.push_back(r);
  }
  return out;
}

// The caller must hold mu_; the wait in WaitForRequests calls this with it locked.
std::size_t FakeServer::CountLocked(std::string_view method, std::string_view path) const {
  std::size_t n = 0;
  for (const auto& r : requests_) {
    if ((method.empty() || r.method == method) && r.path == path) ++n;
  }
  return n;
}

std::optional<RecordedRequest> FakeServer::WaitForRequest(std::string_view method, std::string_view path,
                                                          Duration timeout) const {
  if (!WaitForRequests(method, path, 1, timeout)) return std::nullopt;
  // The lock was free between the wait and this search, but requests_ only grows, so the match is
  // still there. It may be a request from before this call.
  std::lock_guard lock(mu_);
  for (const auto& r : requests_) {
    if ((method.empty() || r.method == method) && r.path == path) return r;
  }
  return std::nullopt;
}

// Counts from the server's start, so earlier requests count towards `count`.
bool FakeServer::WaitForRequests(std::string_view method, std::string_view path, std::size_t count,
                                 Duration timeout) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, timeout, [&] { return CountLocked(method, path) >= count; });
}

}  // namespace tavix::testsupport
