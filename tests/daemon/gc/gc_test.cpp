// One garbage-collection pass over a fixture workspaces root against a fake server
// that answers the GC checks: every kind's decision rows, the local-directory rule,
// artifact patterns, links, empty workspace directories, the daemon's own
// dot-directories and the pins of running tasks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "daemon/execenv/markers.h"
#include "daemon/gc/gc.h"
#include "daemon/runner/env_root_pins.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::daemon::gc {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using testsupport::Reply;

enum class Want { Removed, Kept, ArtifactsOnly };

const char* wantName(Want w) {
  switch (w) {
    case Want::Removed: return "removed";
    case Want::Kept: return "kept";
    case Want::ArtifactsOnly: return "artifacts only";
  }
  return "?";
}

struct Row {
  std::string ws;
  std::string dir;
  std::optional<Json> meta;      // none: no .gc_meta.json
  Duration age;                  // the directory's own modification time, before now
  std::optional<Json> issue;     // this issue's entry of the batch answer
  std::string route;             // a GET route scripted for this row ("" none)
  std::optional<Reply> reply;
  Want want;
  bool daemonMade = true;  // carries the daemon's task-root marker
};

class GCPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.Join("workspaces");
    outside = home.Join("outside");
    ASSERT_FALSE(MkdirAll(root, 0755));
    ASSERT_FALSE(MkdirAll(outside + "/keep", 0755));
    ASSERT_FALSE(WriteFileAtomic(outside + "/keep/file", "precious", 0644));
    client = NewClient(server.URL());
    client->SetToken("tok");
  }

  std::string at(Duration before) const { return FormatRFC3339(clock->Now() - before); }

  void setAge(const std::string& path, Duration age) {
    SysTime t = clock->Now() - age;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  void file(const std::string& path, std::string_view text = "x") {
    ASSERT_FALSE(MkdirAll(PathDir(path), 0755));
    ASSERT_FALSE(WriteFileAtomic(path, text, 0644));
  }

  // Every task directory gets a node_modules with 100 bytes, so a row also shows
  // whether its artifacts went.
  void build(const std::vector<Row>& rows) {
    std::map<std::string, Json> batches;
    for (const Row& r : rows) {
      std::string dir = JoinPath(root, r.ws, r.dir);
      file(dir + "/workdir/main.c", "int main;");
      file(dir + "/workdir/node_modules/pkg/index.js", std::string(100, 'n'));
      if (r.daemonMade) {
        ASSERT_FALSE(execenv::WriteTaskRootMarker(dir, r.ws, r.dir));
      }
      if (r.meta) file(dir + "/.gc_meta.json", r.meta->dump());
      if (r.issue) batches[r.ws].push_back(*r.issue);
      if (r.reply) server.On("GET", r.route, *r.reply);
    }
    for (auto& [ws, issues] : batches) {
      server.On("POST", "/api/daemon/workspaces/" + ws + "/issues/gc-check",
                Reply::JSON(200, Json{{"issues", issues}}));
    }
    for (const Row& r : rows) setAge(JoinPath(root, r.ws, r.dir), r.age);
  }

  GarbageCollector collector(GCSettings settings = {}) {
    settings.WorkspacesRoot = root;
    GarbageCollectorDeps deps;
    deps.settings = settings;
    deps.clock = clock;
    deps.logger = log.logger;
    deps.client = client;
    deps.pins = &pins;
    return GarbageCollector(std::move(deps));
  }

  testsupport::TempHome home;
  FakeServer server;
  std::shared_ptr<Client> client;
  std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
  testsupport::CapturedLog log;
  EnvRootPins pins;
  std::string root, outside;
};

