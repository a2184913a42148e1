// The share router over real loopback sockets, between a test's client (standing in
// for the agent program) and loopback stand-ins of suppliers' share endpoints, with
// recording stand-ins of the daemon's token issuer and reporters and a manual clock.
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
#include "daemon/share/router.h"
#include "net/http_client.h"
#include "support/fake_server.h"
#include "support/guard.h"
#include "support/manual_clock.h"

namespace tavix::sharerouter::testing_router {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using testsupport::Reply;

class RecordingIssuer : public TokenIssuer {
 public:
  Result<std::string> Issue(const std::string& workspaceID, const std::string& taskID,
                            const std::string& supplierUserID) override {
    std::lock_guard lock(mu_);
    calls_.push_back(workspaceID + "/" + taskID + "/" + supplierUserID);
    if (auto it = answers_.find(supplierUserID); it != answers_.end()) return it->second;
    return "tvxshare-" + supplierUserID + "-" + std::to_string(calls_.size());
  }
  // What the issuer gives for a supplier from now on (instead of a fresh token).
  void Answer(const std::string& supplier, Result<std::string> answer) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(supplier, std::move(answer));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, Result<std::string>> answers_;
};

class RecordingProbes : public ProbeReporter {
 public:
  void Report(const ProbeResult& r) override {
    std::lock_guard lock(mu_);
    results_.push_back(r);
  }
  std::vector<ProbeResult> Results() const {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ProbeResult> results_;
};

class RecordingUsage : public UsageReporter {
 public:
  void ReportUsage(const Usage& u) override {
    std::lock_guard lock(mu_);
    reports_.push_back(u);
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return reports_.size() >= n; });
  }
  std::vector<Usage> Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Usage> reports_;
};

// An event stream as a supplier's endpoint relays it.
inline std::string SSE(const std::vector<Json>& events) {
  std::string out;
  for (const Json& e : events) out += "event: " + e.value("type", "") + "\ndata: " + e.dump() + "\n\n";
  return out;
}

inline Json MessageStart(int input, int output) {
  return {{"type", "message_start"},
          {"message", {{"id", "msg_1"}, {"usage", {{"input_tokens", input}, {"output_tokens", output}}}}}};
}
inline Json TextDelta(const std::string& text) {
  return {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}};
}
inline Json MessageDelta(int output) {
  return {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", output}}}};
}

inline Reply StreamReply(const std::string& body) {
  return Reply::Status(200, body).WithHeader("Content-Type", "text/event-stream");
}

// The router's HTTP server as Listen sets it up, on a free port.
inline net::HttpServerOptions Options() {
  net::HttpServerOptions o;
  o.port = 0;
  o.max_body_bytes = kMaxBody + 1;
  return o;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.Clock = clock;
    router.Probe = &probes;
    router.Usage = &usage;
    router.Mount(http);
    auto port = http.Start();
    ASSERT_TRUE(port) << port.error().Message();
  }

  // A session of task "t1" (or `task`) in "ws-1" over the entries.
  std::string Open(const std::vector<Entry>& entries, const std::string& task = "t1") {
    auto cred = router.SetSource("ws-1", task, entries);
    EXPECT_TRUE(cred) << cred.error().Message();
    return cred ? *cred : std::string();
  }

  static Entry EntryFor(const std::string& supplier, const FakeServer& s, const std::string& model = "m1",
                        const std::string& mapped = "") {
    return Entry{supplier, model, mapped, s.URL(), false};
  }

  Result<net::HttpResponse> Send(const std::string& credential, const std::string& body,
                                 const std::string& path = "/v1/messages",
                                 std::function<void(net::HttpRequest&)> tune = nullptr) const {
    net::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(http.Port()) + path;
    req.headers.Set("Content-Type", "application/json");
    if (!credential.empty()) req.headers.Set("Authorization", "Bearer " + credential);
    req.body = body;
    if (tune) tune(req);
    // A request at the body limit is 20 MiB the router reads and checks: the bound
    // only guards against a hang.
    return net::HttpClient(testsupport::Guard(30s)).Do(Context::Background(), req);
  }

  // The number of model requests a supplier got so far.
  static std::size_t Served(const FakeServer& s, const std::string& path = "/v1/messages") {
    return s.RequestsTo("POST", path).size();
  }

  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  RecordingIssuer issuer;
  RecordingProbes probes;
  RecordingUsage usage;
  Router router{&issuer};
  net::HttpServer http{Options()};
};

inline const std::string kBody = R"({"model":"m1","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})";

}  // namespace tavix::sharerouter::testing_router
