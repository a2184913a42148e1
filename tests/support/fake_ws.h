// The fake server's WebSocket endpoint: it records every upgrade request and every
// frame the client sends, and answers from a script. By default it stays silent:
// nothing is pushed and nothing is answered.
//
//   FakeServer server;
//   FakeWSEndpoint ws;
//   ws.Install(server);                       // ws:// at /api/daemon/ws
//   ws.AckHeartbeats({"rpc-v1"});
//   ws.AnswerCalls("tasks.claim", 200, {{"tasks", Json::array()}});
//   ws.WaitForConnections(1);
//   ws.Push(R"({"type":"daemon:task_available","payload":{}})");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "net/http_server.h"
#include "net/websocket.h"
#include "support/fake_server.h"

namespace tavix::testsupport {

class FakeWSEndpoint {
 public:
  FakeWSEndpoint() = default;
  ~FakeWSEndpoint();  // closes the live connections and waits a while for their handlers
  FakeWSEndpoint(const FakeWSEndpoint&) = delete;
  FakeWSEndpoint& operator=(const FakeWSEndpoint&) = delete;

  // Serves the endpoint at `path` of the fake server.
  void Install(FakeServer& server, std::string path = "/api/daemon/ws");
  // The connection handler, for another server (the TLS one).
  net::WebSocketHandler Handler();

  // Scripts, for every connection. Answers are frames (JSON text) sent back in order.
  using Answerer = std::function<std::vector<std::string>(const Json& frame)>;
  void OnFrame(std::string type, Answerer answer);
  // Each "daemon:heartbeat" gets a "daemon:heartbeat_ack" for its runtime carrying
  // these server capabilities.
  void AckHeartbeats(std::vector<std::string> capabilities);
  // Each "daemon:rpc_request" for `method` gets a "daemon:rpc_response" with its id.
  void AnswerCalls(std::string method, int status, Json body, std::string error = {});
  // A frame of this type is recorded and then the connection is closed unanswered.
  void DropAfterFrame(std::string type);
  // A frame of this type is recorded and then the connection stops reading: it
  // answers nothing, not even a ping, and sends no close or FIN, as a server or path
  // that went silent, until the endpoint goes away.
  void StopReadingAfterFrame(std::string type);

  // Sends a frame (or a ping) on the newest live connection; false when none.
  bool Push(std::string_view frame);
  bool PushPing(std::string_view payload);
  // Closes every live connection.
  void DropAll();

  // Upgrade requests so far (headers and query as sent).
  std::vector<RecordedRequest> Handshakes() const;
  bool WaitForConnections(std::size_t count, Duration timeout = std::chrono::seconds(5)) const;
  // Connections that have ended so far.
  std::size_t Ended() const;
  bool WaitForEnded(std::size_t count, Duration timeout = std::chrono::seconds(5)) const;

  // Frames received so far, of one type ("" for all), in order of arrival.
  std::vector<Json> Frames(std::string_view type = {}) const;
  // The count-th frame of the type, waiting up to `timeout` for it.
  std::optional<Json> WaitForFrame(std::string_view type, std::size_t count = 1,
                                   Duration timeout = std::chrono::seconds(5)) const;

 private:
  // What the handlers share with the endpoint. The server's handler holds it too, so a
  // connection still being served (or one that arrives) after the endpoint went away
  // touches nothing that is gone.
  struct State {
    mutable std::mutex mu_;  // guards everything below; held while pushing
    mutable std::condition_variable changed_;
    bool gone_ = false;  // the endpoint was destroyed: new connections are closed at once
    std::map<std::string, Answerer> answers_;
    std::vector<std::string> dropAfter_;
    std::vector<std::string> stopReadingAfter_;
    std::vector<RecordedRequest> handshakes_;
    std::vector<Json> frames_;
    std::vector<net::WebSocket*> live_;  // newest last
    std::size_t ended_ = 0;
  };
  static void Serve(const std::shared_ptr<State>& st, const net::ServerRequest& req, net::WebSocket& ws);

  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace tavix::testsupport
