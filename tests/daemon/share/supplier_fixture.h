// A supplier runtime between a stand-in of the platform's share control plane and a
// stand-in upstream (a model API with a key), both on loopback; the endpoint listens on
// loopback too, so consumers in the test reach it there.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "daemon/share/config.h"
#include "daemon/share/offering_fixture.h"
#include "daemon/share/supplier.h"
#include "net/http_client.h"
#include "support/captured_log.h"
#include "support/fake_server.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace tavix::daemon::testing_supplier {

using namespace std::chrono_literals;
using shareendpoint::Config;
using shareendpoint::Provider;
using testsupport::FakeServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

inline constexpr const char* kShareToken = "tvxshare-task-1";

// The control plane as the daemon's client speaks it: the workspace in
// X-Workspace-ID, JSON both ways, a status of 300 or more an error.
inline ShareRequestFunc HTTPShareRequest(std::string baseURL) {
  // The base URL is captured by value, so the returned function can outlive the argument it was
  // made from.
  return [baseURL](const Context& ctx, std::string_view ws, std::string_view method, std::string_view path,
                   const OrderedJson* body, Json* out) -> Error {
    // Refused before anything is sent, so a call without a workspace leaves no trace in the
    // platform's recorded requests.
    if (ws.empty()) return NewError("missing share workspace");
    net::HttpRequest req;
    req.method = std::string(method);
    req.url = baseURL + std::string(path);
    req.headers.Set("X-Workspace-ID", std::string(ws));
    req.headers.Set("Content-Type", "application/json");
    if (body) req.body = MarshalGo(*body);
    auto resp = net::HttpClient(30s).Do(ctx, req);
    if (!resp) return resp.error();
    if (resp->status >= 300) return Errorf("sharing control plane returned status {}", resp->status);
    // A null `out` means the caller wants just the status; the body is then not parsed, and one
    // that is not JSON is no error.
    if (!out) return {};
    auto doc = DecodeFirstJSON(resp->body);
    if (!doc) return doc.error();
    *out = std::move(*doc);
    return {};
  };
}