TEST_F(GCPassTest, DecisionTableAndSafety) {
  const std::string ws = "11111111-aaaa-bbbb-cccc-000000000001";
  const std::string ws2 = "22222222-aaaa-bbbb-cccc-000000000002";
  const Duration fresh = 1h, old = 100h;
  auto issue = [](const std::string& id, bool found, const std::string& status, const std::string& updated) {
    Json j{{"id", id}, {"found", found}};
    if (!status.empty()) j["status"] = status;
    if (!updated.empty()) j["updated_at"] = updated;
    return j;
  };
  auto chat = [](const std::string& id) { return "/api/daemon/chat-sessions/" + id + "/gc-check"; };
  auto run = [](const std::string& id) { return "/api/daemon/autopilot-runs/" + id + "/gc-check"; };
  auto task = [](const std::string& id) { return "/api/daemon/tasks/" + id + "/gc-check"; };
  std::string done25 = at(25h), done23 = at(23h), done13 = at(13h), done1 = at(1h);
  // The API's own not-found, and the answer of a server that has no such route.
  const Reply gone = Reply::JSON(404, {{"error", "not found"}});
  const Reply noRoute = Reply::Text(404, "404 page not found\n");
  const std::string userWS = "Documents";

  std::vector<Row> rows = {
      // issue, through the batch check
      {ws, "issue-done-old", Json({{"kind", "issue"}, {"issue_id", "i1"}, {"completed_at", done25}}), fresh,
       issue("i1", true, "done", done25), "", {}, Want::Removed},
      {ws, "issue-done-recent", Json({{"issue_id", "i2"}, {"completed_at", done13}}), fresh,
       issue("i2", true, "done", done23), "", {}, Want::ArtifactsOnly},
      {ws, "issue-open-recent", Json({{"kind", "issue"}, {"issue_id", "i3"}, {"completed_at", done1}}), fresh,
       issue("i3", true, "in_progress", done1), "", {}, Want::Kept},
      {ws, "issue-gone-old", Json({{"kind", "issue"}, {"issue_id", "i4"}}), old, issue("i4", false, "", ""), "", {},
       Want::Removed},
      {ws, "issue-gone-fresh", Json({{"kind", "issue"}, {"issue_id", "i5"}}), fresh, issue("i5", false, "", ""), "",
       {}, Want::Kept},
      {ws, "issue-unanswered", Json({{"kind", "issue"}, {"issue_id", "i6"}}), old, std::nullopt, "", {}, Want::Kept},
      {ws, "issue-empty-id-old", Json({{"kind", "issue"}, {"issue_id", "  "}}), old, std::nullopt, "", {},
       Want::Removed},
      // the local-directory rule: never removed whole
      {ws, "local-done", Json({{"issue_id", "i7"}, {"completed_at", done25}, {"local_directory", true}}), old,
       issue("i7", true, "done", done25), "", {}, Want::ArtifactsOnly},
      {ws, "local-gone", Json({{"issue_id", "i8"}, {"local_directory", true}}), old, issue("i8", false, "", ""), "",
       {}, Want::Kept},
      // chat
      {ws, "chat-404", Json({{"kind", "chat"}, {"chat_session_id", "c1"}}), fresh, std::nullopt, chat("c1"),
       gone, Want::Removed},
      // a server without the chat check's route: unknown, so the work in progress stays
      {ws, "chat-no-route", Json({{"kind", "chat"}, {"chat_session_id", "c6"}}), fresh, std::nullopt, chat("c6"),
       noRoute, Want::Kept},
      {ws, "chat-archived-old", Json({{"kind", "chat"}, {"chat_session_id", "c2"}}), fresh, std::nullopt, chat("c2"),
       Reply::JSON(200, {{"status", "archived"}, {"updated_at", done25}}), Want::Removed},
      {ws, "chat-archived-recent", Json({{"kind", "chat"}, {"chat_session_id", "c3"}}), old, std::nullopt, chat("c3"),
       Reply::JSON(200, {{"status", "archived"}, {"updated_at", done23}}), Want::Kept},
      {ws, "chat-active", Json({{"kind", "chat"}, {"chat_session_id", "c4"}}), old, std::nullopt, chat("c4"),
       Reply::JSON(200, {{"status", "active"}, {"updated_at", done25}}), Want::Kept},
      {ws, "chat-500", Json({{"kind", "chat"}, {"chat_session_id", "c5"}}), old, std::nullopt, chat("c5"),
       Reply::Status(500, "boom"), Want::Kept},
      // autopilot run
      {ws, "run-completed", Json({{"kind", "autopilot_run"}, {"autopilot_run_id", "r1"}}), fresh, std::nullopt,
       run("r1"), Reply::JSON(200, {{"status", "issue_created"}}), Want::Removed},
      {ws, "run-404-fresh", Json({{"kind", "autopilot_run"}, {"autopilot_run_id", "r2"}}), fresh, std::nullopt,
       run("r2"), gone, Want::Kept},
      {ws, "run-404-old", Json({{"kind", "autopilot_run"}, {"autopilot_run_id", "r3"}}), old, std::nullopt,
       run("r3"), gone, Want::Removed},
      {ws, "run-no-route-old", Json({{"kind", "autopilot_run"}, {"autopilot_run_id", "r5"}}), old, std::nullopt,
       run("r5"), noRoute, Want::Kept},
      {ws, "run-running", Json({{"kind", "autopilot_run"}, {"autopilot_run_id", "r4"}}), old, std::nullopt,
       run("r4"), Reply::JSON(200, {{"status", "running"}}), Want::Kept},
      // quick create
      {ws, "quick-failed", Json({{"kind", "quick_create"}, {"task_id", "q1"}}), fresh, std::nullopt, task("q1"),
       Reply::JSON(200, {{"status", "failed"}}), Want::Removed},
      {ws, "quick-404-old", Json({{"kind", "quick_create"}, {"task_id", "q2"}}), old, std::nullopt, task("q2"),
       gone, Want::Removed},
      {ws, "quick-no-route-old", Json({{"kind", "quick_create"}, {"task_id", "q4"}}), old, std::nullopt, task("q4"),
       noRoute, Want::Kept},
      {ws, "quick-queued", Json({{"kind", "quick_create"}, {"task_id", "q3"}}), old, std::nullopt, task("q3"),
       Reply::JSON(200, {{"status", "queued"}}), Want::Kept},
      // channel: task check, then lane check
      {ws, "channel-quiet",
       Json({{"kind", "channel"}, {"task_id", "k1"}, {"workspace_id", ws}, {"channel_id", "ch1"}, {"agent_id", "a1"}}),
       fresh, std::nullopt, task("k1"), Reply::JSON(200, {{"status", "completed"}, {"completed_at", done25}}),
       Want::Removed},
      {ws, "channel-live",
       Json({{"kind", "channel"}, {"task_id", "k2"}, {"workspace_id", ws}, {"channel_id", "ch2"}, {"agent_id", "a1"},
             {"completed_at", done25}}),
       fresh, std::nullopt, task("k2"), Reply::JSON(200, {{"status", "completed"}}), Want::Kept},
      {ws, "channel-no-anchor",
       Json({{"kind", "channel"}, {"task_id", "k3"}, {"workspace_id", ws}, {"channel_id", "ch1"}, {"agent_id", "a1"}}),
       old, std::nullopt, task("k3"), Reply::JSON(200, {{"status", "completed"}}), Want::Kept},
      {ws, "channel-no-agent", Json({{"kind", "channel"}, {"task_id", "k4"}, {"workspace_id", ws}, {"channel_id", "ch1"}}),
       old, std::nullopt, task("k4"), Reply::JSON(200, {{"status", "failed"}, {"completed_at", done25}}), Want::Kept},
      // no metadata, unknown kinds, goals
      {ws, "no-meta-old", std::nullopt, old, std::nullopt, "", {}, Want::Removed},
      {ws, "no-meta-fresh", std::nullopt, fresh, std::nullopt, "", {}, Want::Kept},
      {ws, "odd-kind-old", Json({{"kind", "séance"}}), old, std::nullopt, "", {}, Want::Removed},
      {ws, "goal-abc", std::nullopt, old, std::nullopt, "", {}, Want::Kept},
      // pinned by a running task; reserved while the pass runs
      {ws, "held-by-task", std::nullopt, old, std::nullopt, "", {}, Want::Kept},
      {ws, "reserved", Json({{"kind", "chat"}, {"chat_session_id", "c9"}}), old, std::nullopt, chat("c9"),
       gone, Want::Kept},
      // directories the daemon did not make: never candidates, however old and bare,
      // nor is the folder around them; one an earlier version named by a whole task id
      // (before the marker) still is
      {ws, "taxes-2025", std::nullopt, old, std::nullopt, "", {}, Want::Kept, false},
      {userWS, "src", std::nullopt, old, std::nullopt, "", {}, Want::Kept, false},
      {ws, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", std::nullopt, old, std::nullopt, "", {}, Want::Removed, false},
      // a workspace all of whose task directories go
      {ws2, "no-meta-old-2", std::nullopt, old, std::nullopt, "", {}, Want::Removed},
  };
  build(rows);
  server.On("GET", "/api/daemon/channels/ch1/gc-check", Reply::JSON(200, {{"live", false}}));
  server.On("GET", "/api/daemon/channels/ch2/gc-check", Reply::JSON(200, {{"live", true}}));

  // Artifact patterns inside the artifacts-only directory: nested matches, a file and
  // a link of the same name, a match inside .git and one inside another match.
  const std::string art = JoinPath(root, ws, "issue-done-recent");
  file(art + "/workdir/web/.next/cache/a", std::string(10, 'x'));
  file(art + "/workdir/node_modules/inner/node_modules/b", std::string(5, 'x'));
  file(art + "/workdir/lib/node_modules", "a file by that name");
  ASSERT_FALSE(MkdirAll(art + "/workdir/linked", 0755));
  ASSERT_EQ(::symlink((outside + "/keep").c_str(), (art + "/workdir/linked/node_modules").c_str()), 0);
  file(art + "/workdir/.git/node_modules/c", "git's own");
  setAge(art, fresh);

  // The daemon's own directories, a name that is no id, links to outside the root.
  const std::vector<std::string> untouchable = {
      ".skill-cache/v1/skill.md", ".previews/p1.json", ".traces/t1/r1.jsonl", ".skill-repos/repo/x",
      "Not An Id/task/f", ws + "/.code-wiki/page.md", ws + "/.skill-repos/r/f"};
  for (const std::string& rel : untouchable) file(JoinPath(root, rel));
  for (const char* d : {".skill-cache/v1", ".skill-cache", ".skill-repos/repo", "Not An Id/task"}) {
    setAge(JoinPath(root, d), old);
  }
  ASSERT_EQ(::symlink(outside.c_str(), JoinPath(root, ws, "linked-task").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), JoinPath(root, "33333333-link").c_str()), 0);
  setAge(outside, old);
  ASSERT_FALSE(MkdirAll(JoinPath(root, "44444444-empty"), 0755));

  pins.markActiveEnvRoot(JoinPath(root, ws, "held-by-task"));
  auto reserved = pins.reserveEnvRootForGC(JoinPath(root, ws, "reserved"));
  ASSERT_TRUE(reserved.second);

  gcStats stats = collector().runGC(Context::Background());

  int removed = 0, kept = 0;
  for (const Row& r : rows) {
    std::string dir = JoinPath(root, r.ws, r.dir);
    std::string got = !PathExists(dir) ? "removed"
                      : PathExists(dir + "/workdir/node_modules") ? "kept"
                                                                   : "artifacts only";
    EXPECT_EQ(got, wantName(r.want)) << r.dir;
    if (r.want == Want::Removed) ++removed;
    else if (r.daemonMade) ++kept;  // a directory the daemon did not make is no task directory: not counted
  }
  EXPECT_EQ(stats.cleaned + stats.orphaned, removed);
  EXPECT_EQ(stats.skipped, kept);
  EXPECT_EQ(stats.cleaned, 6);  // issue done, chat 404 and archived, run, quick, channel
  EXPECT_EQ(stats.artifactDirs, 2);

  // Artifacts: the matches went, counted once per outermost match; the file, the
  // link (and what it points at) and .git stayed.
  EXPECT_FALSE(PathExists(art + "/workdir/web/.next"));
  EXPECT_TRUE(PathExists(art + "/workdir/lib/node_modules"));
  EXPECT_TRUE(PathExists(art + "/workdir/.git/node_modules/c"));
  struct stat st {};
  EXPECT_EQ(::lstat((art + "/workdir/linked/node_modules").c_str(), &st), 0);
  EXPECT_TRUE(PathExists(outside + "/keep/file"));
  EXPECT_EQ(stats.byPattern, (std::map<std::string, int>{{".next", 1}, {"node_modules", 2}}));
  EXPECT_EQ(stats.artifactRemoved, 3);

  // Nothing outside the workspaces' task directories was touched.
  for (const std::string& rel : untouchable) EXPECT_TRUE(PathExists(JoinPath(root, rel))) << rel;
  EXPECT_EQ(::lstat(JoinPath(root, ws, "linked-task").c_str(), &st), 0);
  EXPECT_TRUE(PathExists(outside + "/keep/file"));
  // The user's folder around a directory the daemon did not make stayed.
  EXPECT_TRUE(PathExists(JoinPath(root, userWS, "src", "workdir", "main.c")));
  // The workspace emptied by this pass went; the one empty before stayed.
  EXPECT_FALSE(PathExists(JoinPath(root, ws2)));
  EXPECT_TRUE(PathExists(JoinPath(root, "44444444-empty")));

  // The batch asked for each issue id once, in the order of the directory names; the reserved root was never asked about
  // after its reservation was refused, and stays removable once released.
  auto batch = server.RequestsTo("POST", "/api/daemon/workspaces/" + ws + "/issues/gc-check");
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].JSONBody()["issue_ids"],
            Json({"i1", "i2", "i5", "i4", "i3", "i6", "i7", "i8"}));
  reserved.first();
  pins.unmarkActiveEnvRoot(JoinPath(root, ws, "held-by-task"));
  gcStats again = collector().runGC(Context::Background());
  EXPECT_FALSE(PathExists(JoinPath(root, ws, "reserved")));
  EXPECT_FALSE(PathExists(JoinPath(root, ws, "held-by-task")));
  EXPECT_EQ(again.cleaned + again.orphaned, 2);
}

