// The share endpoint over real sockets on loopback, between a stand-in of the platform
// server's share routes (token introspection) and stand-ins of the upstreams.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "daemon/share/listener.h"
#include "daemon/share/server.h"
#include "net/http_client.h"
#include "support/fake_server.h"

namespace tavix::shareendpoint::testing_share {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using testsupport::Reply;

inline constexpr const char* kToken = "tvxshare-task-1";

// The platform's token introspection, asked over HTTP as the daemon asks it.
class HTTPIntrospector : public Introspector {
 public:
  explicit HTTPIntrospector(std::string url) : url_(std::move(url)) {}
  // Asks anew on each call, with no cache of its own. A transport error, a status other than 200
  // and a body that is no JSON all come back as a failed Result, which is a different outcome from
  // a successful answer whose Active is false.
  Result<Introspection> Introspect(const std::string& token) override {
    net::HttpRequest req;
    req.method = "POST";
    req.url = url_ + "/api/daemon/share/tokens/introspect";
    req.headers.Set("Content-Type", "application/json");
    req.body = MarshalGo(Json{{"token", token}});
    auto resp = net::HttpClient(10s).Do(Context::Background(), req);
    if (!resp) return Fail(resp.error());
    if (resp->status != 200) return Fail(Errorf("introspection answered {}", resp->status));
    auto doc = ParseJSON(resp->body);
    if (!doc) return Fail(doc.error());
    Introspection v;
    v.Active = doc->value("active", false);
    v.WorkspaceID = doc->value("workspace_id", "");
    v.ConsumerUserID = doc->value("consumer_user_id", "");
    v.TaskID = doc->value("task_id", "");
    // The expiry is set only when its text parses; otherwise ExpiresAt keeps the value it was
    // constructed with.
    if (auto t = ParseRFC3339(doc->value("expires_at", ""))) v.ExpiresAt = *t;
    return v;
  }

 private:
  std::string url_;
};

// One recorded Report call. Report fills it by position, so the four strings must keep this order,
// with the usage last.
struct UsageReport {
  std::string task, consumer, model, upstream;
  Usage usage;
};

class RecordingReporter : public UsageReporter {
 public:
  void Report(const std::string& task, const std::string& consumer, const std::string& model,
              const std::string& upstream, const Usage& usage) override {
    std::lock_guard lock(mu_);
    reports_.push_back({task, consumer, model, upstream, usage});
    cv_.notify_all();
  }
  // Waits up to 10 s for at least n reports and returns false when they don't come. A test that
  // wants exactly n still has to check the size of Reports().
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return reports_.size() >= n; });
  }
  std::vector<UsageReport> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<UsageReport> reports_;
};

// A verdict the platform stand-in gives for a token.
inline Json Verdict(bool active, std::string workspace = "ws-1", std::string consumer = "u-consumer",
                    std::string task = "task-1", std::string expires = "") {
  Json v = {{"active", active}, {"workspace_id", workspace}, {"consumer_user_id", consumer}, {"task_id", task}};
  // Without an expiry the key is left out altogether rather than sent empty.
  if (!expires.empty()) v["expires_at"] = expires;
  return v;
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts with kToken active. A test that changes a verdict once requests may be
    // running has to hold mu, because the handler below reads the map under it.
    verdicts[kToken] = Verdict(true);
    platform.OnHandler("POST", "/api/daemon/share/tokens/introspect", [this](const net::ServerRequest& req) {
      auto body = ParseJSON(req.body);
      // A body that can't be parsed counts as the empty token and so ends in the lookup below like
      // any other unknown one.
      std::string token = body ? body->value("token", "") : "";
      std::lock_guard lock(mu);
      // A 500 makes the introspector fail, whereas an unknown token gets a 200 with active false.
      // Tests can thus tell "the platform can't say" from "the platform says no".
      if (introspectionDown) return net::ServerResponse::Text(500, "down");
      auto it = verdicts.find(token);
      Json v = it == verdicts.end() ? Json{{"active", false}} : it->second;
      net::ServerResponse r = net::ServerResponse::Text(200, MarshalGo(v));
      r.headers.Set("Content-Type", "application/json");
      return r;
    });
  }

  Config BaseConfig() const {
    Config c;
    c.Enabled = true;
    c.WorkspaceID = "ws-1";
    c.Providers = {Provider{"main", upstream.URL() + "/", "", "sk-upstream", {"claude-x"}, "up-1"}};
    return c;
  }

  // Builds the endpoint on the configuration and listens on loopback.
  void Start(const Config& c, std::function<void(Server&)> tune = nullptr) {
    server = std::make_shared<Server>(c, std::make_shared<HTTPIntrospector>(platform.URL()));
    server->Report = reports;
    // Runs before Listen, so that what it changes on the server is in place before the first
    // request can arrive.
    if (tune) tune(*server);
    auto l = Listen(server, 0, {"127.0.0.1"});
    ASSERT_TRUE(l) << l.error().Message();
    listener = std::move(*l);
  }

  // Needs a Start that succeeded: the address comes from the listener, which is unset until then.
  std::string URL(const std::string& path) const { return listener->Endpoints().at(0) + path; }

  // An empty token sends no Authorization header at all, which is how a test plays a consumer
  // without credentials.
  net::HttpRequest Consumer(const std::string& path, const std::string& body, const std::string& token = kToken) const {
    net::HttpRequest req;
    req.method = "POST";
    req.url = URL(path);
    req.headers.Set("Content-Type", "application/json");
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    req.body = body;
    return req;
  }

  Result<net::HttpResponse> Send(const net::HttpRequest& req) const { return net::HttpClient(30s).Do(Context::Background(), req); }

  std::size_t Introspections() const { return platform.RequestsTo("POST", "/api/daemon/share/tokens/introspect").size(); }

  std::mutex mu;  // guards verdicts and introspectionDown
  std::map<std::string, Json> verdicts;
  bool introspectionDown = false;
  FakeServer platform;
  FakeServer upstream;
  std::shared_ptr<RecordingReporter> reports = std::make_shared<RecordingReporter>();
  std::shared_ptr<Server> server;
  std::unique_ptr<ShareListener> listener;
};

// The body of the endpoint's own refusal.
inline std::string Refusal(const std::string& kind, const std::string& message) {
  return R"({"type":"error","error":{"type":")" + kind + R"(","message":")" + message + "\"}}\n";
}

}  // namespace tavix::shareendpoint::testing_share
