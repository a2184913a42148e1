/*
 * Scripts and records one WebSocket endpoint for tests. Each connection runs in Serve, which
 * registers itself in the shared state, then loops: read a frame, store it, look up the script for
 * its type, and drop, go silent or answer. The test's thread talks to those handlers only through
 * that state, under its mutex, and each change a waiter can look for is followed by a notify.
 * Scripts are looked up per frame, so one set while a connection is open applies from its next
 * frame on.
 */
#include "support/fake_ws.h"

#include <algorithm>

#include "base/context.h"

namespace tavix::testsupport {

namespace {

// A missing or non-object payload becomes an empty object, so callers can use value() with
// defaults without checking first.
Json PayloadOf(const Json& frame) {
  auto it = frame.find("payload");
  if (it == frame.end() || !it->is_object()) return Json::object();
  return *it;
}

}  // namespace

FakeWSEndpoint::~FakeWSEndpoint() {
  // Serve registers a connection under this same mutex, so each one is either in live_ and closed
  // below, or arrives later, sees gone_ and closes itself. The wait then releases the mutex, which
  // the handlers need to remove themselves.
  std::unique_lock lock(st_->mu_);
  st_->gone_ = true;
  for (net::WebSocket* ws : st_->live_) ws->Close();
  // The handlers keep the state alive; waiting for them keeps a test's later steps
  // free of connections that are still closing.
  st_->changed_.wait_for(lock, std::chrono::seconds(5), [&] { return st_->live_.empty(); });
}

void FakeWSEndpoint::Install(FakeServer& server, std::string path) {
  server.Server().HandleWebSocket(std::move(path), Handler());
}

net::WebSocketHandler FakeWSEndpoint::Handler() {
  // Captures the shared state and not this, so the handler may outlive the endpoint.
  return [st = st_](const net::ServerRequest& req, net::WebSocket& ws) { Serve(st, req, ws); };
}

void FakeWSEndpoint::OnFrame(std::string type, Answerer answer) {
  std::lock_guard lock(st_->mu_);
  // One answer per type: a second call for the same type replaces the first.
  st_->answers_[std::move(type)] = std::move(answer);
}

void FakeWSEndpoint::AckHeartbeats(std::vector<std::string> capabilities) {
  OnFrame("daemon:heartbeat", [capabilities](const Json& frame) {
    Json ack = {{"runtime_id", PayloadOf(frame).value("runtime_id", "")},
                {"status", "ok"},
                {"server_capabilities", capabilities}};
    return std::vector<std::string>{Json{{"type", "daemon:heartbeat_ack"}, {"payload", ack}}.dump()};
  });
}

void FakeWSEndpoint::AnswerCalls(std::string method, int status, Json body, std::string error) {
  Answerer previous;
  {
    // Held only for the lookup, because OnFrame below locks the same non-recursive mutex.
    std::lock_guard lock(st_->mu_);
    if (auto it = st_->answers_.find("daemon:rpc_request"); it != st_->answers_.end()) previous = it->second;
  }
  OnFrame("daemon:rpc_request", [=](const Json& frame) {
    const Json p = PayloadOf(frame);
    // Calls form a chain, newest first. After scripting "a" and then "b", a request for "a" fails
    // the check for "b" and is passed to the older answerer; a method nobody scripted gets no
    // answer. Scripting "a" again hides its earlier answer.
    if (p.value("method", "") != method) return previous ? previous(frame) : std::vector<std::string>{};
    Json resp = {{"request_id", p.value("request_id", "")}, {"status", status}};
    // A null body or empty error leaves its key out of the response altogether.
    if (!body.is_null()) resp["body"] = body;
    if (!error.empty()) resp["error"] = error;
    return std::vector<std::string>{Json{{"type", "daemon:rpc_response"}, {"payload", resp}}.dump()};
  });
}

void FakeWSEndpoint::DropAfterFrame(std::string type) {
  std::lock_guard lock(st_->mu_);
  st_->dropAfter_.push_back(std::move(type));
}

void FakeWSEndpoint::StopReadingAfterFrame(std::string type) {
  std::lock_guard lock(st_->mu_);
  st_->stopReadingAfter_.push_back(std::move(type));
}

bool FakeWSEndpoint::Push(std::string_view frame) {
  std::lock_guard lock(st_->mu_);
  if (st_->live_.empty()) return false;
  // WriteText gives an error that is true on failure, hence the negation. The mutex stays held so
  // that the handler cannot remove and end this connection during the write.
  return !st_->live_.back()->WriteText(frame, std::chrono::seconds(5));
}

bool FakeWSEndpoint::PushPing(std::string_view payload) {
  std::lock_guard lock(st_->mu_);
  if (st_->live_.empty()) return false;
  return !st_->live_.back()->Ping(payload, std::chrono::seconds(5));
}

void FakeWSEndpoint::DropAll() {
  std::lock_guard lock(st_->mu_);
  // Only asks for the close: each entry leaves live_ when its own Serve finishes, so wait with
  // WaitForEnded for that.
  for (net::WebSocket* ws : st_->live_) ws->Close();
}

std::vector<RecordedRequest> FakeWSEndpoint::Handshakes() const {
  std::lock_guard lock(st_->mu_);
  return st_->handshakes_;
}

bool FakeWSEndpoint::WaitForConnections(std::size_t count, Duration timeout) const {
  std::unique_lock lock(st_->mu_);
  return st_->changed_.wait_for(lock, timeout, [&] { return st_->handshakes_.size() >= count; });
}

std::size_t FakeWSEndpoint::Ended() const {
  std::lock_guard lock(st_->mu_);
  return st_->ended_;
}

bool FakeWSEndpoint::WaitForEnded(std::size_t count, Duration timeout) const {
  std::unique_lock lock(st_->mu_);
  return st_->changed_.wait_for(lock, timeout, [&] { return st_->ended_ >= count; });
}

std::vector<Json> FakeWSEndpoint::Frames(std::string_view type) const {
  std::lock_guard lock(st_->mu_);
  std::vector<Json> out;
  for (const Json& f : st_->frames_) {
    if (type.empty() || f.value("type", "") == type) out.push_back(f);
  }
  return out;
}

std::optional<Json> FakeWSEndpoint::WaitForFrame(std::string_view type, std::size_t count, Duration timeout) const {
  std::unique_lock lock(st_->mu_);
  std::optional<Json> found;
  st_->changed_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const Json& f : st_->frames_) {
      // Counting starts at 1: with types x, y, x and a count of 2, the third frame is returned. A
      // count of 0 matches nothing and runs into the timeout.
      if (f.value("type", "") == type && ++n == count) {
        found = f;
        return true;
      }
    }
    return false;
  });
  return found;
}

