// The local routes built alone, on a real control server over loopback: trace lines
// in real files, the stream's half-second ticks on a manual clock, and the checkout
// route against a fake of the workspaces and repository cache it calls.
#include <gtest/gtest.h>

#include <map>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/capability.h"
#include "base/fs.h"
#include "daemon/control/control_routes.h"
#include "daemon/control/routes_fixture.h"
#include "daemon/execenv/markers.h"
#include "daemon/trace/store.h"
#include "net/http_client.h"
#include "support/captured_log.h"
#include "support/sse_events.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::kSecret;
using testing::Reply;

constexpr const char* kRunOld = "20260101T000000.000000001Z";
constexpr const char* kRunNew = "20260101T000000.000000002Z";

// The workspaces and repository cache as the checkout route sees them: it records
// every call and answers as the test sets it up.
class FakeCheckoutWorkspaces final : public CheckoutWorkspaces {
 public:
  std::string taskRepoDefaultRef(const std::string& workspaceID, const std::string& taskID,
                                 const std::string& url) const override {
    std::lock_guard lk(mu);
    calls.push_back("default-ref " + workspaceID + " " + taskID + " " + url);
    return defaultRef;
  }
  bool workspaceCoAuthoredByEnabled(const std::string& workspaceID) const override {
    std::lock_guard lk(mu);
    calls.push_back("co-authored " + workspaceID);
    return coAuthored;
  }
  Error ensureRepoReady(const Context&, const std::string& workspaceID, const std::string& url) override {
    std::lock_guard lk(mu);
    calls.push_back("ready " + workspaceID + " " + url);
    return readyErr;
  }
  bool hasRepoCache() const override { return cache; }
  std::string unmaskRepoURL(const std::string& workspaceID, const std::string& url) const override {
    auto it = unmasked.find(workspaceID + " " + url);
    return it == unmasked.end() ? url : it->second;
  }
  Result<repocache::WorktreeResult> createWorktree(const repocache::WorktreeParams& params) override {
    std::lock_guard lk(mu);
    calls.push_back("worktree");
    made.push_back(params);
    if (worktreeErr) return Fail(worktreeErr);
    return repocache::WorktreeResult{params.WorkDir + "/app", "agent/coder/" + params.TaskID};
  }

  mutable std::mutex mu;  // guards calls and made; the rest is set before any request
  mutable std::vector<std::string> calls;
  std::vector<repocache::WorktreeParams> made;
  std::map<std::string, std::string> unmasked;  // "workspace url" to the URL behind it
  std::string defaultRef;
  bool coAuthored = false;
  bool cache = true;
  Error readyErr;
  Error worktreeErr;
};

class LocalRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto served = trace::NewJSONLStore(home.Join("ws/.traces"));
    ASSERT_TRUE(served);
    LocalRoutesDeps deps;
    // The web app's development server is an allowed origin here.
    home.env.Set("TAVIX_DAEMON_DEV_ORIGINS", "1");
    deps.env = home.env;
    deps.clock = clock;
    deps.logger = log.logger;
    deps.traceStore = *served;
    deps.workspaces = workspaces;
    routes = std::make_unique<LocalRoutes>(std::move(deps));
    http.Start(*routes, home.env, log.logger);

    auto store = trace::NewJSONLStore(home.Join("ws/.traces"));
    ASSERT_TRUE(store);
    writer = *store;
  }

  net::HttpRequest request(const Call& c) const { return http.request(c); }
  Reply send(const Call& c) const { return http.send(c); }
  void stopServing() { http.stopServing(); }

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
    std::vector<std::string> out;
    for (const auto& l : answer["lines"]) out.push_back(l["content"]);
    return out;
  }

  testsupport::TempHome home;
  testsupport::CapturedLog log;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  std::shared_ptr<FakeCheckoutWorkspaces> workspaces = std::make_shared<FakeCheckoutWorkspaces>();
  std::unique_ptr<LocalRoutes> routes;
  testing::RoutesServer http;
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
  for (const Case& c : std::vector<Case>{
           {"", kRunNew, all},
           {"?run_id=" + std::string(kRunOld), kRunOld, {"old-1"}},
           {"?run_id=%20" + std::string(kRunOld) + "%20", kRunOld, {"old-1"}},
           {"?tail=0", kRunNew, all},
           {"?after_seq=0&tail=2", kRunNew, {"new-3", "new-4"}},
           {"?after_seq=3&tail=1", kRunNew, {"new-4"}},
           {"?tail=99999999999", kRunNew, all},
           {"?tail=99999999999999999999999", kRunNew, all},
           {"?run_id=20990101T000000.000000000Z", "20990101T000000.000000000Z", {}},
       }) {
    Reply r = send({"GET", "/traces/tasks/t1" + c.query});
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    Json answer = Json::parse(r.body);
    EXPECT_EQ(answer["task_id"], "t1");
    EXPECT_EQ(answer["run_id"], c.runID) << c.query;
    EXPECT_EQ(answer["runs"], Json::array({kRunNew, kRunOld})) << c.query;
    EXPECT_EQ(contents(answer), c.lines) << c.query;
    EXPECT_FALSE(answer.contains("stream_display"));
  }

  // A task id followed by one slash reads the same task; a task without traces reads
  // as no lines and no runs.
  EXPECT_EQ(Json::parse(send({"GET", "/traces/tasks/t1/"}).body)["run_id"], kRunNew);
  Reply none = send({"GET", "/traces/tasks/nobody"});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"task_id\":\"nobody\",\"run_id\":\"\",\"lines\":[]}\n");
}

