// The trace routes and the repository checkout route on a real control server over
// loopback: trace lines in real files, worktrees from real git repositories, the
// stream's half-second ticks on a manual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <filesystem>

#include "agent/capability.h"
#include "daemon/control/control_routes.h"
#include "daemon/daemon.h"
#include "daemon/execenv/markers.h"
#include "daemon/trace/store.h"
#include "daemon_test_access.h"
#include "local_routes_fixture.h"
#include "net/http_client.h"
#include "support/captured_log.h"
#include "support/manual_clock.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testing::ListWorkspaceRepos;
using testing::NewBareRemote;
using testing::WorldRepoCache;

constexpr const char* kSecret = "s3cret";
// The two run ids differ only in the last digit before the Z, 1 against 2, so kRunNew sorts after
// kRunOld as text. A read that names no run is expected to pick kRunNew.
constexpr const char* kRunOld = "20260101T000000.000000001Z";
constexpr const char* kRunNew = "20260101T000000.000000002Z";

// A status of 0 means no HTTP answer came back; body then carries the client's error text, which
// the failure messages of the tests print.
struct Reply {
  int status = 0;
  std::string body;
  net::HttpHeaders headers;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Call {
  Call(std::string m, std::string p, std::string b = "", Headers h = {})
      : method(std::move(m)), path(std::move(p)), body(std::move(b)), headers(std::move(h)) {}
  std::string method;
  std::string path;
  std::string body;
  Headers headers;
};

// Runs a daemon on a manual clock and serves its routes from a second thread. Tests put data in by
// two ways: trace lines through writer, which reach the routes as files under the workspace root,
// and task records through direct calls on the daemon.
class LocalRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.ServerBaseURL = api.URL();
    cfg.WorkspacesRoot = world.Path("ws");
    DaemonDeps deps;
    deps.env = world.home.env;
    deps.clock = clock;
    deps.stateDir = world.Path(".tavix");
    daemon = New(log.logger, cfg, deps);
    // The repository cache is set and the workspace watched before the server starts, so no
    // request can meet a half-prepared daemon.
    daemon->setRepoCache(WorldRepoCache(world.Path("ws/.repos"), world));
    DaemonTestAccess(*daemon).Watch("ws-1", {});

    ControlServerOptions o;
    o.env = world.home.env;
    o.secret = kSecret;
    o.log = log.logger;
    auto listened = ControlServer::Listen(std::move(o));
    ASSERT_TRUE(listened) << listened.error().Message();
    server = std::move(*listened);
    daemon->mountLocalRoutes(*server);
    // Cancelling this context is what ends Serve. The cancel is kept in stopServing so that a test
    // can stop the server itself, as the stream tests do, before TearDown.
    auto [ctx, cancel] = WithCancel(Context::Background());
    stopServing = cancel;
    serving = std::thread([this, ctx = ctx] { server->Serve(ctx, std::chrono::steady_clock::now()); });

    // This must be the .traces directory under the WorkspacesRoot given to the daemon, or the
    // routes would find no lines. It is opened as a store of its own, so what the tests append
    // passes through the files.
    auto store = trace::NewJSONLStore(world.Path("ws/.traces"));
    ASSERT_TRUE(store);
    writer = *store;
  }

  // The cancel comes before the join, since the thread runs until Serve returns. After a stream
  // test this is the second call of the same cancel, so calling it again has to be harmless.
  void TearDown() override {
    stopServing();
    serving.join();
  }

  net::HttpRequest request(const Call& c) const {
    net::HttpRequest req;
    req.method = c.method;
    // The path goes into the URL unescaped, which lets the tests send sequences such as %2e%2e or
    // %01 exactly as they wrote them.
    req.url = "http://127.0.0.1:" + std::to_string(server->Port()) + c.path;
    req.headers.Set("Host", "127.0.0.1:" + std::to_string(server->Port()));
    for (const auto& [k, v] : c.headers) req.headers.Set(k, v);
    req.body = c.body;
    return req;
  }

  // Waits for the whole answer, so it suits answers that end. An open trace stream is read through
  // a body_sink on a separate thread instead.
  Reply send(const Call& c) const {
    auto r = net::HttpClient(10s).Do(Context::Background(), request(c));
    if (!r) return {0, r.error().Message(), {}};
    return {r->status, r->body, r->headers};
  }

  // Sets no sequence number: the store assigns it, counting from 1 within a run, as the stream
  // test checks. The function returns void because ASSERT_TRUE requires that.
  void appendLine(const std::string& task, const std::string& run, const std::string& content) {
    trace::TraceLine l;
    l.TaskID = task;
    l.RunID = run;
    l.Channel = "normalized";
    l.Content = content;
    ASSERT_TRUE(writer->Append(Context::Background(), l));
  }

  // The contents of the lines of a trace answer.
  static std::vector<std::string> contents(const Json& answer) {
    // The answer is const, so looking up a missing key would not create it; "lines" must be
    // present. The trace route sends it as an empty array when there is nothing to list.
    std::vector<std::string> out;
    for (const auto& l : answer["lines"]) out.push_back(l["content"]);
    return out;
  }

  // Members are destroyed in reverse order, so the server and the daemon go before the log, the
  // fake API and the world they were built from.
  repocache::testing::GitWorld world;
  testsupport::FakeDaemonAPI api;
  testsupport::CapturedLog log;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<ControlServer> server;
  // Starts as a no-op so that calling it is valid before SetUp has stored the real cancel.
  CancelFunc stopServing = [] {};
  std::thread serving;
  std::shared_ptr<trace::JSONLStore> writer;
};

