// The two update roads (the server's request and the automatic check), their
// reports, the claim barrier around an automatic update, and the restart that names
// the executable to start once the daemon stopped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "daemon/jobs/self_update.h"
#include "daemon/jobs/update_fixture.h"
#include "support/captured_log.h"
#include "support/fake_agents.h"
#include "support/fake_daemon_api.h"
#include "support/fake_server.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::FakeDaemonAPI;
using testsupport::ManualClock;
using testsupport::Reply;
using testsupport::TempHome;


// The claim loop's gate as the automatic update sees it: a claim may start while no
// barrier is set, and the barrier is set only while no claim is half-way and no task
// runs.
class FakeClaimGate final : public claimBarrier {
 public:
  std::int64_t activeTasks() const override { return 0; }
  // Tests play the claim loop with this and exitClaim. A true return raises the in-flight count
  // and must be matched by one exitClaim, or the barrier stays refused; a false return raises
  // nothing and needs no exit.
  bool tryEnterClaim() {
    std::lock_guard lk(mu_);
    if (paused_) return false;
    ++inFlight_;
    return true;
  }
  void exitClaim() {
    std::lock_guard lk(mu_);
    --inFlight_;
  }
  // The count is checked and the flag set under one lock, so no claim can start between the two.
  // Setting a barrier that is already set succeeds again, since the flag itself is not looked at.
  bool trySetClaimBarrier() override {
    std::lock_guard lk(mu_);
    if (inFlight_ > 0) return false;
    paused_ = true;
    return true;
  }
  void releaseClaimBarrier() override {
    std::lock_guard lk(mu_);
    paused_ = false;
  }

 private:
  std::mutex mu_;
  bool paused_ = false;
  int inFlight_ = 0;
};

// The claims of an updater given no gate: no task runs, and the barrier is always
// granted.
class OpenClaimGate final : public claimBarrier {
 public:
  std::int64_t activeTasks() const override { return 0; }
  bool trySetClaimBarrier() override { return true; }
  void releaseClaimBarrier() override {}
} openGate;

// The updater of a daemon whose settings are `cfg`, on the fake server at `cfg`'s URL;
// no task runs, and a restart stops nothing but counts.
std::unique_ptr<SelfUpdater> makeUpdater(const Config& cfg, const Env& env, const CapturedLog& log,
                                         std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(),
                                         FakeClaimGate* gate = nullptr, std::atomic<int>* stops = nullptr) {
  SelfUpdaterDeps deps;
  deps.cfg = cfg;
  deps.clock = clock;
  deps.client = NewClient(cfg.ServerBaseURL);
  deps.client->SetVersion(cfg.CLIVersion);
  deps.client->SetClock(clock);
  deps.logger = log.logger;
  deps.env = env;
  // The cast gives both branches one type, as the two gate classes share only their base. The
  // updater receives a plain pointer, so a gate passed in has to outlive it; openGate lives until
  // the program ends.
  deps.claims = gate != nullptr ? static_cast<claimBarrier*>(gate) : &openGate;
  // The pointer is captured, not the counter, so the counter must outlive the updater too. With a
  // null pointer, stopping the daemon does nothing here.
  deps.stopDaemon = [stops] {
    if (stops != nullptr) stops->fetch_add(1);
  };
  return std::make_unique<SelfUpdater>(std::move(deps));
}

// An updater whose calls are made by the test directly.
struct UpdateFixture {
  explicit UpdateFixture(std::function<void(Config&)> tweak = {}) {
    exe = home.Join("bin/tavix");
    EXPECT_FALSE(MkdirAll(home.Join("bin"), 0755));
    EXPECT_FALSE(WriteFileAtomic(exe, "old", 0755));
    Config cfg;
    cfg.ServerBaseURL = api.URL();
    cfg.DaemonID = "daemon-1";
    cfg.CLIVersion = "1.2.3";
    cfg.AutoUpdateEnabled = true;
    // The tweak runs after the defaults and before makeUpdater takes the settings over, so a test
    // overrides just the fields it names and leaves the others as set above.
    if (tweak) tweak(cfg);
    updater = makeUpdater(cfg, home.env, log, clock, &gate, &stops);
    // Both hooks go in before a test can call the updater, so the upgrade and the lookups are the
    // fakes'. A test that wants another step or other ops sets them again, which replaces these.
    updater->setUpdateStep(step.Func());
    updater->setSelfUpdateOps(fakeOps(home.env, exe, manifest));
    client = NewClient(cfg.ServerBaseURL);
  }