TEST_F(LocalRoutesTest, TraceRefusesUnsafeIdsAndBadNumbers) {
  appendLine("t1", kRunNew, "x");
  struct Case {
    Call call;
    int status;
    std::string body;
  };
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
using EventLog = testsupport::SSEEvents;

struct Stream {
  EventLog events;
  std::thread client;
  Result<net::HttpResponse> result = Fail(NewError("not done"));
};

TEST_F(LocalRoutesTest, StreamSendsReadyThenNewLinesOnceAndEndsWithTheDaemon) {
  routes->recordTaskProvider("t2", "claude");
  Stream s;
  net::HttpRequest req = request({"GET", "/traces/tasks/t2/stream"});
  req.body_sink = [&s](std::string_view chunk) { return s.events.Feed(chunk); };
  s.client = std::thread([&] { s.result = net::HttpClient().Do(Context::Background(), req); });

  // Before the task's first run exists: "ready" without a run.
  ASSERT_TRUE(s.events.WaitFor(1));
  auto ready = s.events.Events()[0];
  EXPECT_EQ(ready.first, "ready");
  EXPECT_EQ(ready.second, Json::parse(R"({"task_id":"t2","run_id":"","lines":[],"stream_display":true})"));

  appendLine("t2", kRunOld, "one");
  appendLine("t2", kRunOld, "two");
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(500ms);
  ASSERT_TRUE(s.events.WaitFor(3));

  // A newer run does not take the stream over; later lines of its run come once.
  appendLine("t2", kRunNew, "elsewhere");
  appendLine("t2", kRunOld, "three");
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(500ms);
  ASSERT_TRUE(s.events.WaitFor(4));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(500ms);
  ASSERT_TRUE(clock->WaitForSleepers(1));

  // The daemon's stop closes the stream (at once, so the client may see the
  // transfer cut off): the client's request comes back.
  stopServing();
  s.client.join();
  std::vector<std::string> traced;
  std::vector<std::int64_t> seqs;
  for (const auto& [name, payload] : s.events.Events()) {
    if (name != "trace") continue;
    traced.push_back(payload["content"]);
    seqs.push_back(payload["seq"]);
    EXPECT_EQ(payload["run_id"], kRunOld);
  }
  EXPECT_EQ(traced, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{1, 2, 3}));
  for (Duration d : clock->Sleeps()) EXPECT_EQ(d, 500ms);
}