TEST_F(GCPassTest, ArtifactSettingsThatDisableOrFilter) {
  const std::string ws = "55555555-aaaa";
  struct Case {
    const char* name;
    Duration artifactTTL;
    std::vector<std::string> patterns;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"defaults", 12h, {"node_modules"}, true},
      {"blank and slashed patterns are ignored; others are trimmed", 12h, {" ", "a/b", "x\\y", " node_modules "}, true},
      {"no usable pattern disables", 12h, {" ", "node_modules/"}, false},
      {"zero TTL disables", Duration::zero(), {"node_modules"}, false},
  };
  for (const Case& c : cases) {
    std::string dir = JoinPath(root, ws, "task");
    std::filesystem::remove_all(JoinPath(root, ws));
    build({{ws, "task", Json{{"issue_id", "i1"}, {"completed_at", at(13h)}}, 1h,
            Json{{"id", "i1"}, {"found", true}, {"status", "in_review"}}, "", {}, Want::Kept}});
    GCSettings s;
    s.GCArtifactTTL = c.artifactTTL;
    s.GCArtifactPatterns = c.patterns;
    collector(s).runGC(Context::Background());
    EXPECT_EQ(!PathExists(dir + "/workdir/node_modules"), c.removed) << c.name;
    EXPECT_TRUE(PathExists(dir + "/workdir/main.c")) << c.name;
  }
}

