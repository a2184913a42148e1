#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>

#include "supplier_fixture.h"
#include "support/guard.h"
#include "support/ports.h"

namespace tavix::daemon::testing_supplier {
namespace {

using ::testing::HasSubstr;

// What one refresh does to a running listener, situation by situation: each case
// starts from a listener that a first refresh started, changes one thing and
// refreshes again.
TEST_F(SupplierTest, RefreshStartsKeepsOrStopsTheListener) {
  struct Case {
    std::string name;
    std::function<void()> change;
    bool running;      // a listener runs afterwards
    bool sameServer;   // ... the one that ran before
    bool asksConfig;   // the offering was asked for
    bool synced;       // the offering's state was reported
    std::string logged;  // "" : no warning at all
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, true, true, true, true, ""},
      {"new config version", [&] { SetOffering(Offering(2)); }, true, false, true, true, ""},
      {"file readable by others", [&] { ::chmod(shareendpoint::ConfigPath(stateDir).c_str(), 0644); }, false, false,
       false, false, "share supplier config rejected"},
      {"sharing switched off in the file",
       [&] {
         Config c = FileConfig();
         c.Enabled = false;
         WriteFile(c);
       },
       false, false, false, false, ""},
      {"offering unavailable",
       [&] {
         std::lock_guard lock(mu);
         configStatus = 503;
       },
       false, false, true, false, "share supplier disabled: config unavailable"},
      {"offering of another workspace", [&] { SetOffering(Offering(1, true, "ws-2")); }, false, false, true, false,
       "share supplier disabled: config unavailable"},
      {"offering disabled", [&] { SetOffering(Offering(1, false)); }, false, false, true, true,
       "share supplier paused: offering disabled"},
      {"no enabled model served by any provider",
       [&] {
         Json o = Offering(1);
         o["offering_models"][0]["model"] = "claude-unlisted";
         SetOffering(o);
       },
       false, false, true, true, ""},
      {"model limit above the default",
       [&] {
         Json o = Offering(1);
         o["offering"]["default_rpm"] = 10;
         o["offering_models"][0]["rpm_override"] = 20;
         SetOffering(o);
       },
       false, false, true, false, "share supplier limits rejected"},
      {"a daily limit past int64 is held at its bound, not refused as negative",
       [&] {
         Json o = Offering(2);
         o["offering"]["default_daily_token_limit"] = 18446744073709551615ull;
         SetOffering(o);
       },
       true, false, true, true, ""},
      {"port outside the band",
       [&] {
         Config c = FileConfig();
         c.Port = 48000;
         WriteFile(c);
       },
       false, false, true, false, "invalid share supplier port"},
      {"server asks for a refresh in its sync answer", [&] { SetPending(true); }, false, false, true, true,
       "share supplier sync failed; listener closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime.reset();
    {
      std::lock_guard lock(mu);
      offering = Offering(1);
      configStatus = 200;
      pending = false;
    }
    WriteFile(FileConfig());
    Refresh();
    auto before = Listening();
    ASSERT_TRUE(before) << AllLog();
    const std::size_t gets = ConfigGets(), syncs = Syncs().size(), lines = log.Lines().size();

    c.change();
    Refresh();

    auto after = Listening();
    EXPECT_EQ(after.has_value(), c.running);
    if (after) {
      EXPECT_EQ(after->server == before->server, c.sameServer);
      if (c.sameServer) {
        EXPECT_EQ(after->port, before->port);
      }
    }
    EXPECT_EQ(ConfigGets() > gets, c.asksConfig);
    EXPECT_EQ(Syncs().size() > syncs, c.synced);
    std::vector<std::string> added = log.Lines();
    added.erase(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(lines));
    std::vector<std::string> warnings;
    for (const std::string& l : added) {
      if (l.rfind("WRN", 0) == 0) warnings.push_back(l);
    }
    if (c.logged.empty()) {
      EXPECT_THAT(warnings, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(warnings, ::testing::Contains(HasSubstr(c.logged)));
    }
    if (!c.running && c.synced && c.name != "server asks for a refresh in its sync answer") {
      // An endpoint stopped before the report reports itself as such.
      Json s = LastSync();
      EXPECT_TRUE(s["lan_endpoints"].is_null());
      EXPECT_TRUE(s["serving_consumer_ids"].is_null());
      EXPECT_EQ(s["serving_count"], 0);
      EXPECT_EQ(s["models_fingerprint"], "");
    }
  }
  // A listener closed on the server's request opens again on the next refresh.
  SetPending(false);
  Refresh();
  EXPECT_TRUE(Listening());
}

// The machine's address changes under a running listener (a renewed lease): the next
// refresh binds the endpoint to the address it holds now, on the same port, and says
// so; a refresh that finds the addresses as they were keeps the listener.
TEST_F(SupplierTest, AListenerFollowsTheMachinesAddresses) {
  // A port of this process's own in the band rather than the default every supplier
  // test starts from, so that a parallel one rarely holds it on the new address.
  Config file = FileConfig();
  file.Port = 47900 + static_cast<int>(::getpid() % 90);
  WriteFile(file);
  Refresh();
  auto first = Listening();
  ASSERT_TRUE(first) << AllLog();
  auto healthAt = [&](const std::string& address, int port) {
    net::HttpRequest req;
    req.url = "http://" + address + ":" + std::to_string(port) + "/share/health";
    auto resp = net::HttpClient(testsupport::Guard(10s)).Do(Context::Background(), req);
    return resp ? resp->status : -1;
  };
  EXPECT_EQ(healthAt("127.0.0.1", first->port), 200);
  EXPECT_EQ(healthAt("127.0.0.2", first->port), -1);

  // The port is kept where it is free on the new address; another test of a parallel
  // run may hold it there (a socket bound to every address), and then any port will do.
  bool portFree = false;
  if (int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); fd >= 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(first->port));
    a.sin_addr.s_addr = htonl(0x7F000002);
    portFree = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
  }
  {
    std::lock_guard lock(mu);
    addresses = {"127.0.0.2"};
  }
  Refresh();
  auto moved = Listening();
  ASSERT_TRUE(moved) << AllLog();
  EXPECT_NE(moved->server, first->server);
  // A rebind starts again from the configured port, so the port stays where that is
  // where the first listener got (it may have gone higher when another process held it).
  if (portFree && first->port == file.Port) {
    EXPECT_EQ(moved->port, first->port);
  }
  EXPECT_EQ(healthAt("127.0.0.2", moved->port), 200);
  EXPECT_EQ(healthAt("127.0.0.1", first->port), -1);
  EXPECT_TRUE(Logged("share supplier addresses changed; rebinding the listener")) << AllLog();
  EXPECT_TRUE(Logged("bound=127.0.0.1")) << AllLog();