// ---- Trace reads ----

TEST_F(LocalRoutesTest, TraceReadChoosesRunAndLines) {
  appendLine("t1", kRunOld, "old-1");
  for (int i = 1; i <= 4; ++i) appendLine("t1", kRunNew, "new-" + std::to_string(i));

  struct Case {
    std::string query;
    std::string runID;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> all = {"new-1", "new-2", "new-3", "new-4"};
  // An empty query and tail=0 both give the whole newest run. With after_seq=0&tail=2 all four
  // lines qualify and the last two remain, new-3 and new-4. A tail of 99999999999, too big for 32
  // bits, is accepted and simply exceeds the four lines. Blanks around run_id, sent as %20, are
  // trimmed. A well-formed run id that does not exist is echoed with no lines instead of failing.
  for (const Case& c : std::vector<Case>{
           {"", kRunNew, all},
           {"?run_id=" + std::string(kRunOld), kRunOld, {"old-1"}},
           {"?run_id=%20" + std::string(kRunOld) + "%20", kRunOld, {"old-1"}},
           {"?tail=0", kRunNew, all},
           {"?after_seq=0&tail=2", kRunNew, {"new-3", "new-4"}},
           {"?after_seq=3&tail=1", kRunNew, {"new-4"}},
           {"?tail=99999999999", kRunNew, all},
           {"?run_id=20990101T000000.000000000Z", "20990101T000000.000000000Z", {}},
       }) {
    Reply r = send({"GET", "/traces/tasks/t1" + c.query});
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    Json answer = Json::parse(r.body);
    EXPECT_EQ(answer["task_id"], "t1");
    EXPECT_EQ(answer["run_id"], c.runID) << c.query;
    // The list of runs is newest first and stays complete whichever run the query chose, even one
    // that does not exist.
    EXPECT_EQ(answer["runs"], Json::array({kRunNew, kRunOld})) << c.query;
    EXPECT_EQ(contents(answer), c.lines) << c.query;
    // The key is left out here, not sent as false.
    EXPECT_FALSE(answer.contains("stream_display"));
  }

  // A task id followed by one slash reads the same task; a task without traces reads
  // as no lines and no runs.
  EXPECT_EQ(Json::parse(send({"GET", "/traces/tasks/t1/"}).body)["run_id"], kRunNew);
  Reply none = send({"GET", "/traces/tasks/nobody"});
  EXPECT_EQ(none.status, 200);
  // Compared as raw text, which also pins the key order, the final newline and the absence of a
  // "runs" key.
  EXPECT_EQ(none.body, "{\"task_id\":\"nobody\",\"run_id\":\"\",\"lines\":[]}\n");
}

TEST_F(LocalRoutesTest, TraceRefusesUnsafeIdsAndBadNumbers) {
  appendLine("t1", kRunNew, "x");
  struct Case {
    Call call;
    int status;
    std::string body;
  };
  // Ids are judged after percent decoding: %2e%2e becomes "..", a%2Fb becomes "a/b" and %01 a
  // control character, and each is refused like a missing id. A slash after "stream" makes the
  // rest an id with a slash in it. Numbers are not trimmed, so %201, a blank and a 1, fails
  // although a run_id with blanks passes. Bad stream queries get a plain 400 before any stream
  // opens, which is why send can return. Without the slash after "tasks" no route matches, hence
  // 404.
  for (const Case& c : std::vector<Case>{
           {{"GET", "/traces/tasks/"}, 400, "task id is required\n"},
           {{"GET", "/traces/tasks/a/b"}, 400, "task id is required\n"},
           {{"GET", "/traces/tasks/t1/stream/"}, 400, "task id is required\n"},
           {{"GET", "/traces/tasks/%2e%2e"}, 400, "task id is required\n"},
           {{"GET", "/traces/tasks/a%2Fb"}, 400, "task id is required\n"},
           {{"GET", "/traces/tasks/a%01b/stream"}, 400, "task id is required\n"},
           {{"GET", "/traces/tasks/t1?run_id=../t2"}, 400, "invalid run_id\n"},
           {{"GET", "/traces/tasks/t1/stream?run_id=.."}, 400, "invalid run_id\n"},
           {{"GET", "/traces/tasks/t1?after_seq=-1"}, 400, "invalid after_seq\n"},
           {{"GET", "/traces/tasks/t1?after_seq=%201"}, 400, "invalid after_seq\n"},
           {{"GET", "/traces/tasks/t1/stream?after_seq=x"}, 400, "invalid after_seq\n"},
           {{"GET", "/traces/tasks/t1?tail=x"}, 400, "invalid tail\n"},
           // Without any run there is nothing the numbers could select.
           {{"GET", "/traces/tasks/nobody?after_seq=-1"}, 200, "{\"task_id\":\"nobody\",\"run_id\":\"\",\"lines\":[]}\n"},
           {{"GET", "/traces/tasks/t1/stream?tail=-3"}, 400, "invalid tail\n"},
           {{"POST", "/traces/tasks/t1"}, 405, "method not allowed\n"},
           {{"GET", "/traces/tasks"}, 404, "404 page not found\n"},
       }) {
    Reply r = send(c.call);
    EXPECT_EQ(r.status, c.status) << c.call.method << " " << c.call.path;
    EXPECT_EQ(r.body, c.body) << c.call.path;
  }
}

TEST_F(LocalRoutesTest, TraceServesOnlyAllowedOrigins) {
  appendLine("t1", kRunNew, "hello");
  const std::string allowed = "http://localhost:5173";
  // The origin is accepted with a trailing slash and echoed exactly as it was sent, slash
  // included, because a browser compares the grant with its own origin text.
  Reply granted = send({"GET", "/traces/tasks/t1", "", {{"Origin", allowed + "/"}}});
  EXPECT_EQ(granted.status, 200);
  EXPECT_EQ(granted.headers.Get("Access-Control-Allow-Origin"), allowed + "/");
  EXPECT_EQ(granted.headers.Get("Access-Control-Allow-Methods"), "GET, OPTIONS");

  // A foreign page gets no grant, so its script cannot read the answer.
  Reply foreign = send({"GET", "/traces/tasks/t1", "", {{"Origin", "https://evil.example"}}});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(foreign.headers.Get("Access-Control-Allow-Origin"), "");

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string allowOrigin;
  };
  // A preflight differs from a GET: a foreign origin is refused with 403, where the GET above
  // still answers 200 without a grant. No Origin header gives 204 and no grant. "localhost:5173"
  // is refused because it lacks the scheme that the allowed origin has.
  for (const Case& c : std::vector<Case>{
           {{}, 204, ""},
           {{{"Origin", allowed}}, 204, allowed},
           {{{"Origin", "https://evil.example"}}, 403, ""},
           {{{"Origin", "localhost:5173"}}, 403, ""},
       }) {
    Reply r = send({"OPTIONS", "/traces/tasks/t1/stream", "", c.headers});
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), c.allowOrigin);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "origin not allowed\n");
    }
  }
}

