// The preview routes on a real control server on loopback: the checks in front of
// them, their answers and error statuses, a real development server taken through
// start, reuse, restart, logs and stop, and the event stream's snapshots.
#include "daemon/previews/preview_routes.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "daemon/state/agent_groups.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "support/captured_log.h"
#include "support/sse_events.h"
#include "support/manual_clock.h"
#include "support/ports.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::ManualClock;
using testsupport::TempHome;

// The value sits on both sides: serve() hands it to the server and request() sends it as the
// Bearer token of a POST. If the two differed, the POST cases that expect 200, 400 or 404 would
// get 401.
constexpr const char* kSecret = "preview-secret";
constexpr const char* kAllowedOrigin = "https://app.example";

// What came back from one request. Status 0 is no HTTP status: send() uses it when the exchange
// itself failed, and body then holds the client's error message, so printing body explains either
// kind of failure.
struct Reply {
  int status = 0;
  std::string body;
  net::HttpHeaders headers;
  Json json() const { return Json::parse(body); }
};

// A stopped preview reports pid 0, so that is ruled out before the process lookup. A pid with no
// start time to be read counts as gone.
bool alive(std::int64_t pid) { return pid > 0 && processStartTicks(static_cast<pid_t>(pid)).has_value(); }

// The events of one stream, collected by the client's thread as they arrive.
using EventLog = testsupport::SSEEvents;

class PreviewRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { serve(true); }
  void TearDown() override { stopServing(); }

  // Brings up a server on its own thread. With false it builds no manager but does not clear one
  // left by an earlier call, so a caller that wants the routes without a manager must reset the
  // member first.
  void serve(bool withManager) {
    // Set before home.env goes into the server's options below, so that the server sees the
    // allowed origin from the start.
    home.env.Set("CORS_ALLOWED_ORIGINS", kAllowedOrigin);
    if (withManager) {
      PreviewManagerDeps deps;
      deps.dir = home.Join("ws/.previews");
      deps.daemonID = "daemon-1";
      deps.logger = log.logger;
      deps.clock = clock;
      deps.stopGrace = 500ms;
      manager = std::make_shared<PreviewManager>(std::move(deps));
    }
    ControlServerOptions o;
    o.env = home.env;
    o.secret = kSecret;
    o.log = log.logger;
    auto listened = ControlServer::Listen(std::move(o));
    ASSERT_TRUE(listened) << listened.error().Message();
    server = std::move(*listened);
    // The routes are mounted before the serving thread starts, so no request can find the server
    // without them.
    mountPreviewRoutes(*server, {manager, clock});
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancelServing = cancel;
    // The context is captured by copy because the local one ends with this function while the
    // thread runs on. The cancel function is kept in a member for stopServing().
    serving = std::thread([this, ctx = ctx] { server->Serve(ctx, std::chrono::steady_clock::now()); });
  }

  // The order matters: cancelling lets Serve return, the join waits for that, and then the server
  // it was using may be destroyed. A test may call this itself and TearDown calls it again, so a
  // second call has to do no harm: the thread is no longer joinable and the server pointer is
  // already empty.
  void stopServing() {
    cancelServing();
    if (serving.joinable()) serving.join();
    server.reset();
  }

  // Builds a request that passes the checks in front of the routes, so that a case spoils just the
  // one thing it is about.
  net::HttpRequest request(const std::string& method, const std::string& path, const std::string& body = "",
                           std::vector<std::pair<std::string, std::string>> headers = {}) const {
    net::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server->Port()) + path;
    req.headers.Set("Host", "127.0.0.1:" + std::to_string(server->Port()));
    if (method == "POST") {
      req.headers.Set("Authorization", std::string("Bearer ") + kSecret);
      req.headers.Set("Content-Type", "application/json");
    }
    // Applied after the defaults, so a case's header takes the place of the default one:
    // {"Authorization", ""} blanks the secret and {"Host", "evil.example:80"} hides the real host.
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    req.body = body;
    return req;
  }

  Reply send(const net::HttpRequest& req) const {
    auto r = net::HttpClient(30s).Do(Context::Background(), req);
    if (!r) return {0, r.error().Message(), {}};
    return {r->status, r->body, r->headers};
  }
  Reply send(const std::string& method, const std::string& path, const std::string& body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) const {
    return send(request(method, path, body, std::move(headers)));
  }

  // The extra text is raw JSON members without braces or a leading comma, such as "port":3000.
  std::string startBody(const std::vector<std::string>& command, const std::string& extra = "") const {
    Json v = {{"workspace_id", "ws1"}, {"issue_id", "is1"}, {"cwd", home.Path()}, {"command", command}};
    std::string s = v.dump();
    // Cuts the closing brace off, adds a comma and the extra members, and closes the object again:
    // {"cwd":"/x"} with "port":3000 becomes {"cwd":"/x","port":3000}. The object is never empty
    // here, so the comma is always right.
    if (!extra.empty()) s = s.substr(0, s.size() - 1) + "," + extra + "}";
    return s;
  }

  TempHome home;
  CapturedLog log;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<PreviewManager> manager;
  std::unique_ptr<ControlServer> server;
  // Starts as a function that does nothing, so stopServing() can call it even when serve() gave up
  // before there was anything to cancel.
  CancelFunc cancelServing = [] {};
  // Must be joined before the fixture is destroyed, since destroying a joinable std::thread ends
  // the whole program. TearDown sees to it.
  std::thread serving;
};