  Refresh();
  auto kept = Listening();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->server, moved->server);
}

// The configuration served is the file's upstreams and the offering's limits, models
// and reachability: providers the server no longer lists go, local ones stay, model
// lists come from the upstreams, and the offering's enabled models become the
// overrides in provider and model order (a later entry of a model replaces an earlier
// one; a model two providers list is there twice). The file keeps its own overrides.
TEST_F(SupplierTest, EffectiveConfigurationMergesFileAndOffering) {
  upstream.On("GET", "/local/v1/models",
              Reply::JSON(200, {{"data", Json::array({Json{{"id", "claude-y"}}, Json{{"id", "claude-x"}}})}}));
  Config file = FileConfig();
  file.Providers = {Provider{"mine", upstream.URL() + "/local", "", "sk-local", {"claude-old"}, ""},
                    Provider{"main", upstream.URL(), "", "sk-upstream", {}, "up-1"},
                    Provider{"gone", upstream.URL() + "/gone", "", "sk-gone", {"claude-x"}, "up-9"}};
  file.ModelOverrides = {{"claude-old", true, std::nullopt, std::nullopt}};
  WriteFile(file);
  Json o = Offering(7);
  o["offering"]["default_daily_token_limit"] = 1000;
  o["offering"]["default_rpm"] = 5;
  o["offering"]["whitelist_mode"] = "whitelist";
  o["offering"]["whitelist_user_ids"] = Json::array({"u-consumer"});
  o["offering"]["reachability"]["explicit_address"] = "192.168.1.9";
  o["offering_models"] = Json::parse(R"([
      {"model":"claude-x","enabled":true,"daily_token_limit_override":null,"rpm_override":2},
      {"model":"claude-y","enabled":false,"daily_token_limit_override":null,"rpm_override":null},
      {"model":"claude-x","enabled":true,"daily_token_limit_override":50,"rpm_override":null}])");
  SetOffering(o);

  Refresh();
  auto l = Listening();
  ASSERT_TRUE(l) << AllLog();
  const Config served = l->server->CurrentConfig();
  EXPECT_EQ(served.DefaultDailyTokenLimit, 1000);
  EXPECT_EQ(served.DefaultRPM, 5);
  EXPECT_EQ(served.WhitelistMode, "whitelist");
  EXPECT_EQ(served.WhitelistUserIDs, std::vector<std::string>{"u-consumer"});
  EXPECT_EQ(served.ExplicitAddress, "192.168.1.9");
  ASSERT_EQ(served.Providers.size(), 2u);
  EXPECT_EQ(served.Providers[0].Name, "mine");
  EXPECT_EQ(served.Providers[0].Models, (std::vector<std::string>{"claude-x", "claude-y"}));
  EXPECT_EQ(served.Providers[1].Models, std::vector<std::string>{"claude-x"});
  const shareendpoint::ModelOverride x{"claude-x", true, 50, std::nullopt};
  EXPECT_EQ(served.ModelOverrides, (std::vector<shareendpoint::ModelOverride>{x, x}));
  EXPECT_EQ(l->version, 7);

  const Config saved = ReadFile();
  EXPECT_EQ(saved.Providers, served.Providers);
  EXPECT_EQ(saved.DefaultRPM, 5);
  EXPECT_EQ(saved.ModelOverrides, file.ModelOverrides);

  Json s = LastSync();
  EXPECT_EQ(s["seen_config_version"], 7);
  EXPECT_EQ(s["models_fingerprint"], l->server->ModelsFingerprint());
  EXPECT_EQ(s["serving_count"], 0);
  EXPECT_EQ(s["serving_consumer_ids"], Json::array());
  EXPECT_TRUE(s["lan_endpoints"].is_null());  // loopback is advertised to nobody
  EXPECT_EQ(s["providers"], Json::parse(R"([{"upstream_id":"up-1","name":"main","base_url":")" + upstream.URL() +
                                        R"(","models":["claude-x"],"status":"connected"}])"));
  EXPECT_EQ(s["key_configured_upstream_ids"], Json::array({"up-1"}));
  const std::string order = platform.RequestsTo("POST", "/api/daemon/share/offering/sync").back().body;
  EXPECT_LT(order.find("lan_endpoints"), order.find("key_configured_upstream_ids"));
}