// The platform's handlers read the members below at request time, under `mu`, so a test changes
// the next answer by changing a member, not by installing a new handler. The runtime under test is
// not built until a test first asks for it.
class SupplierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream.On("GET", "/v1/models", Reply::JSON(200, {{"data", Json::array({Json{{"id", "claude-x"}}})}}));
    platform.OnHandler("GET", "/api/daemon/share/config", [this](const net::ServerRequest& req) {
      std::lock_guard lock(mu);
      if (configStatus != 200) return net::ServerResponse::Text(configStatus, "down");
      (void)req;
      return json(offering);
    });
    platform.OnHandler("POST", "/api/daemon/share/offering/secrets/pull", [this](const net::ServerRequest& req) {
      std::lock_guard lock(mu);
      // A workspace without an entry gets an empty object with status 200, not an error.
      auto it = secrets.find(req.headers.Get("X-Workspace-ID"));
      return json(it == secrets.end() ? Json::object() : it->second);
    });
    platform.OnHandler("POST", "/api/daemon/share/offering/sync", [this](const net::ServerRequest&) {
      std::lock_guard lock(mu);
      return json({{"pending_share_config", pending}});
    });
    platform.OnHandler("POST", "/api/daemon/share/tokens/introspect", [this](const net::ServerRequest&) {
      std::lock_guard lock(mu);
      return json(verdict);
    });
    platform.OnHandler("POST", "/api/daemon/share/usage", [this](const net::ServerRequest&) {
      std::lock_guard lock(mu);
      if (usageStatus != 200) return net::ServerResponse::Text(usageStatus, "down");
      return json(Json::object());
    });
    // The defaults describe a working supplier and an active token, so a test sets just what it
    // wants to differ. No lock is taken, as no runtime exists yet to send requests.
    offering = Offering(1);
    verdict = {{"active", true},
               {"workspace_id", "ws-1"},
               {"consumer_user_id", "u-consumer"},
               {"task_id", "task-1"},
               {"expires_at", "2200-01-01T00:00:00Z"}};
  }

  static net::ServerResponse json(const Json& j) {
    net::ServerResponse r = net::ServerResponse::Text(200, MarshalGo(j));
    r.headers.Set("Content-Type", "application/json");
    return r;
  }

  // The answer of the share configuration: an enabled offering of ws-1 whose one
  // upstream, "up-1", is the stand-in and whose one enabled model is claude-x.
  Json Offering(std::int64_t version, bool enabled = true, const std::string& ws = "ws-1") const {
    return testsupport::SupplierOfferingAnswer(upstream.URL(), version, enabled, ws);
  }

  // For use while the runtime is live: the handlers run on the server's side and take the same
  // lock.
  void SetOffering(Json j) {
    std::lock_guard lock(mu);
    offering = std::move(j);
  }
  void SetPending(bool p) {
    std::lock_guard lock(mu);
    pending = p;
  }

  // The file form of what Offering() answers: the same workspace, upstream id "up-1", upstream URL
  // and model, so the file and the platform can be compared or swapped in a test.
  Config FileConfig() const {
    Config c;
    c.Enabled = true;
    c.WorkspaceID = "ws-1";
    c.Providers = {Provider{"main", upstream.URL(), "", "sk-upstream", {"claude-x"}, "up-1"}};
    return c;
  }
  // Writes to the directory that Deps() hands over as `profileDir`, so the runtime and the test
  // work on one file.
  void WriteFile(const Config& c) { ASSERT_FALSE(shareendpoint::Save(stateDir, c)); }
  // A load error fails the test without ending it, and the loaded config is returned either way.
  Config ReadFile() const {
    shareendpoint::Loaded l = shareendpoint::Load(stateDir);
    EXPECT_FALSE(l.err) << l.err.Message();
    return l.config;
  }

  // The callbacks capture `this` and look at the members when called, so a changed address or
  // workspace list is seen by a runtime that already exists. Plain fields such as `drainBound` are
  // fixed once it is built.
  SupplierDeps Deps() {
    SupplierDeps d;
    d.logger = log.logger;
    d.profileDir = stateDir;
    d.healthPort = 19514;
    d.homeDir = home.Path();
    d.shareRequest = HTTPShareRequest(platform.URL());
    d.workspaceIDs = [this] { return workspaces; };
    d.lanAddresses = [this] {
      std::lock_guard lock(mu);
      return addresses;
    };
    d.clock = clock;
    d.modelsClient = net::HttpClient(30s);
    d.drainBound = 20s;
    return d;
  }
  // Built on first use, which leaves a test time to write the config file or set members first.
  // Refresh(), Listening() and Consumer() come through here and so build it too.
  SupplierRuntime& Runtime() {
    if (!runtime) runtime = std::make_unique<SupplierRuntime>(Deps());
    return *runtime;
  }
  void Refresh() { Runtime().refresh(Context::Background()); }
  std::optional<SupplierRuntime::Listening> Listening() { return Runtime().listening(); }

  std::vector<RecordedRequest> Syncs() const { return platform.RequestsTo("POST", "/api/daemon/share/offering/sync"); }
  // Gives a null value when nothing was synced yet, since back() on an empty vector is undefined.
  Json LastSync() const {
    auto s = Syncs();
    return s.empty() ? Json() : s.back().JSONBody();
  }
  std::size_t ConfigGets() const { return platform.RequestsTo("GET", "/api/daemon/share/config").size(); }

  bool Logged(const std::string& needle) const {
    for (const std::string& l : log.Lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::string AllLog() const {
    std::string all;
    for (const std::string& l : log.Lines()) all += l + "\n";
    return all;
  }

  // A consumer's request to the running endpoint.
  net::HttpRequest Consumer(const std::string& body) {
    auto l = Listening();
    net::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(l ? l->port : 0) + "/v1/messages";
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Authorization", std::string("Bearer ") + kShareToken);
    req.body = body;
    return req;
  }

  // `home` has to stay ahead of `stateDir`, which is computed from it during construction.
  testsupport::TempHome home;
  std::string stateDir = home.Join("state");
  testsupport::CapturedLog log;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  FakeServer platform;
  FakeServer upstream;
  std::mutex mu;  // guards the platform's state below
  Json offering;
  std::map<std::string, Json> secrets;  // pull answers by workspace
  Json verdict;
  bool pending = false;
  int configStatus = 200;
  int usageStatus = 200;
  std::vector<std::string> workspaces = {"ws-1"};
  std::vector<std::string> addresses = {"127.0.0.1"};  // what the machine holds
  // Last, so it is destroyed first, while the servers, the clock, the log and the mutex its
  // callbacks use are still there.
  std::unique_ptr<SupplierRuntime> runtime;
};

}  // namespace tavix::daemon::testing_supplier
