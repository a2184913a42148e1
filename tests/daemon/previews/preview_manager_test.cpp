// The preview manager over a temporary preview directory with real child processes:
// reuse and restart by identity, the stop that escalates to SIGKILL, the end of a
// process on its own, idle collection on a manual clock, and the rule that a pid is
// signalled only while it provably is the preview's process.
#include "daemon/previews/preview_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "daemon/state/agent_groups.h"
#include "support/captured_log.h"
#include "net/http_server.h"
#include "support/manual_clock.h"
#include "support/processes.h"
#include "support/silent_listener.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::ManualClock;
using testsupport::TempHome;

bool alive(std::int64_t pid) { return pid > 0 && processStartTicks(static_cast<pid_t>(pid)).has_value(); }

// Waits (real time, bounded) until `cond` holds: for what a child process does on its
// own, which no clock of ours drives.
template <class F>
bool eventually(F cond) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class PreviewManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<PreviewManager> newManager(Duration grace = 2s) {
    PreviewManagerDeps deps;
    deps.stopGrace = grace;
    return newManager(std::move(deps));
  }
  std::shared_ptr<PreviewManager> newManager(PreviewManagerDeps deps) {
    deps.dir = home.Join("ws/.previews");
    deps.daemonID = "daemon-1";
    deps.logger = log.logger;
    deps.clock = clock;
    return std::make_shared<PreviewManager>(std::move(deps));
  }

  PreviewStartRequest request(std::vector<std::string> command) const {
    PreviewStartRequest r;
    r.workspaceID = "ws1";
    r.issueID = "is1";
    r.cwd = home.Path();
    r.command = std::move(command);
    return r;
  }

  Preview listed(PreviewManager& m, const std::string& id) {
    auto all = m.List(Context::Background());
    EXPECT_TRUE(all);
    for (const Preview& p : *all) {
      if (p.id == id) return p;
    }
    ADD_FAILURE() << "no preview " << id;
    return {};
  }

  TempHome home;
  CapturedLog log;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST(PreviewRecordTest, ValidationKeyAndStoredForm) {
  struct Case {
    std::string workspace, cwd;
    std::vector<std::string> command;
    std::string err;
  } cases[] = {
      {" ", "/x", {"a"}, "workspace_id is required"},
      {"w", "\t", {"a"}, "cwd is required"},
      {"w", "/x", {}, "command is required"},
      {"w", "/x", {"  ", "b"}, "command is required"},
      {"w", "/x", {"a"}, ""},
  };
  for (const Case& c : cases) {
    PreviewStartRequest r;
    r.workspaceID = c.workspace;
    r.cwd = c.cwd;
    r.command = c.command;
    Error err = r.validate();
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.workspace << c.cwd;
  }

  PreviewStartRequest a;
  a.workspaceID = "w";
  a.cwd = "/x";
  a.command = {"npm", "run dev"};
  PreviewStartRequest b = a;
  b.scope = "other";
  b.ownerAgentID = "agent";
  b.port = 3000;
  b.url = "http://127.0.0.1:3000/";
  EXPECT_EQ(previewKey(a), previewKey(b));
  EXPECT_EQ(previewKey(a).size(), 24u);
  // The command's elements are kept apart: "npm run dev" as one word is another preview.
  b.command = {"npm run", "dev"};
  EXPECT_NE(previewKey(a), previewKey(b));

  Preview p;
  p.id = "k";
  p.workspaceID = "w";
  p.status = "stopped";
  p.processStartTicks = 42;
  OrderedJson answer = previewAnswerJSON(p);
  EXPECT_EQ(answer["started_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(answer.contains("process_start_ticks"));
  EXPECT_FALSE(answer.contains("port"));
  auto back = previewFromJSON(Json::parse(previewToJSON(p).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->processStartTicks, 42u);
  EXPECT_FALSE(back->startedAt.has_value());
}

TEST_F(PreviewManagerTest, SameRequestIsReusedRestartReplacesAndStopEndsTheProcess) {
  auto m = newManager();
  PreviewStartRequest req = request({"sleep", "1000"});
  req.port = 4567;
  auto first = m->Start(Context::Background(), req);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->status, "started");
  EXPECT_EQ(first->preview.url, "http://127.0.0.1:4567/");
  EXPECT_EQ(first->preview.healthURL, "http://127.0.0.1:4567/");
  EXPECT_EQ(first->preview.scope, "issue");
  const std::int64_t pid = first->preview.pid;
  ASSERT_TRUE(alive(pid));

  // Without a process answering its health URL it is "starting" during its first
  // 30 s, and reused while it is; other values of the request do not count.
  PreviewStartRequest again = req;
  again.scope = "branch";
  again.port = 0;
  again.cwd = ".";
  ASSERT_EQ(::chdir(home.Path().c_str()), 0);
  auto reused = m->Start(Context::Background(), again);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->status, "reused");
  EXPECT_EQ(reused->preview.id, first->preview.id);
  EXPECT_EQ(reused->preview.pid, pid);
  EXPECT_EQ(reused->preview.status, "starting");
  EXPECT_EQ(reused->preview.scope, "issue");

  // After 30 s it is "unhealthy", which a start replaces at once.
  clock->Advance(31s);
  EXPECT_EQ(listed(*m, first->preview.id).status, "unhealthy");
  auto replaced = m->Start(Context::Background(), req);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, "restarted");
  EXPECT_FALSE(alive(pid));
  const std::int64_t second = replaced->preview.pid;
  ASSERT_TRUE(alive(second));
  EXPECT_NE(second, pid);

  auto restarted = m->Restart(Context::Background(), " " + first->preview.id + " ");
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->status, "restarted");
  EXPECT_FALSE(alive(second));

  auto stopped = m->Stop(first->preview.id);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, "stopped");
  EXPECT_EQ(stopped->pid, 0);
  EXPECT_FALSE(alive(restarted->preview.pid));
  // Stopping again is a success with the same record.
  auto twice = m->Stop(first->preview.id);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, "stopped");

  // A start with restart set and nothing to replace still says "restarted".
  PreviewStartRequest fresh = request({"sleep", "999"});
  fresh.restart = true;
  auto r = m->Start(Context::Background(), fresh);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "restarted");
  EXPECT_EQ(r->preview.status, "running");  // no health URL: running while it lives
  EXPECT_FALSE(m->StopAll(Context::Background()));
  EXPECT_FALSE(alive(r->preview.pid));
}