// ---- Trace stream ----

// The events of one stream, collected by the client's thread as they arrive.
class EventLog {
 public:
  // Runs on the client's thread. Chunks may split or join events, so buffer_ keeps an unfinished
  // tail until the blank line that ends its frame arrives, and the loop takes out as many complete
  // frames as the chunk has finished.
  Error Feed(std::string_view chunk) {
    std::lock_guard lk(mu_);
    buffer_ += chunk;
    for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
      std::string frame = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      const std::size_t nl = frame.find('\n');
      // "event: " has 7 characters, and so do the newline and "data: " together. In "event:
      // ready\ndata: {}" the newline is at 12, so the name is the 5 characters from 7, "ready",
      // and the JSON starts at 19. Frames must have exactly this two-line form.
      events_.push_back({frame.substr(7, nl - 7), Json::parse(frame.substr(nl + 7))});
    }
    cv_.notify_all();
    // An empty Error reports success, so the client goes on reading.
    return {};
  }
  // Waits (real time, bounded) for `n` events in all.
  bool WaitFor(std::size_t n) {
    // n counts from the start of the stream, not from this call. The predicate is checked before
    // sleeping, so events that came earlier count, and false after ten seconds lets the test fail
    // instead of hanging.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return events_.size() >= n; });
  }
  // Returns a copy taken under the lock, so the caller can walk it while the client's thread keeps
  // feeding.
  std::vector<std::pair<std::string, Json>> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
  std::vector<std::pair<std::string, Json>> events_;
};