TEST(SupplierAddressTest, LANEndpointsAndPreferredPort) {
  EXPECT_EQ(SupplierLANEndpoints({"10.1.2.3", "203.0.113.4", "10.1.2.3", "172.16.0.9", "172.32.0.1"}, 47821),
            (std::vector<std::string>{"http://10.1.2.3:47821", "http://10.1.2.3:47821", "http://172.16.0.9:47821"}));
  EXPECT_THAT(SupplierLANEndpoints({"203.0.113.4", "127.0.0.1", "fd00::1"}, 47821), ::testing::IsEmpty());
  EXPECT_EQ(SupplierLANEndpoints({"::ffff:192.168.4.5"}, 47900), std::vector<std::string>{"http://192.168.4.5:47900"});
  struct Port {
    int configured, health, want;
  };
  for (const Port& p : std::vector<Port>{{0, 19514, 47821}, {0, 19300, 47807}, {0, 19000, 47707}, {0, 19500, 48007},
                                         {48000, 19514, 48000}, {47900, 1, 47900}}) {
    EXPECT_EQ(PreferredSharePort(p.configured, p.health), p.want) << p.configured << " " << p.health;
  }
}

// The endpoint's token check: the server's verdict as given, an unreadable expiry only
// mattering for an active token, a failed request an error.
TEST_F(SupplierTest, IntrospectionReadsTheServersVerdict) {
  struct Case {
    std::string name;
    Json answer;
    int status;
    bool ok;
    bool active;
  };
  const std::vector<Case> cases = {
      {"active", verdict, 200, true, true},
      {"active with an unreadable expiry", Json{{"active", true}, {"expires_at", "soon"}}, 200, false, false},
      {"inactive with an unreadable expiry", Json{{"active", false}, {"expires_at", "soon"}}, 200, true, false},
      {"server down", Json::object(), 500, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.On("POST", "/api/daemon/share/tokens/introspect", Reply::JSON(c.status, c.answer));
    SupplierIntrospector in(HTTPShareRequest(platform.URL()), "ws-1");
    auto got = in.Introspect(kShareToken);
    ASSERT_EQ(static_cast<bool>(got), c.ok) << (got ? "" : got.error().Message());
    if (!got) continue;
    EXPECT_EQ(got->Active, c.active);
    if (c.active) {
      EXPECT_EQ(got->ConsumerUserID, "u-consumer");
      EXPECT_EQ(got->TaskID, "task-1");
      EXPECT_EQ(FormatRFC3339(got->ExpiresAt), "2200-01-01T00:00:00Z");
    }
  }
  auto requests = platform.RequestsTo("POST", "/api/daemon/share/tokens/introspect");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].Header("X-Workspace-ID"), "ws-1");
  EXPECT_EQ(requests[0].JSONBody(), (Json{{"token", kShareToken}}));
}