TEST(PreviewRouteParsingTest, TailIntervalAndFilter) {
  // A line counts as 512 bytes: "10" gives 10 * 512 = 5120. Zero, negative, blank or unreadable
  // text, and a number with spaces around it, give the default of 200 lines, 200 * 512 = 102400.
  // The largest 64-bit number is listed because multiplying it by 512 before applying the limit
  // would overflow.
  struct TailCase {
    std::string raw;
    std::int64_t bytes;
  } tails[] = {{"10", 5120},      {"0", 102400}, {"-3", 102400}, {" 10 ", 102400},
               {"", 102400},      {"x", 102400}, {"2000", 1024000},
               // Beyond 2,000 lines a tail is 2,000 lines, however large the number.
               {"2001", 1024000}, {"999999999999", 1024000}, {"9223372036854775807", 1024000}};
  for (const TailCase& c : tails) EXPECT_EQ(parsePreviewTail(c.raw), c.bytes) << c.raw;

  // Numbers are held between 500 ms and 10 s, so "-5" becomes 500 ms and is no error. Empty text
  // means one second, and text that is no number is refused.
  struct IntervalCase {
    std::string raw;
    Duration d;
    bool ok;
  } intervals[] = {{"", 1s, true},       {"100", 500ms, true}, {"-5", 500ms, true},
                   {"60000", 10s, true}, {"750", 750ms, true}, {"abc", 0s, false}};
  for (const IntervalCase& c : intervals) {
    auto d = parsePreviewStreamInterval(c.raw);
    ASSERT_EQ(bool(d), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(*d, c.d) << c.raw;
    } else {
      EXPECT_EQ(d.error().Message(), "invalid interval_ms");
    }
  }

  std::vector<Preview> all(3);
  all[0].id = "a", all[0].workspaceID = "w1", all[0].issueID = "i1";
  all[1].id = "b", all[1].workspaceID = "w2", all[1].issueID = "i1";
  // Differs from the first entry in the case of the issue alone, so the filter "i1" must leave it
  // out. An empty filter value matches everything, and two given values must both match.
  all[2].id = "c", all[2].workspaceID = "w1", all[2].issueID = "I1";
  struct FilterCase {
    std::string ws, issue, ids;
  } filters[] = {{"", "", "abc"}, {"w1", "", "ac"}, {"", "i1", "ab"}, {"w1", "i1", "a"}, {"w3", "", ""}};
  for (const FilterCase& c : filters) {
    std::string ids;
    for (const Preview& p : filterPreviews(all, c.ws, c.issue)) ids += p.id;
    EXPECT_EQ(ids, c.ids) << c.ws << "/" << c.issue;
  }

  // A health probe alone changes no fingerprint; anything else does.
  std::vector<Preview> probed = all;
  probed[0].lastHealthAt = SysTime(std::chrono::seconds(100));
  EXPECT_EQ(previewSnapshotFingerprint(probed), previewSnapshotFingerprint(all));
  // The probe time set above is still there, but it was just shown not to count, so the difference
  // now comes from the access time alone.
  probed[0].lastAccessedAt = SysTime(std::chrono::seconds(100));
  EXPECT_NE(previewSnapshotFingerprint(probed), previewSnapshotFingerprint(all));
}