void FakeWSEndpoint::Serve(const std::shared_ptr<State>& st, const net::ServerRequest& req, net::WebSocket& ws) {
  {
    std::lock_guard lock(st->mu_);
    // A connection refused here appears in neither the handshakes nor the ended count.
    if (st->gone_) {
      ws.Close();
      return;
    }
    st->handshakes_.push_back(RecordedRequest::Of(req));
    st->live_.push_back(&ws);
  }
  st->changed_.notify_all();
  // Ending the request's context closes the socket, to get a blocked Read to return.
  ContextRegistration stop = req.ctx.OnDone([&ws] { ws.Close(); });
  for (;;) {
    Result<std::string> msg = ws.Read();
    if (!msg) break;
    Json frame = Json::parse(*msg, nullptr, false);
    Answerer answer;
    bool drop = false;
    bool silent = false;
    {
      std::lock_guard lock(st->mu_);
      st->frames_.push_back(frame);
      // Text that is not a JSON object is still recorded, but counts as type "" and is never
      // answered.
      std::string type = frame.is_object() ? frame.value("type", "") : "";
      drop = std::find(st->dropAfter_.begin(), st->dropAfter_.end(), type) != st->dropAfter_.end();
      silent = std::find(st->stopReadingAfter_.begin(), st->stopReadingAfter_.end(), type) !=
               st->stopReadingAfter_.end();
      // Copied so that it runs after the mutex is released; an answerer may therefore call the
      // endpoint's own methods.
      if (auto it = st->answers_.find(type); it != st->answers_.end()) answer = it->second;
    }
    st->changed_.notify_all();
    // Dropping comes before the other two scripts, so a type that has several is closed
    // unanswered.
    if (drop) {
      ws.Close();
      break;
    }
    if (silent) {
      // No Read, so no pong either, until the endpoint or the server goes.
      std::unique_lock lock(st->mu_);
      while (!st->gone_ && !req.ctx.Done()) st->changed_.wait_for(lock, std::chrono::milliseconds(50));
      break;
    }
    if (answer && frame.is_object()) {
      for (const std::string& out : answer(frame)) {
        // A failed write skips the remaining answers only; the next Read decides whether the
        // connection is over.
        if (ws.WriteText(out, std::chrono::seconds(5))) break;
      }
    }
  }
  stop.Reset();
  std::lock_guard lock(st->mu_);
  // The pointer must leave live_ before Serve returns, since Push, DropAll and the destructor use
  // whatever is listed there.
  std::erase(st->live_, &ws);
  ++st->ended_;
  st->changed_.notify_all();
}

}  // namespace tavix::testsupport