// Usage goes to the server as running totals per task, consumer, model and upstream;
// nothing for an empty answer, and a report the server did not take is not carried
// into the next.
TEST_F(SupplierTest, UsageReportsRunningTotals) {
  SupplierUsageReporter r(HTTPShareRequest(platform.URL()), "ws-1", log.logger);
  r.Report("task-1", "u-consumer", "claude-x", "main", {});
  EXPECT_TRUE(platform.RequestsTo("POST", "/api/daemon/share/usage").empty());
  r.Report("task-1", "u-consumer", "claude-x", "main", {10, 5, 1});
  {
    std::lock_guard lock(mu);
    usageStatus = 503;
  }
  r.Report("task-1", "u-consumer", "claude-x", "main", {100, 100, 100});
  {
    std::lock_guard lock(mu);
    usageStatus = 200;
  }
  r.Report("task-1", "u-consumer", "claude-x", "main", {1, 2, 3});
  r.Report("task-2", "u-consumer", "claude-x", "main", {7, 0, 0});
  auto posts = platform.RequestsTo("POST", "/api/daemon/share/usage");
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].JSONBody(), Json::parse(R"({"entries":[{"side":"provide","task_id":"task-1",
      "counterparty_user_id":"u-consumer","model":"claude-x","upstream_name":"main",
      "input_tokens":10,"output_tokens":5,"cache_read_tokens":1}]})"));
  const Json third = posts[2].JSONBody()["entries"][0];
  EXPECT_EQ(third["input_tokens"], 11);
  EXPECT_EQ(third["output_tokens"], 7);
  EXPECT_EQ(third["cache_read_tokens"], 4);
  EXPECT_EQ(posts[3].JSONBody()["entries"][0]["input_tokens"], 7);
  EXPECT_TRUE(Logged("share supplier usage report failed"));
}