TEST_F(GCPassTest, AFailedBatchLeavesItsIssuesAlone) {
  const std::string ws = "66666666-aaaa";
  build({{ws, "task", Json{{"issue_id", "i1"}}, 100h, std::nullopt, "", {}, Want::Kept}});
  server.On("POST", "/api/daemon/workspaces/" + ws + "/issues/gc-check", Reply::Status(500, "down"));
  gcStats stats = collector().runGC(Context::Background());
  EXPECT_TRUE(PathExists(JoinPath(root, ws, "task")));
  EXPECT_EQ(stats.skipped, 1);
  bool logged = false;
  for (const std::string& line : log.Lines()) logged |= line.find("gc: batch issue check failed") != std::string::npos;
  EXPECT_TRUE(logged);
}

// A task's .gc_meta.json is in a folder the agent writes: as a FIFO nobody writes or a
// link to /dev/zero it is refused at once, so the pass ends (and the young directories
// stay, as with any unreadable record).
TEST_F(GCPassTest, AMetaFileThatIsNotAFileEndsNoPass) {
  const std::string ws = "88888888-aaaa";
  build({{ws, "fifo", std::nullopt, 1h, std::nullopt, "", {}, Want::Kept},
         {ws, "zero", std::nullopt, 1h, std::nullopt, "", {}, Want::Kept}});
  const std::string fifo = JoinPath(root, ws, "fifo", ".gc_meta.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", JoinPath(root, ws, "zero", ".gc_meta.json").c_str()), 0);
  for (const char* dir : {"fifo", "zero"}) setAge(JoinPath(root, ws, dir), 1h);

  std::promise<gcStats> done;
  std::thread pass([&] { done.set_value(collector().runGC(Context::Background())); });
  auto finished = done.get_future();
  const bool ended = finished.wait_for(30s) == std::future_status::ready;
  if (!ended) {
    // Blocked in the read: a writer that comes and goes lets it end.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  pass.join();
  EXPECT_TRUE(ended) << "the pass blocked on the FIFO";
  EXPECT_TRUE(PathExists(JoinPath(root, ws, "fifo")));
  EXPECT_TRUE(PathExists(JoinPath(root, ws, "zero")));
}