// The client's thread writes into events and result, so a Stream must stay at its address until
// that thread is joined, and result may be read only after the join. The mutex inside EventLog
// makes it impossible to move.
struct Stream {
  EventLog events;
  std::thread client;
  Result<net::HttpResponse> result = Fail(NewError("not done"));
};

TEST_F(LocalRoutesTest, StreamSendsReadyThenNewLinesOnceAndEndsWithTheDaemon) {
  // The recorded provider is what puts stream_display into the "ready" event.
  daemon->recordTaskProvider("t2", "claude");
  Stream s;
  net::HttpRequest req = request({"GET", "/traces/tasks/t2/stream"});
  // The sink refers to s and is called on the client's thread; s therefore has to live until the
  // join below.
  req.body_sink = [&s](std::string_view chunk) { return s.events.Feed(chunk); };
  s.client = std::thread([&] { s.result = net::HttpClient().Do(Context::Background(), req); });

  // Before the task's first run exists: "ready" without a run.
  ASSERT_TRUE(s.events.WaitFor(1));
  auto ready = s.events.Events()[0];
  EXPECT_EQ(ready.first, "ready");
  EXPECT_EQ(ready.second, Json::parse(R"({"task_id":"t2","run_id":"","lines":[],"stream_display":true})"));

  appendLine("t2", kRunOld, "one");
  appendLine("t2", kRunOld, "two");
  // Waits until the stream sleeps on the manual clock before moving it. Time advanced before the
  // sleep begins would not count towards it, and the stream would stay asleep.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(500ms);
  // Three events in all: "ready" and the two lines.
  ASSERT_TRUE(s.events.WaitFor(3));

  // A newer run does not take the stream over; later lines of its run come once.
  appendLine("t2", kRunNew, "elsewhere");
  appendLine("t2", kRunOld, "three");
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(500ms);
  // The fourth event is "three"; "elsewhere", appended before it, belongs to kRunNew and must not
  // appear.
  ASSERT_TRUE(s.events.WaitFor(4));
  // One more tick with nothing new to send. Once the stream sleeps again, its pass over the files
  // is finished, so a line sent twice would show up in the lists compared below.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(500ms);
  ASSERT_TRUE(clock->WaitForSleepers(1));

  // The daemon's stop closes the stream (at once, so the client may see the
  // transfer cut off): the client's request comes back.
  stopServing();
  // After the join no more events can be added, so the checks below see the final list.
  s.client.join();
  std::vector<std::string> traced;
  std::vector<std::int64_t> seqs;
  for (const auto& [name, payload] : s.events.Events()) {
    // The "ready" payload has no content or seq of its own to collect.
    if (name != "trace") continue;
    traced.push_back(payload["content"]);
    seqs.push_back(payload["seq"]);
    EXPECT_EQ(payload["run_id"], kRunOld);
  }
  EXPECT_EQ(traced, (std::vector<std::string>{"one", "two", "three"}));
  // The numbers run on without a gap although a line of the other run was appended between "two"
  // and "three": sequences are counted per run.
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{1, 2, 3}));
  // Each wait of the stream was exactly one half-second tick.
  for (Duration d : clock->Sleeps()) EXPECT_EQ(d, 500ms);
}