TEST_F(PreviewManagerTest, StopEscalatesToSIGKILLAndReportsStoppedOnlyOnceGone) {
  auto m = newManager(300ms);
  auto started = m->Start(Context::Background(),
                          request({"python3", "-c",
                                   "import signal,time\n"
                                   "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                   "print('ready', flush=True)\n"
                                   "time.sleep(1000)\n"}));
  ASSERT_TRUE(started) << started.error().Message();
  const std::string logPath = started->preview.logPath;
  ASSERT_TRUE(eventually([&] {
    auto text = ReadFile(logPath);
    return text && text->find("ready") != std::string::npos;
  }));
  const std::int64_t pid = started->preview.pid;
  auto stopped = m->Stop(started->preview.id);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(stopped->status, "stopped");
  // Gone and reaped: the pid names no process at all any more.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(PreviewManagerTest, ProcessThatEndsOnItsOwnIsRecordedWithItsExitAndLogsTail) {
  auto m = newManager();
  auto started = m->Start(Context::Background(), request({"sh", "-c", "echo one; echo two-line; exit 3"}));
  ASSERT_TRUE(started);
  ASSERT_TRUE(eventually([&] { return listed(*m, started->preview.id).status == "stopped"; }));
  Preview p = listed(*m, started->preview.id);
  EXPECT_EQ(p.pid, 0);
  EXPECT_EQ(p.exitError, "exit status 3");

  struct Case {
    std::int64_t tail;
    std::string logs;
  } cases[] = {{0, "one\ntwo-line\n"}, {-1, "one\ntwo-line\n"}, {9, "two-line\n"}, {1000, "one\ntwo-line\n"}};
  for (const Case& c : cases) {
    auto logs = m->Logs(started->preview.id, c.tail);
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->logs, c.logs) << c.tail;
    EXPECT_EQ(logs->logPath, p.logPath);
  }

  struct IdCase {
    std::string id, err;
  } ids[] = {{"", "preview id is required"},
             {"a/b", "preview id is required"},
             {"a\\b", "preview id is required"},
             {" nope ", "preview nope not found"}};
  for (const IdCase& c : ids) {
    auto r = m->Status(Context::Background(), c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
  }
  auto bad = m->Start(Context::Background(), request({"no-such-program-here"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("start preview command: ", 0), 0u) << bad.error().Message();
}

TEST_F(PreviewManagerTest, IdleCollectionStopsJustPastTwoHoursNotAtTwo) {
  auto m = newManager();
  auto started = m->Start(Context::Background(), request({"sleep", "1000"}));
  ASSERT_TRUE(started);
  const std::string id = started->preview.id;
  // Listing and logs are no access: only start, reuse and status are.
  clock->Advance(1h);
  ASSERT_TRUE(m->Status(Context::Background(), id));
  clock->Advance(2h);
  ASSERT_FALSE(m->GC(Context::Background()));
  EXPECT_EQ(listed(*m, id).status, "running");
  EXPECT_TRUE(alive(started->preview.pid));
  clock->Advance(1ns);
  ASSERT_FALSE(m->GC(Context::Background()));
  EXPECT_EQ(listed(*m, id).status, "stopped");
  EXPECT_FALSE(alive(started->preview.pid));
}

TEST_F(PreviewManagerTest, RunGCCollectsEveryFifteenMinutesOfTheClock) {
  auto m = newManager();
  auto started = m->Start(Context::Background(), request({"sleep", "1000"}));
  ASSERT_TRUE(started);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { m->RunGC(ctx); });
  // Eight passes of 15 minutes make two hours: not yet idle for longer than that. The
  // loop's n-th sleep begins once its (n-1)-th pass is done.
  for (std::size_t i = 1; i <= 8; ++i) {
    ASSERT_TRUE(clock->WaitForSleeps(i));
    clock->Advance(15min);
  }
  ASSERT_TRUE(clock->WaitForSleeps(9));
  EXPECT_TRUE(alive(started->preview.pid));
  clock->Advance(15min);
  ASSERT_TRUE(clock->WaitForSleeps(10));
  EXPECT_FALSE(alive(started->preview.pid));
  cancel();
  loop.join();
}

TEST_F(PreviewManagerTest, RecordsOfAnotherRunOrBootAreNeverTrustedWithASignal) {
  // A preview of a daemon that is still around (so its process lives on): a later
  // manager over the same directory reads it as stopped and does not touch it.
  auto earlier = newManager();
  auto started = earlier->Start(Context::Background(), request({"sleep", "1000"}));
  ASSERT_TRUE(started);
  const std::int64_t pid = started->preview.pid;
  {
    auto later = newManager();
    Preview seen = listed(*later, started->preview.id);
    EXPECT_EQ(seen.status, "stopped");
    EXPECT_EQ(seen.pid, 0);
    ASSERT_TRUE(later->Stop(started->preview.id));
    EXPECT_TRUE(alive(pid));
  }

  // Records naming that live process falsely: another start time, another boot.
  const std::string dir = home.Join("ws/.previews");
  const std::uint64_t ticks = *processStartTicks(static_cast<pid_t>(pid));
  struct Forged {
    std::string id, boot;
    std::uint64_t ticks;
    bool endsIt;
  } forged[] = {
      {"wrongticks", currentBootID(), ticks + 1, false},
      {"otherboot", "another-boot", ticks, false},
      {"verified", currentBootID(), ticks, true},
  };
  for (const Forged& f : forged) {
    Preview p;
    p.id = p.key = f.id;
    p.workspaceID = "ws1";
    p.status = "running";
    p.pid = pid;
    p.processStartTicks = f.ticks;
    p.bootID = f.boot;
    p.daemonRunID = "an-earlier-run";
    ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, f.id + ".json"), previewToJSON(p).dump(2), 0644));
    auto later = newManager(300ms);
    EXPECT_EQ(later->endLeftovers(), f.endsIt ? 1 : 0) << f.id;
    EXPECT_EQ(alive(pid), !f.endsIt) << f.id;
    Preview after = listed(*later, f.id);
    EXPECT_EQ(after.status, "stopped") << f.id;
    EXPECT_EQ(after.pid, 0) << f.id;
  }
}