TEST_F(PreviewRoutesTest, ChecksInFrontOfTheRoutesAndTheirErrors) {
  // The cases run in order against one manager. The listing near the end expects null, which holds
  // because the starts before it are refused and leave no record; a successful start belongs after
  // the table.
  struct Case {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string text;  // the start of the body; "" checks nothing
  } cases[] = {
      {"OPTIONS", "/preview/start", "", {{"Origin", kAllowedOrigin}}, 204, ""},
      {"GET", "/preview/start", "", {}, 405, "method not allowed\n"},
      {"GET", "/preview/stop", "", {}, 405, "method not allowed\n"},
      {"GET", "/preview/gc", "", {}, 405, "method not allowed\n"},
      {"POST", "/preview/list", "{}", {}, 405, "method not allowed\n"},
      {"POST", "/preview/logs", "{}", {}, 405, "method not allowed\n"},
      // The control secret guards every POST; the Host header every route.
      {"POST", "/preview/start", startBody({"true"}), {{"Authorization", ""}}, 401, "unauthorized"},
      {"POST", "/preview/gc", "{}", {{"Authorization", "Bearer wrong"}}, 401, "unauthorized"},
      {"GET", "/preview/list", "", {{"Host", "evil.example:80"}}, 403, "forbidden: unexpected Host header\n"},
      // A start needs JSON sent as JSON, and no foreign page may ask for it.
      {"POST", "/preview/start", startBody({"true"}), {{"Content-Type", "text/plain"}}, 415, "Content-Type"},
      {"POST", "/preview/start", startBody({"true"}), {{"Origin", "https://evil.example"}}, 403,
       "origin not allowed\n"},
      {"POST", "/preview/start", "", {}, 400, "invalid request body: "},
      {"POST", "/preview/start", R"({"workspace_id":"ws1","cwd":"/tmp"})", {}, 400, "command is required\n"},
      {"POST", "/preview/stop", "", {}, 400, "invalid request body: "},
      {"POST", "/preview/stop", "{}", {}, 404, "preview id is required\n"},
      {"POST", "/preview/restart", R"({"id":"nope"})", {}, 404, "preview nope not found\n"},
      {"GET", "/preview/status?id=nope", "", {}, 404, "preview nope not found\n"},
      {"GET", "/preview/logs", "", {}, 404, "preview id is required\n"},
      {"GET", "/preview/stream?interval_ms=abc", "", {}, 400, "invalid interval_ms\n"},
      {"GET", "/preview/list", "", {}, 200, "{\"previews\":null}\n"},
      {"POST", "/preview/gc", "{}", {}, 200, "{\"status\":\"ok\"}\n"},
  };
  for (const Case& c : cases) {
    Reply r = send(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.method << " " << c.path;
  }
  // An allowed page may start one, and is told so in the CORS headers.
  Reply allowed = send("POST", "/preview/start", startBody({"true"}), {{"Origin", kAllowedOrigin}});
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(allowed.headers.Get("Access-Control-Allow-Origin"), kAllowedOrigin);
  EXPECT_EQ(allowed.headers.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(allowed.headers.Get("Content-Type"), "application/json");
}

TEST_F(PreviewRoutesTest, WithoutAManagerOnlyOptionsIsAnswered) {
  // SetUp has already brought up a server with a manager, so that one is taken down and the
  // manager dropped before serving again without it.
  stopServing();
  manager.reset();
  serve(false);
  Reply options = send("OPTIONS", "/preview/list", "", {{"Origin", kAllowedOrigin}});
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.headers.Get("Access-Control-Allow-Origin"), kAllowedOrigin);
  Reply list = send("GET", "/preview/list");
  EXPECT_EQ(list.status, 503);
  EXPECT_EQ(list.body, "preview manager not initialized\n");
}

TEST_F(PreviewRoutesTest, DevelopmentServerRunsIsReusedRestartedTailedAndStopped) {
  const int port = testsupport::UnusedPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // The port goes in twice: in the command, for the server to listen on, and in the request, from
  // which the preview's URL is made.
  const std::string body = startBody({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"},
                                     "\"port\":" + std::to_string(port));
  Reply started = send("POST", "/preview/start", body);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json()["status"], "started");
  const Json preview = started.json()["preview"];
  const std::string id = preview["id"];
  EXPECT_EQ(preview["url"], url);
  EXPECT_EQ(preview["visibility"], "private");
  EXPECT_FALSE(preview.contains("process_start_ticks"));

  // "starting" until the server answers its health URL, then "running".
  std::string status;
  // Real time, because a real child process has to come up. The manual clock stands still
  // meanwhile, so the preview cannot grow old enough to turn "unhealthy", and the loop accepts
  // just two statuses.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (status != "running" && std::chrono::steady_clock::now() < end) {
    Reply r = send("GET", "/preview/status?id=" + id);
    ASSERT_EQ(r.status, 200) << r.body;
    status = r.json()["status"];
    EXPECT_TRUE(status == "starting" || status == "running") << status;
    if (status != "running") std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(status, "running");

  Reply reused = send("POST", "/preview/start", body);
  ASSERT_EQ(reused.status, 200);
  EXPECT_EQ(reused.json()["status"], "reused");
  // The same pid shows that the running process was kept, not replaced by another with the same
  // record.
  EXPECT_EQ(reused.json()["preview"]["pid"], preview["pid"]);

  // The server logs each probe's request on its standard error, which is the log.
  Reply logs = send("GET", "/preview/logs?id=" + id + "&tail=10");
  ASSERT_EQ(logs.status, 200);
  EXPECT_NE(logs.json()["logs"].get<std::string>().find("\"GET / HTTP/1.1\" 200"), std::string::npos)
      << logs.body;
  // Ten lines at 512 bytes each is the most this tail may return.
  EXPECT_LE(logs.json()["logs"].get<std::string>().size(), 5120u);

  Reply restarted = send("POST", "/preview/restart", Json{{"id", id}}.dump());
  ASSERT_EQ(restarted.status, 200) << restarted.body;
  EXPECT_EQ(restarted.json()["status"], "restarted");
  const std::int64_t newPid = restarted.json()["preview"]["pid"];
  EXPECT_NE(newPid, preview["pid"].get<std::int64_t>());
  // Checked as soon as the answer is in: the old process must be gone by the time the restart is
  // reported.
  EXPECT_FALSE(alive(preview["pid"]));

  Reply listed = send("GET", "/preview/list?workspace_id=ws1");
  ASSERT_EQ(listed.status, 200);
  // Still one entry, since a restart replaces the process under the same record and adds none.
  ASSERT_EQ(listed.json()["previews"].size(), 1u);
  // A filter that matches nothing gives an empty array, unlike the null of a listing with no
  // previews at all.
  EXPECT_EQ(send("GET", "/preview/list?issue_id=other").body, "{\"previews\":[]}\n");

  Reply stopped = send("POST", "/preview/stop", Json{{"id", id}}.dump());
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.json()["status"], "stopped");
  EXPECT_EQ(stopped.json()["pid"], 0);
  // The answer's pid is already 0, so the check needs the pid saved from the restart.
  EXPECT_FALSE(alive(newPid));
}