// A new offering version restarts the listener, but the per-model request window and
// the usage running totals go on where they were: a restart neither resets a
// member's limits nor makes the server's totals go back.
TEST_F(SupplierTest, RestartKeepsLimitsAndRunningTotals) {
  upstream.On("POST", "/v1/messages", Reply::JSON(200, {{"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}));
  Json o = Offering(1);
  o["offering"]["default_rpm"] = 2;
  SetOffering(o);
  WriteFile(FileConfig());
  Refresh();
  ASSERT_TRUE(Listening()) << AllLog();
  net::HttpClient client(30s);
  auto first = client.Do(Context::Background(), Consumer(R"({"model":"claude-x"})"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->status, 200);

  auto before = Listening();
  o["offering"]["config_version"] = 2;
  SetOffering(o);
  Refresh();
  auto after = Listening();
  ASSERT_TRUE(after);
  ASSERT_NE(after->server, before->server);

  auto second = client.Do(Context::Background(), Consumer(R"({"model":"claude-x"})"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  auto third = client.Do(Context::Background(), Consumer(R"({"model":"claude-x"})"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 429);
  EXPECT_THAT(third->body, HasSubstr("share_rate_limited"));

  ASSERT_TRUE(platform.WaitForRequests("POST", "/api/daemon/share/usage", 2));
  auto posts = platform.RequestsTo("POST", "/api/daemon/share/usage");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].JSONBody()["entries"][0]["input_tokens"], 20);
  EXPECT_EQ(posts[1].JSONBody()["entries"][0]["output_tokens"], 10);
}

// A restart does not cut the stream a consumer is receiving: the old listener takes no
// new connection from the moment of the restart, the new one serves at once, and the
// open answer arrives whole.
TEST_F(SupplierTest, RestartDrainsAnOpenStream) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::string received;
  const std::string head = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":"
                           "{\"input_tokens\":3,\"output_tokens\":1}}}\n\n";
  const std::string tail = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  upstream.OnHandler("POST", "/v1/messages", [&](const net::ServerRequest&) {
    net::ServerResponse r;
    r.headers.Set("Content-Type", "text/event-stream");
    r.stream = [&](net::ResponseStream& w) {
      w.Write(head);
      w.Flush();
      std::unique_lock lock(m);
      cv.wait_for(lock, 20s, [&] { return release; });
      lock.unlock();
      w.Write(tail);
      w.Flush();
    };
    return r;
  });
  WriteFile(FileConfig());
  Refresh();
  auto old = Listening();
  ASSERT_TRUE(old) << AllLog();

  Result<net::HttpResponse> streamed = Fail(NewError("not sent"));
  std::thread consumer([&] {
    net::HttpRequest req = Consumer(R"({"model":"claude-x","stream":true})");
    req.body_sink = [&](std::string_view piece) {
      std::lock_guard lock(m);
      received.append(piece);
      cv.notify_all();
      return Error();
    };
    streamed = net::HttpClient(30s).Do(Context::Background(), req);
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return received == head; }));
  }
  SetOffering(Offering(2));
  Refresh();
  auto fresh = Listening();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->server, old->server);
  EXPECT_EQ(Runtime().drainingCount(), 1u);
  EXPECT_EQ(old->server->Serving().count, 1);

  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  consumer.join();
  ASSERT_TRUE(streamed) << streamed.error().Message();
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(received, head + tail);
  // The drained listener closes once its answer is done.
  for (int i = 0; i < 500 && Runtime().drainingCount() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Runtime().drainingCount(), 0u);
}

// Log lines as they come, with a wait for one.
class WaitableLogSink : public LogSink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  std::size_t Count(const std::string& needle) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }
  bool WaitFor(const std::string& needle, Duration bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    });
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A listener whose socket stops accepting under it (shut down here, as a broken socket
// would be) is told of with its error, and the runtime's record of it stays as it was;
// a listener that the runtime stops itself is not.
TEST_F(SupplierTest, AListenerThatStopsAcceptingOnItsOwnIsLogged) {
  auto sink = std::make_shared<WaitableLogSink>();
  SupplierDeps deps = Deps();
  deps.logger = Logger(std::make_shared<TerminalHandler>(sink, TerminalHandlerOptions{LogLevel::Debug, false, {}}));
  runtime = std::make_unique<SupplierRuntime>(deps);
  WriteFile(FileConfig());
  Refresh();
  auto first = Listening();
  ASSERT_TRUE(first) << sink->All();
  SetOffering(Offering(2));
  Refresh();  // a restart stops the first listener
  auto running = Listening();
  ASSERT_TRUE(running) << sink->All();
  ASSERT_NE(running->server, first->server);

  const int fd = testsupport::ListenerOnPort(running->port);
  ASSERT_GE(fd, 0) << "no listener on " << running->port;
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  ASSERT_TRUE(sink->WaitFor("share supplier listener exited", 20s)) << sink->All();
  EXPECT_EQ(sink->Count("share supplier listener exited"), 1u) << sink->All();
  EXPECT_EQ(sink->Count("share supplier listener exited error=\"accept tcp 127.0.0.1:" +
                        std::to_string(running->port) + ": "),
            1u)
      << sink->All();
  auto after = Listening();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->port, running->port);
  EXPECT_EQ(after->server, running->server);
  EXPECT_EQ(after->version, 2);
  EXPECT_EQ(after->workspaceID, "ws-1");

  Runtime().close();
  EXPECT_FALSE(Listening());
  EXPECT_EQ(sink->Count("share supplier listener exited"), 1u) << sink->All();
}