TEST_F(LocalRoutesTest, StreamStartsFromTailOrAfterSeqAndReportsStreamDisplay) {
  // t3 and t5 hold the same five lines, so the two queries below can be compared directly.
  for (const char* task : {"t3", "t5"}) {
    for (int i = 1; i <= 5; ++i) appendLine(task, kRunOld, "l" + std::to_string(i));
    daemon->recordTaskProvider(task, "ziverer");
  }
  daemon->recordTaskProvider("t4", "no-such-agent");
  for (int i = 1; i <= 2; ++i) appendLine("t4", kRunOld, "m" + std::to_string(i));

  struct Case {
    std::string path;
    Json ready;
    std::vector<std::string> first;
  };
  // Looked up instead of written out, so the flag expected for t3 and t5 follows the capability
  // data.
  const bool openclawStreams = agent::CapabilityFor("openclaw").first.StreamDisplay;
  // With tail=2 a stream starts at l4. With after_seq=3&tail=1 it sends both l4 and l5, so
  // after_seq overrules tail here, while a plain read applies the two together. tail=0 sends the
  // run from its start. The "lines" of "ready" stay empty because the lines follow as events of
  // their own. A recorded but unknown provider gives stream_display false; an unrecorded task has
  // no such key.
  const std::vector<Case> cases = {
           {"/traces/tasks/t3/stream?tail=2",
            {{"task_id", "t3"}, {"run_id", kRunOld}, {"runs", {kRunOld}}, {"lines", Json::array()},
             {"stream_display", openclawStreams}},
            {"l4", "l5"}},
           {"/traces/tasks/t5/stream?after_seq=3&tail=1",
            {{"task_id", "t5"}, {"run_id", kRunOld}, {"runs", {kRunOld}}, {"lines", Json::array()},
             {"stream_display", openclawStreams}},
            {"l4", "l5"}},
           {"/traces/tasks/t4/stream?tail=0",
            {{"task_id", "t4"}, {"run_id", kRunOld}, {"runs", {kRunOld}}, {"lines", Json::array()},
             {"stream_display", false}},
            {"m1", "m2"}},
           // A task the daemon is not running: no stream_display at all.
           {"/traces/tasks/t1/stream",
            {{"task_id", "t1"}, {"run_id", ""}, {"lines", Json::array()}},
            {}},
  };
  // All streams at once: each sends its first events before it waits for a tick.
  std::vector<std::unique_ptr<Stream>> streams;
  for (const Case& c : cases) {
    // Allocated singly so that the raw pointer held by the thread stays valid while the vector
    // grows and the unique_ptr moves.
    auto s = std::make_unique<Stream>();
    Stream* raw = s.get();
    raw->client = std::thread([this, raw, path = c.path] {
      net::HttpRequest req = request({"GET", path});
      req.body_sink = [raw](std::string_view chunk) { return raw->events.Feed(chunk); };
      raw->result = net::HttpClient().Do(Context::Background(), req);
    });
    streams.push_back(std::move(s));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // "ready" plus the expected lines; for t1 that is "ready" alone.
    ASSERT_TRUE(streams[i]->events.WaitFor(1 + c.first.size())) << c.path;
    auto events = streams[i]->events.Events();
    EXPECT_EQ(events[0].first, "ready");
    EXPECT_EQ(events[0].second, c.ready) << c.path;
    std::vector<std::string> first;
    // Starts at 1 to skip "ready". The clock is never advanced in this test, so no later tick adds
    // events to the first batch.
    for (std::size_t k = 1; k < events.size(); ++k) first.push_back(events[k].second["content"]);
    EXPECT_EQ(first, c.first) << c.path;
  }
  // The streams stay open until the server stops, so joining the clients first would block.
  stopServing();
  for (auto& s : streams) s->client.join();

  // What the stream's answer announces before its first event.
  net::ServerRequest head;
  head.path = "/traces/tasks/t3/stream";
  head.method = "GET";
  // The server is stopped by now, so the handler is called directly, and the status and headers
  // are checked without running the stream.
  net::ServerResponse answer = daemon->traceHandler(head);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.stream);
  EXPECT_EQ(answer.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(answer.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(answer.headers.Get("Connection"), "keep-alive");
  EXPECT_EQ(answer.headers.Get("X-Accel-Buffering"), "no");
}

// ---- Repository checkout ----

class CheckoutRouteTest : public LocalRoutesTest {
 protected:
  // The base must come first, since it creates the world, the API and the daemon used here. Both
  // remotes are listed for ws-1, so when a later test sees "other" refused, the channel decision
  // is the cause. The two task records make task-1 count as running with this work directory.
  void SetUp() override {
    LocalRoutesTest::SetUp();
    remote = NewBareRemote(world, "app");
    other = NewBareRemote(world, "other");
    ListWorkspaceRepos(api, "ws-1", {remote, other});
    workDir = world.Path("ws/ws-1/task-1/workdir");
    ASSERT_FALSE(MkdirAll(workDir, 0755));
    daemon->recordTaskProvider("task-1", "claude");
    daemon->recordTaskWorkDir("task-1", workDir);
  }

  // A JSON string is sent as its raw text, which lets a test send a malformed body; anything else
  // is serialized. An empty bearer leaves the Authorization header out altogether.
  Reply checkout(const Json& body, std::string bearer = kSecret) {
    Call c{"POST", "/repo/checkout", body.is_string() ? body.get<std::string>() : body.dump(), {}};
    if (!bearer.empty()) c.headers.push_back({"Authorization", "Bearer " + bearer});
    return send(c);
  }

  // Begins with a request that is valid for task-1 and replaces the top-level keys given in
  // overrides, so a test case states just what it changes.
  Json body(Json overrides = Json::object()) const {
    Json body = {{"url", remote}, {"workspace_id", "ws-1"}, {"workdir", workDir}, {"ref", ""},
                 {"agent_name", "Coder"}, {"task_id", "task-1"}, {"channel_id", ""},
                 {"channel_message_id", ""}, {"channel_thread_root_id", ""}};
    body.update(overrides);
    return body;
  }

  // Makes task-1 a channel task of channel c-1, triggered by message m-1 on the
  // main timeline, as the task runner records it.
  void makeChannelTask(std::optional<channelRepoDecisionAuthorization> decision) {
    // The message and channel ids match those in confirmed() and readChannelContext(). Without a
    // decision nothing is recorded for it, and one from an earlier call stays.
    daemon->recordTaskChannelContext("task-1", testing::MainTimelineContext("task-1", "ws-1", "c-1", "m-1"));
    if (decision) daemon->recordTaskChannelRepoDecision("task-1", *decision);
  }

  // Leaves the marker in the work directory that shows the channel was read, with the same ids as
  // the context recorded by makeChannelTask.
  void readChannelContext() {
    execenv::ChannelContextReadMarker m = testing::MainTimelineContext("task-1", "ws-1", "c-1", "m-1");
    m.IncludeReplies = true;
    m.Recent = 20;
    ASSERT_FALSE(execenv::WriteChannelContextReadMarker(workDir, m));
  }

  // An empty ref means that no ref was confirmed. The request must repeat the Token as
  // decision_token to pass.
  channelRepoDecisionAuthorization confirmed(std::string ref = "") const {
    channelRepoDecisionAuthorization a;
    a.Decision.SchemaVersion = 1;
    a.Decision.Status = "confirmed";
    a.Decision.WorkspaceID = "ws-1";
    a.Decision.ChannelID = "c-1";
    a.Decision.TriggerMessageID = "m-1";
    a.Decision.RepoURL = remote;
    a.Decision.Ref = std::move(ref);
    a.Token = "tok-1";
    return a;
  }

  std::string remote, other, workDir;
};

TEST_F(CheckoutRouteTest, CreatesTheWorktreeInTheTasksWorkDirAndRefreshesIt) {
  Reply r = checkout(body());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  Json answer = Json::parse(r.body);
  EXPECT_EQ(answer["path"], JoinPath(workDir, "app"));
  // The agent name "Coder" is lowercased and "task-1" loses its hyphen, giving agent/coder/task1.
  EXPECT_EQ(answer["branch_name"], "agent/coder/task1");
  EXPECT_EQ(world.MustGit({"rev-parse", "--abbrev-ref", "HEAD"}, JoinPath(workDir, "app")), "agent/coder/task1");
  EXPECT_TRUE(PathExists(JoinPath(workDir, "app", "README.md")));

  // Again for the same task: the existing worktree is refreshed and named again.
  Reply again = checkout(body());
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Json::parse(again.body)["path"], JoinPath(workDir, "app"));
}