TEST_F(GCPassTest, LoopWaitsOnTheClockAndStopsWithTheContext) {
  const std::string ws = "77777777-aaaa";
  build({{ws, "task", std::nullopt, 100h, std::nullopt, "", {}, Want::Removed}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The third wait (after the first and the second pass) ends the loop.
  clock->OnSleep([&, c = cancel](Duration, int n) {
    if (n == 3) c();
  });
  GCSettings s;
  s.GCInterval = 2h;
  collector(s).gcLoop(ctx);
  cancel();
  std::vector<Duration> sleeps = clock->Sleeps();
  ASSERT_EQ(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0], 30s);
  EXPECT_EQ(sleeps[1], 2h);  // the fake clock does not move during a pass
  EXPECT_FALSE(PathExists(JoinPath(root, ws, "task")));

  GCSettings off;
  off.GCEnabled = false;
  collector(off).gcLoop(Context::Background());
  EXPECT_EQ(clock->Sleeps().size(), 3u);  // neither waited nor ran
}

// An interval below the floor is raised to it with a warning, and a pass that took
// longer than its interval is followed by the floor's rest, never at once by the next.
TEST_F(GCPassTest, PassesAreNeverBackToBack) {
  const std::string ws = "88888888-aaaa";
  build({{ws, "task", Json({{"kind", "chat"}, {"chat_session_id", "c1"}}), 1h, std::nullopt, "", {}, Want::Kept}});
  Duration passTakes{0}, wallStep{0};
  server.OnHandler("GET", "/api/daemon/chat-sessions/c1/gc-check", [&](const net::ServerRequest&) {
    clock->Advance(passTakes);
    clock->StepWall(wallStep);
    return net::ServerResponse::Text(500, "busy");
  });
  struct Case {
    const char* name;
    Duration interval, passTakes, rest;
    Duration wallStep = Duration::zero();  // the wall clock's step during each pass
  };
  for (const Case& c : {Case{"an interval of a nanosecond", 1ns, 0ns, kGCMinInterval},
                        Case{"a zero interval", 0ns, 0ns, kGCMinInterval},
                        Case{"a pass longer than its interval", 2h, 3h, kGCMinInterval},
                        Case{"a pass shorter than its interval", 2h, 30min, 90min},
                        Case{"a wall clock set back an hour during a pass", 2h, 30min, 90min, -1h},
                        Case{"a wall clock set ahead an hour during a pass", 2h, 30min, 90min, 1h}}) {
    SCOPED_TRACE(c.name);
    clock = std::make_shared<testsupport::FakeClock>();
    passTakes = c.passTakes;
    wallStep = c.wallStep;
    auto [ctx, cancel] = WithCancel(Context::Background());
    clock->OnSleep([c = cancel](Duration, int n) {
      if (n == 4) c();
    });
    GCSettings s;
    s.GCInterval = c.interval;
    collector(s).gcLoop(ctx);
    cancel();
    EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{30s, c.rest, c.rest, c.rest}));
  }
  const std::vector<std::string> lines = log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("gc: interval below the minimum; using the minimum") != std::string::npos;
  }));
}

}  // namespace
}  // namespace tavix::daemon::gc