TEST_F(PreviewManagerTest, DestroyingTheManagerLeavesNothingRunning) {
  std::int64_t pid = 0;
  {
    auto m = newManager();
    auto started = m->Start(Context::Background(), request({"sh", "-c", "sleep 1000 & sleep 1000"}));
    ASSERT_TRUE(started);
    pid = started->preview.pid;
    ASSERT_TRUE(alive(pid));
  }
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  // The group's other member went with it (killed before the leader was reaped; its
  // zombie is init's to reap).
  EXPECT_TRUE(testsupport::GroupEnded(static_cast<pid_t>(pid)));
}

// A health URL that never answers holds nothing but the operation that waits for that
// preview's first result: stops, starts and status queries of the other previews go
// through while its probe waits (the probe's own bound here is a minute).
TEST_F(PreviewManagerTest, AProbeThatNeverEndsHoldsNoOtherOperation) {
  testsupport::SilentListener silent;
  PreviewManagerDeps deps;
  deps.probeTimeout = 60s;
  auto m = newManager(std::move(deps));
  PreviewStartRequest hanging = request({"sleep", "1001"});
  hanging.healthURL = silent.URL();
  auto h = m->Start(Context::Background(), hanging);
  ASSERT_TRUE(h);
  auto other = m->Start(Context::Background(), request({"sleep", "1002"}));
  ASSERT_TRUE(other);

  Result<std::vector<Preview>> listing = Fail(NewError("not done"));
  std::thread lister([&] { listing = m->List(Context::Background()); });
  ASSERT_TRUE(silent.WaitAccepted(1));

  auto status = m->Status(Context::Background(), other->preview.id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "running");
  auto third = m->Start(Context::Background(), request({"sleep", "1003"}));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, "started");
  auto stopped = m->Stop(other->preview.id);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, "stopped");
  EXPECT_TRUE(silent.Open(0));
  EXPECT_EQ(silent.Accepted(), 1u);

  // Stopping the hanging preview ends the listing's wait for it.
  ASSERT_TRUE(m->Stop(h->preview.id));
  lister.join();
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_EQ(listing->size(), 3u);
}