// A machine that never shared starts without a single request; one with a sharing
// file has its endpoint up when the start returns.
TEST_F(SupplierTest, StartRefreshesOnlyAMachineThatShares) {
  {
    auto supplier = std::make_shared<ShareSupplier>(Deps(), Context::Background(), [](std::string, std::function<void()>) {});
    supplier->start();
    EXPECT_FALSE(supplier->runtime().listening());
    EXPECT_TRUE(platform.Requests().empty());
  }
  WriteFile(FileConfig());
  auto supplier = std::make_shared<ShareSupplier>(Deps(), Context::Background(), [](std::string, std::function<void()>) {});
  supplier->start();
  EXPECT_TRUE(supplier->runtime().listening()) << AllLog();
}

// Refreshes asked for while one waits to begin fold into it, and the loop refreshes
// on its interval and closes the listener when its context ends.
TEST_F(SupplierTest, LoopAndRequestedRefreshes) {
  WriteFile(FileConfig());
  std::vector<std::function<void()>> queued;
  auto supplier = std::make_shared<ShareSupplier>(
      Deps(), Context::Background(), [&](std::string, std::function<void()> fn) { queued.push_back(std::move(fn)); });
  supplier->start();
  ASSERT_TRUE(supplier->runtime().listening());
  const std::size_t gets = ConfigGets();
  supplier->Refresh();
  supplier->Refresh();
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  EXPECT_EQ(ConfigGets(), gets + 1);
  supplier->Refresh();
  EXPECT_EQ(queued.size(), 2u);  // the earlier one has begun: a new one is due

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, c = ctx] { supplier->loop(c); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(30s);
  ASSERT_TRUE(clock->WaitForSleeps(2));
  EXPECT_EQ(ConfigGets(), gets + 2);
  cancel();
  loop.join();
  EXPECT_FALSE(supplier->runtime().listening());
  supplier->runtime().refresh(Context::Background());  // a closed runtime takes none
  EXPECT_EQ(ConfigGets(), gets + 2);
}

}  // namespace
}  // namespace tavix::daemon::testing_supplier