  // Order matters below: `updater` is declared last and therefore destroyed first, while the log,
  // clock, gate and counter it was given still exist.
  TempHome home;
  CapturedLog log;
  FakeDaemonAPI api;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FakeUpdateStep step;
  FakeManifest manifest;
  FakeClaimGate gate;
  std::atomic<int> stops{0};  // how often a restart stopped the daemon
  std::string exe;
  std::shared_ptr<Client> client;
  std::unique_ptr<SelfUpdater> updater;
};

// ---- The server's request ----

TEST(ServerRequestedUpdate, ReportsEachOutcomeAndRestartsOnlyAfterSuccess) {
  const Json running = Json{{"status", "running"}};
  struct Case {
    std::string name;
    std::string launchedBy;
    selfupdate::UpdateOutput answer;
    std::vector<Json> reports;
    bool stepRuns;
    bool restarts;
    std::string logLine;
  } cases[] = {
      {"desktop-managed", "desktop", {"installed", {}},
       {Json{{"status", "failed"},
             {"error", "CLI is managed by Tavix Desktop \u2014 update the Desktop app to upgrade the CLI"}}},
       false, false, "refusing CLI self-update: daemon is managed by Desktop"},
      {"step fails", "", {"brew said no", NewError("brew upgrade failed: exit status 1")},
       {running, Json{{"status", "failed"}, {"error", "brew upgrade failed: exit status 1"}}}, true, false,
       "CLI update failed"},
      {"step succeeds", "cli", {"Downloaded tavix.tar.gz", {}},
       {running, Json{{"status", "completed"}, {"output", "Updated to 2.0.0"}}}, true, true,
       "CLI update completed successfully"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture f([&](Config& cfg) { cfg.LaunchedBy = c.launchedBy; });
    FakeUpdateStep step(c.answer);
    f.updater->setUpdateStep(step.Func());

    // The call returns after its reports were made, which is why they can be read below without
    // waiting.
    f.updater->handleUpdate(Context::Background(), "rt-1", {"upd-1", "2.0.0"});

    const auto calls = f.api.Calls(kUpdateResult);
    EXPECT_EQ(bodies(calls), c.reports);
    for (const auto& call : calls) {
      EXPECT_EQ(call.Param("runtime"), "rt-1");
      EXPECT_EQ(call.Param("request"), "upd-1");
    }
    EXPECT_EQ(step.Targets(), c.stepRuns ? std::vector<std::string>{"2.0.0"} : std::vector<std::string>{});
    EXPECT_TRUE(hasLine(f.log, c.logLine));
    EXPECT_EQ(f.updater->RestartBinary(), c.restarts ? f.exe : "");
    EXPECT_EQ(f.stops.load(), c.restarts ? 1 : 0) << "a restart stops the daemon";
    // The failed step's output goes to the log, never to the server.
    if (c.answer.err) {
      EXPECT_TRUE(hasLine(f.log, "output=\"brew said no\""));
    }
    // Whatever happened, a later request is not turned away.
    if (c.launchedBy != "desktop") {
      // The counts and reports are checked before this call, because it is an update of its own
      // and adds to them. The desktop case is left out: it was refused without starting an update.
      f.updater->handleUpdate(Context::Background(), "rt-1", {"upd-2", "2.0.0"});
      EXPECT_FALSE(hasLine(f.log, "update already in progress"));
    }
  }
}

// The first update is held inside its step on another thread, so the second request is certain to
// meet an update in progress.
TEST(ServerRequestedUpdate, ASecondRequestDuringAnUpdateIsIgnoredWithoutAReport) {
  UpdateFixture f;
  f.step.Hold();
  auto first = std::async(std::launch::async, [&] {
    f.updater->handleUpdate(Context::Background(), "rt-1", {"upd-1", "2.0.0"});
  });
  // Until the step was entered, the second request could be the one that gets in first and runs
  // the update.
  ASSERT_TRUE(f.step.WaitCalled(1));

  f.updater->handleUpdate(Context::Background(), "rt-1", {"upd-2", "2.0.0"});
  EXPECT_TRUE(hasLine(f.log, "update already in progress, ignoring runtime_id=rt-1 update_id=upd-2"));

  f.step.Release();
  first.get();
  EXPECT_EQ(f.step.Targets().size(), 1u);
  for (const auto& call : f.api.Calls(kUpdateResult)) EXPECT_EQ(call.Param("request"), "upd-1");
  EXPECT_EQ(f.api.Calls(kUpdateResult).size(), 2u);
}

// Trace of the exhausted case: the attempts get 503 four times, with waits of 500 ms, 2 s and 4 s
// between them, then the updater gives up. The first attempt is made without a wait, so there is
// one wait fewer than there are attempts.
TEST(UpdateReport, RetriesServerAndNetworkErrorsOnTheScheduleButNoClientError) {
  struct Case {
    std::string name;
    // Replies are used in order and the last one stays in force, as the single 503 that answers
    // four attempts shows.
    std::vector<Reply> replies;
    std::size_t attempts;
    std::vector<Duration> waits;
    std::string logLine;
  } cases[] = {
      {"exhausted", {Reply::Status(503)}, 4, {500ms, 2s, 4s},
       "CLI update report exhausted retries runtime_id=rt-1 update_id=upd-1"},
      {"third attempt succeeds", {Reply::Status(500), Reply::Status(502), Reply::JSON(200, Json::object())}, 3,
       {500ms, 2s}, "CLI update report succeeded after retry runtime_id=rt-1 update_id=upd-1 attempt=3"},
      {"not found", {Reply::Status(404, "no such update")}, 1, {},
       "CLI update report rejected \u2014 not retrying runtime_id=rt-1 update_id=upd-1 status=404"},
      {"too many requests is a rejection too", {Reply::Status(429)}, 1, {}, "not retrying"},
      {"first attempt succeeds", {Reply::JSON(200, Json::object())}, 1, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture f;
    // The retry waits run on this very thread, so nobody else could move the clock. Auto-advance
    // lets a wait pass at once and still records it for Sleeps().
    f.clock->AutoAdvance(true);
    f.api.Script(kUpdateResult, c.replies);
    const OrderedJson body{{"status", "running"}};
    // The callback makes one attempt; whether the updater calls it again depends on the error it
    // returns. A 5xx is worth another try, a 4xx ends the matter, 429 included.
    f.updater->reportUpdateResultWithRetry(Context::Background(), "rt-1", "upd-1", [&] {
      return f.client->ReportUpdateResult(Context::Background(), "rt-1", "upd-1", body);
    });
    EXPECT_EQ(f.api.Calls(kUpdateResult).size(), c.attempts);
    EXPECT_EQ(f.clock->Sleeps(), c.waits);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(hasLine(f.log, c.logLine));
    }
    if (c.attempts == 1 && c.logLine.empty()) {
      EXPECT_FALSE(hasLine(f.log, "CLI update report"));
    }
  }
}

// The clock is neither advanced nor on auto-advance, so the call can return only because the ended
// context breaks the wait.
TEST(UpdateReport, AContextEndedDuringAWaitStopsTheRetries) {
  UpdateFixture f;
  auto [ctx, cancel] = WithCancel(Context::Background());
  int attempts = 0;
  f.updater->reportUpdateResultWithRetry(ctx, "rt-1", "upd-1", [&, cancel = cancel] {
    ++attempts;
    cancel();  // the daemon stops while the first attempt is on the way
    return NewError("connection reset");
  });
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(hasLine(f.log, "CLI update report failed \u2014 will retry runtime_id=rt-1 update_id=upd-1 attempt=1"));
  EXPECT_TRUE(hasLine(f.log, "CLI update report cancelled runtime_id=rt-1 update_id=upd-1 attempt=1"));
}

// ---- The default update step ----

TEST(UpdateStep, UpgradesThroughBrewOrTheManifestAndSaysWhichFailed) {
  // This test runs the real default ops, with a fake brew script on PATH and a local manifest
  // server. The server stands outside the loop because its URL is part of the table.
  testsupport::FakeServer manifestServer;
  manifestServer.On("GET", "/manifest.json", Reply::Status(500, "down"));
  struct Case {
    std::string name;
    std::string brew;         // the fake brew's script; @PREFIX@ stands for its prefix
    // Chooses the road: an executable below the prefix's Cellar is upgraded by brew, another one
    // by the manifest download.
    bool inCellar;            // the executable lies in brew's Cellar
    std::string manifestURL;  // TAVIX_UPDATE_MANIFEST_URL
    // The step's returned output. It takes in what brew writes to stderr, as "tap unreachable"
    // shows.
    std::string output;
    std::string err;
    std::string logLine;
  } cases[] = {
      {"Homebrew upgrade", R"(if [ "$1" = --prefix ]; then echo @PREFIX@; else echo "upgraded $*"; fi)", true, "",
       "upgraded upgrade tavix-agent/tap/tavix\n", "", "updating CLI via Homebrew..."},
      {"Homebrew upgrade fails",
       R"(if [ "$1" = --prefix ]; then echo @PREFIX@; else echo "tap unreachable" >&2; exit 1; fi)", true, "",
       "tap unreachable\n", "brew upgrade failed: exit status 1", "updating CLI via Homebrew..."},
      {"manifest unavailable", "exit 1", false, manifestServer.URL() + "/manifest.json", "",
       "manifest update failed: fetch manifest: update manifest returned 500",
       "updating CLI via manifest download... target_version=2.0.0"},
      {"manifest over plain http", "exit 1", false, "http://releases.example.com/manifest.json", "",
       "must use https", "updating CLI via manifest download..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string prefix = home.Join("brew");
    const std::string bin = home.Join("bin");
    std::string script = c.brew;
    // The prefix lies in the case's own temporary home and is known only now, so the table carries
    // a placeholder, 8 characters long, that is swapped here. Scripts without it stay as they are.
    if (auto at = script.find("@PREFIX@"); at != std::string::npos) script.replace(at, 8, prefix);
    testsupport::InstallFakeAgent(bin, "brew", script);
    const std::string exe = c.inCellar ? prefix + "/Cellar/tavix/1.2.3/bin/tavix" : home.Join("tavix");
    testsupport::WriteTestFile(exe, "old", 0755);
    // The fake's directory comes first, so this brew is found ahead of an installed one; the
    // system directories remain for ordinary tools.
    home.env.Set("PATH", bin + ":/usr/bin:/bin");
    if (!c.manifestURL.empty()) home.env.Set("TAVIX_UPDATE_MANIFEST_URL", c.manifestURL);
    CapturedLog log;
    Config cfg;
    cfg.ServerBaseURL = "http://127.0.0.1:1";
    auto d = makeUpdater(cfg, home.env, log);
    selfupdate::UpdateDeps deps = selfupdate::UpdateDepsFor(home.env);
    // Stands in for the test program's own path, which would otherwise be what the updater looks
    // at, so the case decides where the installation lies.
    deps.runningExecutable = [exe] { return Result<std::string>(exe); };
    deps.officialManifestURL = kNoManifest;
    d->setSelfUpdateOps(SelfUpdater::defaultSelfUpdateOps(deps));

    selfupdate::UpdateOutput got = d->runUpdate("2.0.0");
    EXPECT_EQ(got.output, c.output);
    if (c.err.empty()) {
      EXPECT_FALSE(got.err) << got.err.Message();
    } else {
      EXPECT_NE(got.err.Message().find(c.err), std::string::npos) << got.err.Message();
    }
    EXPECT_TRUE(hasLine(log, c.logLine));
    // No way of failing touches the installed executable.
    if (!c.err.empty()) {
      EXPECT_EQ(ReadFile(exe).value_or(""), "old");
    }
  }
}

// ---- The restart ----

TEST(Restart, NamesTheExecutableThatFollowsUpgrades) {
  TempHome home;
  const std::string prefix = home.Join("brew");
  // The directory carries the version, so after an upgrade this path still names the old one. The
  // link under the prefix's bin follows the upgrade, which is why prefix/bin/tavix is the path to
  // start again.
  const std::string cellarExe = prefix + "/Cellar/tavix/1.2.3/bin/tavix";
  ASSERT_FALSE(MkdirAll(prefix + "/Cellar/tavix/1.2.3/bin", 0755));
  ASSERT_FALSE(WriteFileAtomic(cellarExe, "exe", 0755));
  // A plain install started through a link: the link's target is started again.
  const std::string plainExe = home.Join("opt/tavix-1.2.3");
  ASSERT_FALSE(MkdirAll(home.Join("opt"), 0755));
  ASSERT_FALSE(WriteFileAtomic(plainExe, "exe", 0755));
  std::filesystem::create_symlink(plainExe, home.Join("opt/tavix"));

  struct Case {
    std::string name;
    std::string brew;  // the fake brew's script
    std::string exe;
    std::optional<bool> brewInstall;  // set: in place of the real test
    // For /usr/localx/... the path is expected back unchanged: it begins with the letters of
    // /usr/local, but a known prefix counts only when a whole path element ends there.
    std::string want;
    std::string logLine;
  } cases[] = {
      {"brew names its prefix", "echo " + prefix, cellarExe, std::nullopt, prefix + "/bin/tavix", ""},
      {"brew cannot run, a known prefix's Cellar", "exit 1", "/usr/local/Cellar/tavix/1.2.3/bin/tavix",
       std::nullopt, "/usr/local/bin/tavix", ""},
      {"not below a Cellar on an element boundary", "exit 1", "/usr/localx/Cellar/tavix/1.2.3/bin/tavix",
       std::nullopt, "/usr/localx/Cellar/tavix/1.2.3/bin/tavix", ""},
      {"Homebrew without a prefix", "exit 1", "/somewhere/tavix", true, "/somewhere/tavix",
       "brew install detected but prefix could not be resolved; restart may fail executable=/somewhere/tavix"},
      {"plain install through a link", "exit 1", home.Join("opt/tavix"), std::nullopt, plainExe, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome caseHome;
    const std::string bin = caseHome.Join("bin");
    testsupport::InstallFakeAgent(bin, "brew", c.brew);
    CapturedLog log;
    Env env = caseHome.env;
    env.Set("PATH", bin + ":/usr/bin:/bin");
    Config cfg;
    cfg.ServerBaseURL = "http://127.0.0.1:1";
    auto d = makeUpdater(cfg, env, log);
    selfupdate::UpdateDeps deps = selfupdate::UpdateDepsFor(env);
    deps.runningExecutable = [exe = c.exe] { return Result<std::string>(exe); };
    deps.officialManifestURL = kNoManifest;
    SelfUpdater::selfUpdateOps ops = SelfUpdater::defaultSelfUpdateOps(deps);
    if (c.brewInstall) ops.isBrewInstall = [b = *c.brewInstall] { return b; };
    d->setSelfUpdateOps(ops);

    // True also in the case without a prefix: the restart goes ahead on the unresolved path, with
    // a warning in the log.
    EXPECT_TRUE(d->triggerRestart());
    EXPECT_EQ(d->RestartBinary(), c.want);
    EXPECT_TRUE(hasLine(log, "scheduling daemon restart new_binary=" + c.want));
    if (!c.logLine.empty()) {
      EXPECT_TRUE(hasLine(log, c.logLine));
    }
  }
}

// The false return tells the caller that nothing was scheduled, so that it can carry on with the
// running version; no path is stored and the daemon is not stopped.
TEST(Restart, AnUnresolvableExecutableSchedulesNothing) {
  UpdateFixture f;
  SelfUpdater::selfUpdateOps ops = fakeOps(f.home.env, f.exe, f.manifest);
  ops.resolveSelfExecutable = [] { return Result<std::string>(Fail(NewError("no /proc/self/exe"))); };
  f.updater->setSelfUpdateOps(ops);
  EXPECT_FALSE(f.updater->triggerRestart());
  EXPECT_EQ(f.updater->RestartBinary(), "");
  EXPECT_EQ(f.stops.load(), 0);
  EXPECT_TRUE(hasLine(f.log, "could not resolve executable path for restart error=\"no /proc/self/exe\""));
}

// ---- The automatic road ----

TEST(AutoUpdate, TheLoopEndsAtOnceWhereAutoUpdateDoesNotApply) {
  struct Case {
    std::string name;
    std::function<void(Config&)> tweak;
    std::string logLine;
  } cases[] = {
      {"disabled", [](Config& c) {
         c.AutoUpdateEnabled = false;
         // The blanks show that the reason is logged trimmed, as reason=env_off.
         c.AutoUpdateDisableReason = " env_off ";
       }, "auto-update: disabled reason=env_off"},
      {"desktop-managed", [](Config& c) { c.LaunchedBy = "desktop"; }, "auto-update: skipped (managed by Desktop)"},
      {"dirty build", [](Config& c) { c.CLIVersion = "1.2.3-4-gabc123-dirty"; },
       "auto-update: skipped (not an updatable build) version=1.2.3-4-gabc123-dirty"},
      {"pre-release", [](Config& c) { c.CLIVersion = "1.3.0-rc1"; }, "auto-update: skipped (not an updatable build)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture f(c.tweak);
    f.updater->autoUpdateLoop(Context::Background());  // returns, or the test hangs
    EXPECT_TRUE(hasLine(f.log, c.logLine));
    EXPECT_EQ(f.manifest.fetches.load(), 0);
    EXPECT_TRUE(f.clock->Sleeps().empty());
    EXPECT_FALSE(hasLine(f.log, "auto-update: started"));
  }
}

// The loop runs on its own thread while the test moves the clock. Expected are a wait of 120 s, a
// check, a wait of 6 h, a second check, and a third wait that the cancel breaks.
TEST(AutoUpdate, WithoutAnIntervalChecksAfterTwoMinutesThenEverySixHours) {
  UpdateFixture f([](Config& c) { c.AutoUpdateCheckInterval = Duration::zero(); });
  f.manifest.version = "1.2.3";  // nothing newer: each check only fetches
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { f.updater->autoUpdateLoop(ctx); });

  // The loop must be asleep before the clock moves; an advance made earlier would not count
  // towards a wait that starts later.
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  EXPECT_EQ(f.manifest.fetches.load(), 0);
  // One second short of the two minutes, then the missing second: 119 + 1 = 120.
  f.clock->Advance(119s);
  EXPECT_EQ(f.manifest.fetches.load(), 0);
  f.clock->Advance(1s);
  // Waiting for the second recorded sleep shows that the loop woke, finished its check and went
  // back to sleep; a sleeper alone could still be the one from before. The fetch count is then
  // settled.
  ASSERT_TRUE(f.clock->WaitForSleeps(2));
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  EXPECT_EQ(f.manifest.fetches.load(), 1);
  f.clock->Advance(6h);
  ASSERT_TRUE(f.clock->WaitForSleeps(3));
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  EXPECT_EQ(f.manifest.fetches.load(), 2);
  cancel();
  loop.join();

  EXPECT_EQ(f.clock->Sleeps(), (std::vector<Duration>{120s, 6h, 6h}));
  EXPECT_TRUE(hasLine(f.log, "auto-update: started interval=6h0m0s current=1.2.3"));
  EXPECT_TRUE(hasLine(f.log, "auto-update: interval not positive; using the default interval=0s default=6h0m0s"));
  // The same version as the running one: nothing at info beyond the start.
  for (const auto& l : f.log.Lines()) EXPECT_FALSE(l.rfind("INF", 0) == 0 && l.find("started") == std::string::npos) << l;
  EXPECT_TRUE(f.step.Targets().empty());
}

// The barrier stays held after just one of these outcomes, a restart that was scheduled. The
// others must leave claiming open, or the daemon, still running, would take no more work.
TEST(AutoUpdate, OneCheckUpdatesBehindTheBarrierOrLeavesClaimingOpen) {
  struct Case {
    std::string name;
    std::string manifestVersion;
    Error fetchErr;
    selfupdate::UpdateOutput answer;
    // False makes the lookup of the executable fail, so the upgrade succeeds but no restart can be
    // scheduled.
    bool resolvable;
    bool stepRuns;
    bool barrierHeld;  // claims stay stopped and no second update starts
    bool restarts;
    std::string logLine;
  } cases[] = {
      {"same version", "1.2.3", {}, {"", {}}, true, false, false, false, ""},
      {"fetch fails", "", NewError("update manifest returned 502"), {"", {}}, true, false, false, false,
       "auto-update: fetch latest manifest failed \u2014 will retry error=\"update manifest returned 502\""},
      {"upgrade fails", "1.3.0", {}, {"partial", NewError("manifest update failed: checksum mismatch")}, true, true,
       false, false, "auto-update: upgrade failed \u2014 will retry"},
      {"upgrade and restart", "1.3.0", {}, {"Downloaded", {}}, true, true, true, true,
       "auto-update: upgrade completed, restarting target=1.3.0"},
      {"upgrade, restart cannot be scheduled", "1.3.0", {}, {"Downloaded", {}}, false, true, false, false,
       "auto-update: restart could not be scheduled; resuming claims with the running version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture f;
    f.manifest.version = c.manifestVersion;
    f.manifest.err = c.fetchErr;
    FakeUpdateStep step(c.answer);
    f.updater->setUpdateStep(step.Func());
    SelfUpdater::selfUpdateOps ops = fakeOps(f.home.env, f.exe, f.manifest);
    if (!c.resolvable) ops.resolveSelfExecutable = [] { return Result<std::string>(Fail(NewError("gone"))); };
    f.updater->setSelfUpdateOps(ops);

    f.updater->tryAutoUpdate(Context::Background());

    EXPECT_EQ(f.manifest.fetches.load(), 1);
    EXPECT_EQ(step.Targets(), c.stepRuns ? std::vector<std::string>{"1.3.0"} : std::vector<std::string>{});
    EXPECT_EQ(f.updater->RestartBinary(), c.restarts ? f.exe : "");
    if (!c.logLine.empty()) {
      EXPECT_TRUE(hasLine(f.log, c.logLine));
    }
    if (c.manifestVersion == "1.2.3") {
      for (const auto& l : f.log.Lines()) EXPECT_NE(l.rfind("INF", 0), 0u) << l;
    }
    // The barrier decides whether a claim may start; a second check shows whether
    // updating was cleared.
    const bool claimed = f.gate.tryEnterClaim();
    EXPECT_EQ(claimed, !c.barrierHeld);
    // The probe's claim must be over before the second check, which would otherwise be deferred
    // because of it.
    if (claimed) f.gate.exitClaim();
    // After a failed upgrade, for instance, this check gets in and runs the step again; after a
    // scheduled restart it is turned away with the skip line. The comparison demands the line in
    // exactly that case.
    f.updater->tryAutoUpdate(Context::Background());
    EXPECT_EQ(hasLine(f.log, "auto-update: skip \u2014 update already in progress"), c.barrierHeld);
  }
}

TEST(AutoUpdate, AClaimInFlightDefersTheUpdateToTheNextCheck) {
  UpdateFixture f;
  ASSERT_TRUE(f.gate.tryEnterClaim());
  f.updater->tryAutoUpdate(Context::Background());
  // The manifest is fetched before the barrier is tried, so a deferred update has cost a fetch
  // although the step did not run.
  EXPECT_EQ(f.manifest.fetches.load(), 1);
  EXPECT_TRUE(hasLine(f.log, "auto-update: deferring \u2014 task or claim in flight at barrier check"));
  EXPECT_TRUE(f.step.Targets().empty());
  f.gate.exitClaim();

  // The claim is over: the next check goes ahead.
  f.updater->tryAutoUpdate(Context::Background());
  EXPECT_EQ(f.step.Targets(), std::vector<std::string>{"1.3.0"});
  EXPECT_FALSE(f.gate.tryEnterClaim());
}

}  // namespace
}  // namespace tavix::daemon