TEST_F(CheckoutRouteTest, RefusesBeforeTouchingAnything) {
  const std::string foreign = world.Path("elsewhere");
  ASSERT_FALSE(MkdirAll(foreign, 0755));
  struct Case {
    std::string name;
    Json body;
    std::string bearer;
    int status;
    std::string message;
  };
  // Each row breaks one thing in a valid request. The bad body is a JSON string, so it goes out
  // raw with a number as url. The parent of the work directory is refused too: the path has to be
  // the recorded one, not merely contain it. Channel fields in the request are enough to require
  // the channel check, though no channel context is recorded for task-1.
  for (const Case& c : std::vector<Case>{
           {"no secret", body(), "", 401, "unauthorized: missing or wrong daemon control secret"},
           {"wrong secret", body(), "guess", 401, "unauthorized: missing or wrong daemon control secret"},
           {"bad body", Json("{\"url\": 5}"), kSecret, 400, "invalid request body: json: cannot unmarshal"},
           {"blank url", body({{"url", "  "}}), kSecret, 400, "url is required"},
           {"no workspace", body({{"workspace_id", ""}}), kSecret, 400, "workspace_id is required"},
           {"no workdir", body({{"workdir", ""}}), kSecret, 400, "workdir is required"},
           {"foreign workdir", body({{"workdir", foreign}}), kSecret, 403,
            "workdir \"" + foreign + "\" is not the work directory of task \"task-1\"; checkout refused"},
           {"parent of the workdir", body({{"workdir", PathDir(workDir)}}), kSecret, 403,
            "is not the work directory of task"},
           {"task not running", body({{"task_id", "task-9"}}), kSecret, 403,
            "task \"task-9\" is not running on this daemon; checkout refused"},
           {"channel fields without a marker", body({{"channel_id", "c-9"}, {"channel_message_id", "m-9"}}),
            kSecret, 428, "无法确认 Channel 任务的上下文"},
           {"repository not allowed", body({{"url", world.Path("unknown.git")}}), kSecret, 400,
            "repo is not configured for this workspace"},
       }) {
    Reply r = checkout(c.body, c.bearer);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Searches for a part of the answer, because some expected messages are only the beginning or
    // the middle of the full text.
    EXPECT_NE(r.body.find(c.message), std::string::npos) << c.name << ": " << r.body;
    EXPECT_EQ(r.body.back(), '\n') << c.name;
  }
  // None of the refusals may leave a worktree, neither in the task's directory nor in the foreign
  // one.
  EXPECT_FALSE(PathExists(JoinPath(workDir, "app")));
  EXPECT_FALSE(PathExists(JoinPath(foreign, "app")));
  bool logged = false;
  for (const auto& l : log.Lines()) logged = logged || l.find("repo checkout readiness failed") != std::string::npos;
  EXPECT_TRUE(logged);
  // The body is the bare letter x, which is not JSON.
  EXPECT_EQ(checkout(Json("x"), kSecret).status, 400);
  // Sent without the secret and still answered 405, so the method is checked before the
  // authorization.
  EXPECT_EQ(send({"GET", "/repo/checkout"}).status, 405);
}

