// The server's daemon API on a fake server: every route the daemon calls is known by
// its pattern ("POST /api/daemon/tasks/{task}/complete") and answers with a plausible
// default (no task to claim, an "online" heartbeat acknowledgement, an empty
// listing, {} for reports) until a test scripts it. Every call is recorded with the
// route it matched and its decoded ids.
//
//   FakeDaemonAPI api;
//   api.QueueTasks({{{"id", "t1"}, {"runtime_id", "r1"}}});
//   api.Script("POST /api/daemon/tasks/{task}/complete",
//              {Reply::Status(503), Reply::JSON(200, Json::object())});
//   ... point the daemon at api.URL() ...
//   auto calls = api.Calls("POST /api/daemon/tasks/{task}/complete");
//   calls[0].Param("task"), calls[0].Body(), calls[0].request.Header("Authorization")
//
// Paths that match no route answer 404 "404 page not found", as a server without the
// route does.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "support/fake_server.h"

namespace tavix::testsupport {

struct DaemonCall {
  std::string route;                          // the pattern it matched
  std::map<std::string, std::string> params;  // placeholder name to decoded value
  RecordedRequest request;

  std::string Param(std::string_view name) const;
  // The request body as JSON (discarded when it is none).
  Json Body() const { return request.JSONBody(); }
};

class FakeDaemonAPI {
 public:
  FakeDaemonAPI();
  // Stops the server first: a request still being served reads the fields below.
  ~FakeDaemonAPI() { server_.Stop(); }
  FakeDaemonAPI(const FakeDaemonAPI&) = delete;
  FakeDaemonAPI& operator=(const FakeDaemonAPI&) = delete;

  std::string URL() const { return server_.URL(); }
  FakeServer& Server() { return server_; }

  // Every route pattern this fake knows, "METHOD /path/{placeholder}/...".
  static std::vector<std::string> Routes();

  // Answers of a route, one per call in order, the last repeating; replaces the
  // default. An unknown pattern fails the test.
  void Script(std::string_view route, std::vector<Reply> replies);
  void Script(std::string_view route, Reply reply);
  // Answers of a route made from each call (echoing what the request carries, say);
  // replaces the default and any script. Runs on the server's thread, without the
  // fake's lock, so it may read the calls.
  using Responder = std::function<Reply(const DaemonCall&)>;
  void Respond(std::string_view route, Responder responder);

  // Tasks (claim answer records) for the claims of unscripted claim routes: a batch
  // claim takes up to its "max_tasks" of them for its "runtime_ids"; a per-runtime
  // claim takes the first for its runtime. A task without "runtime_id" suits any.
  void QueueTasks(std::vector<Json> tasks);

  // Calls so far, in order of arrival: all of them, or those of one route.
  std::vector<DaemonCall> Calls() const;
  std::vector<DaemonCall> Calls(std::string_view route) const;
  // Whether `count` calls of the route arrived within `timeout`.
  bool WaitForCalls(std::string_view route, std::size_t count,
                    Duration timeout = std::chrono::seconds(5)) const;

 private:
  struct Scripted {
    std::vector<Reply> replies;
    std::size_t next = 0;
    Responder responder;  // when set, answers instead of the replies
  };
  net::ServerResponse Serve(const net::ServerRequest& req);
  // The default answer of a route for this call.
  Reply DefaultReply(const DaemonCall& call);
  Json TakeTasks(const std::vector<std::string>& runtimeIDs, std::size_t max);
  bool KnownRoute(std::string_view route) const;

  FakeServer server_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Scripted, std::less<>> scripts_;
  std::deque<Json> tasks_;
  std::vector<DaemonCall> calls_;
};

}  // namespace tavix::testsupport
