#include "support/fake_ws.h"

#include <algorithm>

#include "base/context.h"

namespace tavix::testsupport {

namespace {

Json PayloadOf(const Json& frame) {
  auto it = frame.find("payload");
  if (it == frame.end() || !it->is_object()) return Json::object();
  return *it;
}

}  // namespace

FakeWSEndpoint::~FakeWSEndpoint() {
  std::unique_lock lock(mu_);
  for (net::WebSocket* ws : live_) ws->Close();
  // The server may still be inside a handler of ours (it is stopped after us when it
  // was declared first): wait until every one has let go of this endpoint.
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return live_.empty(); });
}

void FakeWSEndpoint::Install(FakeServer& server, std::string path) {
  server.Server().HandleWebSocket(std::move(path), Handler());
}

net::WebSocketHandler FakeWSEndpoint::Handler() {
  return [this](const net::ServerRequest& req, net::WebSocket& ws) { Serve(req, ws); };
}

void FakeWSEndpoint::OnFrame(std::string type, Answerer answer) {
  std::lock_guard lock(mu_);
  answers_[std::move(type)] = std::move(answer);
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
    std::lock_guard lock(mu_);
    if (auto it = answers_.find("daemon:rpc_request"); it != answers_.end()) previous = it->second;
  }
  OnFrame("daemon:rpc_request", [=](const Json& frame) {
    const Json p = PayloadOf(frame);
    if (p.value("method", "") != method) return previous ? previous(frame) : std::vector<std::string>{};
    Json resp = {{"request_id", p.value("request_id", "")}, {"status", status}};
    if (!body.is_null()) resp["body"] = body;
    if (!error.empty()) resp["error"] = error;
    return std::vector<std::string>{Json{{"type", "daemon:rpc_response"}, {"payload", resp}}.dump()};
  });
}

void FakeWSEndpoint::DropAfterFrame(std::string type) {
  std::lock_guard lock(mu_);
  dropAfter_.push_back(std::move(type));
}

bool FakeWSEndpoint::Push(std::string_view frame) {
  std::lock_guard lock(mu_);
  if (live_.empty()) return false;
  return !live_.back()->WriteText(frame, std::chrono::seconds(5));
}

bool FakeWSEndpoint::PushPing(std::string_view payload) {
  std::lock_guard lock(mu_);
  if (live_.empty()) return false;
  return !live_.back()->Ping(payload, std::chrono::seconds(5));
}

void FakeWSEndpoint::DropAll() {
  std::lock_guard lock(mu_);
  for (net::WebSocket* ws : live_) ws->Close();
}

std::vector<RecordedRequest> FakeWSEndpoint::Handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

bool FakeWSEndpoint::WaitForConnections(std::size_t count, Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return handshakes_.size() >= count; });
}

std::size_t FakeWSEndpoint::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool FakeWSEndpoint::WaitForEnded(std::size_t count, Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return ended_ >= count; });
}

std::vector<Json> FakeWSEndpoint::Frames(std::string_view type) const {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (const Json& f : frames_) {
    if (type.empty() || f.value("type", "") == type) out.push_back(f);
  }
  return out;
}

std::optional<Json> FakeWSEndpoint::WaitForFrame(std::string_view type, std::size_t count, Duration timeout) const {
  std::unique_lock lock(mu_);
  std::optional<Json> found;
  changed_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const Json& f : frames_) {
      if (f.value("type", "") == type && ++n == count) {
        found = f;
        return true;
      }
    }
    return false;
  });
  return found;
}

void FakeWSEndpoint::Serve(const net::ServerRequest& req, net::WebSocket& ws) {
  {
    std::lock_guard lock(mu_);
    handshakes_.push_back(RecordedRequest::Of(req));
    live_.push_back(&ws);
  }
  changed_.notify_all();
  ContextRegistration stop = req.ctx.OnDone([&ws] { ws.Close(); });
  for (;;) {
    Result<std::string> msg = ws.Read();
    if (!msg) break;
    Json frame = Json::parse(*msg, nullptr, false);
    Answerer answer;
    bool drop = false;
    {
      std::lock_guard lock(mu_);
      frames_.push_back(frame);
      std::string type = frame.is_object() ? frame.value("type", "") : "";
      drop = std::find(dropAfter_.begin(), dropAfter_.end(), type) != dropAfter_.end();
      if (auto it = answers_.find(type); it != answers_.end()) answer = it->second;
    }
    changed_.notify_all();
    if (drop) {
      ws.Close();
      break;
    }
    if (answer && frame.is_object()) {
      for (const std::string& out : answer(frame)) {
        if (ws.WriteText(out, std::chrono::seconds(5))) break;
      }
    }
  }
  stop.Reset();
  std::lock_guard lock(mu_);
  std::erase(live_, &ws);
  ++ended_;
  // Under the lock: once it is released the destructor may run, so nothing of this
  // endpoint may be touched after it.
  changed_.notify_all();
}

}  // namespace tavix::testsupport