// Trace streams are held to a share per peer (the local user at the other end) and a
// total, so they cannot take the connections other routes need; a slot comes back
// with its stream, and a stream ends at its lifetime.
TEST_F(LocalRoutesTest, StreamsAreCappedPerPeerAndInAllAndEndAtTheirLifetime) {
  auto open = [&](const std::string& peer) {
    net::ServerRequest req;
    req.method = "GET";
    req.path = "/traces/tasks/t9/stream";
    req.peer_class = peer;
    return routes->traceHandler(req);
  };
  std::vector<net::ServerResponse> held;
  for (std::size_t i = 0; i < kTraceStreamsPerPeer; ++i) held.push_back(open("1000"));
  for (const auto& r : held) EXPECT_TRUE(r.stream);
  net::ServerResponse refused = open("1000");
  EXPECT_EQ(refused.status, 429);
  EXPECT_FALSE(refused.stream);
  while (held.size() < kTraceStreamsInAll) held.push_back(open("peer-" + std::to_string(held.size())));
  for (const auto& r : held) EXPECT_TRUE(r.stream) << r.status;
  EXPECT_EQ(open("someone-new").status, 429) << "the total is reached";
  held.erase(held.begin());  // a stream of "1000" ends
  net::ServerResponse again = open("1000");
  ASSERT_TRUE(again.stream);

  struct Sink final : net::ResponseStream {
    bool Write(std::string_view) override { return true; }
    bool Flush() override { return true; }
  } sink;
  std::jthread streaming([&] { again.stream(sink); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(kTraceStreamLifetime);
  streaming.join();  // ended by its lifetime, with the daemon still serving
}

TEST_F(LocalRoutesTest, StreamStartsFromTailOrAfterSeqAndReportsStreamDisplay) {
  for (const char* task : {"t3", "t5"}) {
    for (int i = 1; i <= 5; ++i) appendLine(task, kRunOld, "l" + std::to_string(i));
    routes->recordTaskProvider(task, "ziverer");
  }
  routes->recordTaskProvider("t4", "no-such-agent");
  for (int i = 1; i <= 2; ++i) appendLine("t4", kRunOld, "m" + std::to_string(i));

  struct Case {
    std::string path;
    Json ready;
    std::vector<std::string> first;
  };
  const bool openclawStreams = agent::CapabilityFor("openclaw").first.StreamDisplay;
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
    ASSERT_TRUE(streams[i]->events.WaitFor(1 + c.first.size())) << c.path;
    auto events = streams[i]->events.Events();
    EXPECT_EQ(events[0].first, "ready");
    EXPECT_EQ(events[0].second, c.ready) << c.path;
    std::vector<std::string> first;
    for (std::size_t k = 1; k < events.size(); ++k) first.push_back(events[k].second["content"]);
    EXPECT_EQ(first, c.first) << c.path;
  }
  stopServing();
  for (auto& s : streams) s->client.join();

  // What the stream's answer announces before its first event.
  net::ServerRequest head;
  head.path = "/traces/tasks/t3/stream";
  head.method = "GET";
  net::ServerResponse answer = routes->traceHandler(head);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.stream);
  EXPECT_EQ(answer.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(answer.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(answer.headers.Get("Connection"), "keep-alive");
  EXPECT_EQ(answer.headers.Get("X-Accel-Buffering"), "no");
}

// ---- Repository checkout against its neighbours ----

class CheckoutNeighboursTest : public LocalRoutesTest {
 protected:
  void SetUp() override {
    LocalRoutesTest::SetUp();
    workDir = home.Join("ws/ws-1/task-1/workdir");
    ASSERT_FALSE(MkdirAll(workDir, 0755));
    routes->recordTaskProvider("task-1", "claude");
    routes->recordTaskWorkDir("task-1", "ws-1", workDir);
  }

  Reply checkout(const Json& overrides = Json::object()) {
    Json body = {{"url", "https://git.example/app.git"}, {"workspace_id", "ws-1"}, {"workdir", workDir},
                 {"agent_name", "Coder"}, {"task_id", "task-1"}};
    body.update(overrides);
    return send({"POST", "/repo/checkout", body.dump(), {{"Authorization", std::string("Bearer ") + kSecret}}});
  }

  std::vector<std::string> calls() const {
    std::lock_guard lk(workspaces->mu);
    return workspaces->calls;
  }

  std::string workDir;
};

TEST_F(CheckoutNeighboursTest, AGrantedCheckoutAsksForReadinessThenTheWorktreeWithTheTasksSettings) {
  workspaces->defaultRef = "release";
  workspaces->coAuthored = true;
  Reply r = checkout();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body),
            Json::parse(R"({"path":")" + workDir + R"(/app","branch_name":"agent/coder/task-1"})"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"default-ref ws-1 task-1 https://git.example/app.git",
                                               "ready ws-1 https://git.example/app.git", "co-authored ws-1",
                                               "worktree"}));
  ASSERT_EQ(workspaces->made.size(), 1u);
  const repocache::WorktreeParams& p = workspaces->made[0];
  EXPECT_EQ(p.WorkspaceID, "ws-1");
  EXPECT_EQ(p.RepoURL, "https://git.example/app.git");
  EXPECT_EQ(p.WorkDir, workDir);
  EXPECT_EQ(p.Ref, "release");
  EXPECT_EQ(p.AgentName, "Coder");
  EXPECT_EQ(p.TaskID, "task-1");
  EXPECT_TRUE(p.CoAuthoredByEnabled);

  // A ref in the request wins over the task's own; the default is not asked for.
  workspaces->calls.clear();
  ASSERT_EQ(checkout({{"ref", "main"}}).status, 200);
  EXPECT_EQ(workspaces->made.back().Ref, "main");
  EXPECT_EQ(calls().front(), "ready ws-1 https://git.example/app.git");
}