// A listing probes each preview once, and a result stands for the health interval.
TEST_F(PreviewManagerTest, AListingProbesEachPreviewOnce) {
  std::atomic<int> probes{0};
  net::HttpServer health;
  health.Handle("", "/", [&](const net::ServerRequest&) {
    probes.fetch_add(1);
    return net::ServerResponse::Text(200, "ok");
  });
  auto port = health.Start();
  ASSERT_TRUE(port);
  PreviewManagerDeps deps;
  deps.healthInterval = 1h;
  auto m = newManager(std::move(deps));
  for (const char* seconds : {"1001", "1002"}) {
    PreviewStartRequest r = request({"sleep", seconds});
    r.healthURL = "http://127.0.0.1:" + std::to_string(*port) + "/";
    ASSERT_TRUE(m->Start(Context::Background(), r));
  }
  EXPECT_EQ(probes.load(), 0);
  auto all = m->List(Context::Background());
  ASSERT_TRUE(all);
  for (const Preview& p : *all) {
    EXPECT_EQ(p.status, "running");
    EXPECT_TRUE(p.lastHealthAt.has_value());
  }
  EXPECT_EQ(probes.load(), 2);
  ASSERT_TRUE(m->List(Context::Background()));
  ASSERT_TRUE(m->Status(Context::Background(), (*all)[0].id));
  EXPECT_EQ(probes.load(), 2);
  EXPECT_FALSE(m->StopAll(Context::Background()));
}

// A log that reaches its size goes to "<log>.1" and a fresh one begins; a tail reads
// across the two, from the end, and never more than a megabyte.
TEST_F(PreviewManagerTest, LogsRotateAtTheirSizeAndTailsReadFromTheEnd) {
  PreviewManagerDeps deps;
  deps.logMaxBytes = 4096;
  auto m = newManager(std::move(deps));
  auto started =
      m->Start(Context::Background(), request({"sh", "-c", "head -c 10000 /dev/zero | tr '\\000' a; echo; echo end"}));
  ASSERT_TRUE(started);
  ASSERT_TRUE(eventually([&] { return listed(*m, started->preview.id).status == "stopped"; }));
  const std::string path = started->preview.logPath;
  // 10,005 bytes: two full logs, the first of them dropped, and 1,813 bytes.
  EXPECT_EQ(ReadFile(path + ".1").value_or(""), std::string(4096, 'a'));
  EXPECT_EQ(ReadFile(path).value_or(""), std::string(1808, 'a') + "\nend\n");
  auto logs = m->Logs(started->preview.id, 5000);
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->logs, std::string(4995, 'a') + "\nend\n");

  const std::string big = home.Join("big.log");
  std::string text(3 << 20, 'b');
  text.replace(text.size() - 4, 4, "last");
  ASSERT_FALSE(WriteFileAtomic(big, text, 0644));
  auto tail = readTail(big, std::int64_t{1} << 40);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), std::size_t{1} << 20);
  EXPECT_EQ(tail->substr(tail->size() - 4), "last");

  // Caught as the log turns, between its move to "<log>.1" and the fresh log: the tail
  // is the moved log's end, not an error; with neither there, it is one.
  const std::string turning = home.Join("turning.log");
  ASSERT_FALSE(WriteFileAtomic(turning + ".1", "older\nnewest\n", 0644));
  auto moved = readTail(turning, 7);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, "newest\n");
  auto none = readTail(home.Join("never.log"), 7);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("no such file"), std::string::npos) << none.error().Message();
}

}  // namespace
}  // namespace tavix::daemon