TEST_F(PreviewRoutesTest, StreamSendsSnapshotsOnStatusChangesNotOnHealthProbes) {
  // A health URL that always answers, so that every cycle's probe moves last_health_at.
  net::HttpServer health;
  health.Handle("", "/", [](const net::ServerRequest&) { return net::ServerResponse::Text(200, "ok"); });
  auto healthPort = health.Start();
  ASSERT_TRUE(healthPort);
  const std::string healthURL = "http://127.0.0.1:" + std::to_string(*healthPort) + "/";
  Reply started = send("POST", "/preview/start",
                       startBody({"sleep", "1000"}, "\"health_url\":\"" + healthURL + "\""));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.json()["preview"]["id"];

  EventLog events;
  net::HttpRequest req = request("GET", "/preview/stream?interval_ms=500&workspace_id=ws1");
  // Hands over each piece of the body as it arrives. The request itself ends only with the stream,
  // so waiting for its result would show no event in time.
  req.body_sink = [&events](std::string_view chunk) { return events.Feed(chunk); };
  Result<net::HttpResponse> result = Fail(NewError("not done"));
  std::thread client([&] { result = net::HttpClient().Do(Context::Background(), req); });

  ASSERT_TRUE(events.WaitFor(1));
  EXPECT_EQ(events.Events()[0].first, "ready");
  ASSERT_EQ(events.Events()[0].second["previews"].size(), 1u);
  // The first event already says "running": the health URL answered the probe made for it, with no
  // move of the clock.
  EXPECT_EQ(events.Events()[0].second["previews"][0]["status"], "running");

  // Three cycles whose only change is a later successful probe: nothing is sent.
  for (std::size_t sleeps = 1; sleeps <= 3; ++sleeps) {
    // The n-th sleep begins after the cycle before it is done, so the clock moves only once the
    // stream is waiting on it. The step equals the 500 ms asked for in the URL, which makes one
    // cycle per step.
    ASSERT_TRUE(clock->WaitForSleeps(sleeps));
    clock->Advance(500ms);
  }
  // Reaching the fourth sleep proves that the third cycle has finished, so the count below is not
  // merely taken too early.
  ASSERT_TRUE(clock->WaitForSleeps(4));
  EXPECT_EQ(events.Events().size(), 1u);

  // A status change shows at the next tick.
  ASSERT_EQ(send("POST", "/preview/stop", Json{{"id", id}}.dump()).status, 200);
  // The stream is already in its fourth sleep, so this one step wakes it after the stop has taken
  // effect.
  clock->Advance(500ms);
  ASSERT_TRUE(events.WaitFor(2));
  EXPECT_EQ(events.Events()[1].first, "snapshot");
  EXPECT_EQ(events.Events()[1].second["previews"][0]["status"], "stopped");

  // The stream ends with the server.
  stopServing();
  client.join();
  // The shutdown adds no event of its own.
  EXPECT_EQ(events.Events().size(), 2u);
}

}  // namespace
}  // namespace tavix::daemon