// The brief shows the URL with its password masked: every neighbour gets the real one.
TEST_F(CheckoutNeighboursTest, TheURLAsTheBriefShowsItIsCheckedOutAsTheRealOne) {
  workspaces->unmasked["ws-1 https://xxxxx@git.example/app.git"] = "https://bot:s3cret@git.example/app.git";
  Reply r = checkout({{"url", "https://xxxxx@git.example/app.git"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(calls(), (std::vector<std::string>{"default-ref ws-1 task-1 https://bot:s3cret@git.example/app.git",
                                               "ready ws-1 https://bot:s3cret@git.example/app.git",
                                               "co-authored ws-1", "worktree"}));
  EXPECT_EQ(workspaces->made.back().RepoURL, "https://bot:s3cret@git.example/app.git");
}

TEST_F(CheckoutNeighboursTest, TheNeighboursAnswersBecomeTheReply) {
  struct Case {
    std::string name;
    bool cache;
    Error readyErr;
    Error worktreeErr;
    int status;
    std::string body;
    std::vector<std::string> calls;
  };
  const std::string url = "https://git.example/app.git";
  for (const Case& c : std::vector<Case>{
           {"no cache", false, {}, {}, 500, "repo cache not initialized\n", {}},
           {"not configured", true, Wrap(ErrRepoNotConfigured, "app"), {}, 400,
            "app: repo is not configured for this workspace\n", {"default-ref ws-1 task-1 " + url, "ready ws-1 " + url}},
           {"not ready", true, NewError("clone failed"), {}, 500, "clone failed\n",
            {"default-ref ws-1 task-1 " + url, "ready ws-1 " + url}},
           {"worktree failed", true, {}, NewError("worktree add failed"), 500, "worktree add failed\n",
            {"default-ref ws-1 task-1 " + url, "ready ws-1 " + url, "co-authored ws-1", "worktree"}},
       }) {
    workspaces->cache = c.cache;
    workspaces->readyErr = c.readyErr;
    workspaces->worktreeErr = c.worktreeErr;
    workspaces->calls.clear();
    Reply r = checkout();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(calls(), c.calls) << c.name;
  }
}

TEST_F(CheckoutNeighboursTest, AForgottenTaskIsRefusedWithoutAskingTheNeighbours) {
  routes->forgetRunningTask("task-1");
  Reply r = checkout();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "task \"task-1\" is not running on this daemon; checkout refused\n");
  EXPECT_TRUE(calls().empty());
}

TEST_F(CheckoutNeighboursTest, AnotherWorkspaceThanTheTasksIsRefusedWithoutAskingTheNeighbours) {
  for (const std::string ws : {"ws-2", "ws-10", " ws-2 "}) {
    Reply r = checkout({{"workspace_id", ws}});
    EXPECT_EQ(r.status, 403) << ws;
    EXPECT_EQ(r.body, "workspace \"" + ws + "\" is not the workspace of task \"task-1\"; checkout refused\n");
  }
  EXPECT_TRUE(calls().empty());
  // Blanks around the task's own workspace are the task's workspace.
  EXPECT_EQ(checkout({{"workspace_id", " ws-1 "}}).status, 200);
  EXPECT_EQ(workspaces->made.back().WorkspaceID, "ws-1");
}

TEST(ChannelRepoDecision, FromSnapshot) {
  EXPECT_FALSE(channelRepoDecisionFromSnapshot(""));
  EXPECT_FALSE(channelRepoDecisionFromSnapshot(" null "));
  EXPECT_FALSE(channelRepoDecisionFromSnapshot("{\"other\":1}"));
  EXPECT_FALSE(channelRepoDecisionFromSnapshot("{\"repo_decision\":null}"));
  EXPECT_FALSE(channelRepoDecisionFromSnapshot("not json"));

  auto ok = channelRepoDecisionFromSnapshot(
      R"({"repo_decision":{"schema_version":1,"status":"confirmed","workspace_id":"w","repo_url":"u","ref":"main",
          "candidates":[{"repo_url":"a","ref":"r"}],"confidence":0.9}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, "confirmed");
  EXPECT_EQ(ok->Ref, "main");
  EXPECT_EQ(ok->Candidates.size(), 1u);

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