TEST_F(CheckoutRouteTest, ChannelTaskPassesOnlyWithContextReadAndAMatchingDecision) {
  channelRepoDecisionAuthorization pending = confirmed();
  pending.Decision.Status = "needs_confirmation";
  // The refusal must list these as "remote@main、other": blanks around a URL are trimmed, a
  // candidate without a URL is skipped, and one without a ref is shown without "@".
  pending.Decision.Candidates = {{"", "", " " + remote + " ", "main", "", {}}, {"", "", "", "x", "", {}},
                                 {"", "", other, "", "", {}}};
  channelRepoDecisionAuthorization confirmedMain = confirmed("main");

  struct Case {
    std::string name;
    std::optional<channelRepoDecisionAuthorization> decision;
    bool readContext;
    Json overrides;
    int status;
    std::string message;
  };
  // The .git-less row gets through the channel gate, which ignores a .git ending and blanks around
  // the token, and then fails with 400 because the workspace's repository list holds the full URL.
  // The last row leaves the ref empty and is given the confirmed "main". Other rows show that a
  // ref in the request must equal a confirmed one, and that having none confirmed refuses "dev" as
  // well.
  for (const Case& c : std::vector<Case>{
           {"context not read", confirmed(), false, {{"decision_token", "tok-1"}}, 428,
            "无法确认 Channel 任务的上下文。请先读取频道上下文并确认 Project / Repo / Ref；为避免误修改，当前未执行 checkout。\n"},
           {"decision not confirmed", pending, true, {{"decision_token", "tok-1"}}, 428,
            "请先确认本次任务对应的项目、仓库和分支。 候选：" + remote + "@main、" + other +
                " 当前决策状态为 \"needs_confirmation\"；为避免误修改，未执行 checkout\n"},
           {"no token", confirmed(), true, Json::object(), 428,
            "缺少或无效的 Channel 仓库决策凭证；请从当前任务重新开始后再 checkout\n"},
           {"wrong token", confirmed(), true, {{"decision_token", "tok-2"}}, 428,
            "缺少或无效的 Channel 仓库决策凭证；请从当前任务重新开始后再 checkout\n"},
           {"another repository", confirmed(), true, {{"decision_token", "tok-1"}, {"url", other}}, 428,
            "本次 checkout 的仓库不是频道上下文确认的仓库 \"" + remote + "\"；为避免误修改，未执行 checkout\n"},
           {"another channel", confirmed(), true, {{"decision_token", "tok-1"}, {"channel_id", "c-2"}}, 428,
            "Channel 决策与当前 Channel 不一致；为避免误修改，未执行 checkout\n"},
           {"explicit ref without one confirmed", confirmed(), true, {{"decision_token", "tok-1"}, {"ref", "dev"}},
            428, "频道上下文没有确认显式 Ref \"dev\"；为避免误修改，未执行 checkout\n"},
           {"another ref than confirmed", confirmedMain, true, {{"decision_token", "tok-1"}, {"ref", "dev"}}, 428,
            "本次 checkout 的 Ref \"dev\" 不是频道上下文确认的 Ref \"main\"；为避免误修改，未执行 checkout\n"},
           {"confirmed, the .git-less URL", confirmedMain, true,
            {{"decision_token", " tok-1 "}, {"url", remote.substr(0, remote.size() - 4)}}, 400,
            "repo is not configured for this workspace\n"},
           {"confirmed", confirmedMain, true, {{"decision_token", "tok-1"}, {"channel_id", "c-1"}}, 200, ""},
       }) {
    // All rows share task-1 and its directory. Removing .tavix keeps a marker from an earlier row
    // from counting, so readContext alone decides whether the channel was read.
    std::filesystem::remove_all(JoinPath(workDir, ".tavix"));
    makeChannelTask(c.decision);
    if (c.readContext) readChannelContext();
    Reply r = checkout(body(c.overrides));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Only the successful row has an empty message, as its body is the JSON answer.
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, c.message) << c.name;
    }
  }
  // The confirmed ref filled the empty request ref.
  EXPECT_EQ(world.MustGit({"rev-parse", "HEAD"}, JoinPath(workDir, "app")),
            world.MustGit({"rev-parse", "main"}, remote));
}

// ---- Pieces of the gate ----

TEST(ChannelRepoDecision, FromSnapshot) {
  // Empty text, null, a missing or null repo_decision and text that is not JSON all mean that
  // there is no decision.
  EXPECT_FALSE(channelRepoDecisionFromSnapshot(""));
  EXPECT_FALSE(channelRepoDecisionFromSnapshot(" null "));
  EXPECT_FALSE(channelRepoDecisionFromSnapshot("{\"other\":1}"));
  EXPECT_FALSE(channelRepoDecisionFromSnapshot("{\"repo_decision\":null}"));
  EXPECT_FALSE(channelRepoDecisionFromSnapshot("not json"));

  // The unknown key "confidence" is ignored and does not spoil the decision.
  auto ok = channelRepoDecisionFromSnapshot(
      R"({"repo_decision":{"schema_version":1,"status":"confirmed","workspace_id":"w","repo_url":"u","ref":"main",
          "candidates":[{"repo_url":"a","ref":"r"}],"confidence":0.9}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, "confirmed");
  EXPECT_EQ(ok->Ref, "main");
  EXPECT_EQ(ok->Candidates.size(), 1u);

  // A decision that is present but unusable, here for schema version 2 or a missing status, is not
  // treated as absent. It comes back as "invalid" with a question for the user, and the repository
  // URL is kept.
  for (const char* snapshot : {R"({"repo_decision":{"schema_version":2,"status":"confirmed","repo_url":"u"}})",
                               R"({"repo_decision":{"schema_version":1,"repo_url":"u"}})"}) {
    auto d = channelRepoDecisionFromSnapshot(snapshot);
    ASSERT_TRUE(d) << snapshot;
    EXPECT_EQ(d->Status, "invalid");
    EXPECT_EQ(d->Question, "服务端仓库决策不可用，请重新获取频道上下文后再继续。");
    EXPECT_EQ(d->RepoURL, "u");
  }
}

TEST(ChannelRepoDecision, SameRepoURL) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Surrounding blanks and one .git ending are ignored; letter case and a trailing slash count.
  // "r.git.git" loses one ending and becomes "r.git", which still differs from "r".
  for (const Case& c : std::vector<Case>{{"https://h/o/r.git", "https://h/o/r", true},
                                         {" https://h/o/r ", "https://h/o/r.git", true},
                                         {"https://h/o/R", "https://h/o/r", false},
                                         {"https://h/o/r/", "https://h/o/r", false},
                                         {"https://h/o/r.git.git", "https://h/o/r", false}}) {
    EXPECT_EQ(sameCheckoutRepoURL(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace tavix::daemon
