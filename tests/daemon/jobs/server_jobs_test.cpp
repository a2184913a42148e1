// The jobs a heartbeat acknowledgement hands a runtime: each reports its result body
// to its route, results are retried on the jobs' clock by their schedule, and a job
// whose request is still running is not started a second time. The jobs run on
// threads of the fixture, in place of the daemon's short tasks, and report to the
// fake daemon API.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/owned_threads.h"
#include "base/scope_exit.h"
#include "daemon/daemon_services_fake.h"
#include "daemon/jobs/server_jobs.h"
#include "support/captured_log.h"
#include "support/fake_agents.h"
#include "support/fake_daemon_api.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

// The names in braces are what the tests read back with Param("runtime") and Param("request") to
// tell one request's result from another's.
constexpr std::string_view kModels = "POST /api/daemon/runtimes/{runtime}/models/{request}/result";
constexpr std::string_view kSkills = "POST /api/daemon/runtimes/{runtime}/local-skills/{request}/result";
constexpr std::string_view kImport = "POST /api/daemon/runtimes/{runtime}/local-skills/import/{request}/result";
constexpr std::string_view kAgents =
    "POST /api/daemon/runtimes/{runtime}/external-agents/discovery/{request}/result";
constexpr std::string_view kDeps = "POST /api/daemon/runtimes/{runtime}/dependencies/{request}/result";
constexpr std::string_view kFeishu = "POST /api/daemon/runtimes/{runtime}/feishu-docs/{request}/result";

// An acknowledgement goes in through Ack, its jobs run on the threads of `async`, and their
// results are read from the fake API with ResultOf. The fixture has the name of the class under
// test and hides it in this namespace, which is why the real one is written
// tavix::daemon::ServerJobs below.
class ServerJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    binDir = home.Join("bin");
    claudePath = testsupport::InstallFakeAgent(binDir, "claude", "echo 2.1.0");
    home.env.Set("PATH", binDir + ":/usr/bin:/bin");
  }
  // A job may still be in a retry wait on the manual clock when the test ends. Nobody moves that
  // clock any more, so the ended context is what lets it return and be joined.
  void TearDown() override {
    // As the daemon's stop: the jobs' context ends, then they are joined.
    cancelRoot();
    (void)async.JoinWithin(30s);
  }

  // The jobs of one runtime "r1" of `provider`; only "claude" has an agent program.
  void Start(serverJobServices services, const std::string& provider = "claude") {
    ServerJobsDeps deps;
    deps.env = home.env;
    deps.clock = clock;
    deps.client = NewClient(api.URL());
    deps.client->SetClock(clock);
    deps.logger = log.logger;
    deps.services = &daemonSide;
    // The jobs object holds a pointer to this index. A second Start replaces the index before the
    // old jobs object goes, so the fixture's threads must be joined before Start is called again.
    index = std::make_unique<runtimeIndex>(*this, provider);
    deps.runtimes = index.get();
    deps.agents = &agents;
    // Stands in for the updater and just notes the request. It runs on a job thread, hence the
    // lock, which readers of `updates` take as well.
    deps.handleUpdate = [this](const Context&, const std::string& runtimeID,
                               const DaemonHeartbeatPendingUpdate& update) {
      std::lock_guard lk(updatesMu);
      updates.push_back(runtimeID + "/" + update.ID + "/" + update.TargetVersion);
    };
    jobs = std::make_unique<tavix::daemon::ServerJobs>(std::move(deps));
    jobs->setServerJobServices(std::move(services));
  }

  // An acknowledgement for r1 carrying `pending`, as the heartbeats hand it on.
  void Ack(Json pending, const std::string& runtimeID = "r1") {
    // `pending` is a copy, so the two fields are added without touching the caller's object, which
    // a test may send again for another runtime.
    pending["runtime_id"] = runtimeID;
    pending["status"] = "online";
    DaemonHeartbeatAckPayload ack;
    ASSERT_FALSE(FromJSON(pending, ack));
    jobs->startServerJobs(root, runtimeID, ack);
  }

  // Polls up to 500 times, 10 ms apart, so for about 5 s, until the request has `atLeast` results,
  // and returns the body of that one. With atLeast = 2 the first result is passed over and the
  // second returned. On a timeout the test is marked failed and a null body returned.
  Json ResultOf(std::string_view route, const std::string& request, std::size_t atLeast = 1) {
    for (int i = 0; i < 500; ++i) {
      std::size_t seen = 0;
      for (const auto& c : api.Calls(route)) {
        if (c.Param("request") == request && ++seen == atLeast) {
          EXPECT_EQ(c.Param("runtime"), "r1");
          return c.Body();
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no result " << request << " on " << route;
    return Json();
  }

  std::size_t CallsFor(std::string_view route, const std::string& request) const {
    std::size_t n = 0;
    for (const auto& c : api.Calls(route)) n += c.Param("request") == request;
    return n;
  }

  // The condition is evaluated anew at each poll, so one with side effects repeats them. A last
  // look after the final pause catches a condition met during it.
  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  bool LogHas(std::string_view text) const {
    for (const auto& l : log.Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // The index of the first line with `text`, or -1.
  int LogIndex(std::string_view text) const {
    auto lines = log.Lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }

  testsupport::TempHome home;
  testsupport::FakeDaemonAPI api;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  testsupport::CapturedLog log;
  std::string binDir;
  std::string claudePath;
  std::atomic<int> rediscoveries{0};
  std::atomic<int> registrations{0};
  std::mutex updatesMu;
  std::vector<std::string> updates;  // runtime/update/target of each update started
  // Both halves come from a single WithCancel call. The pair must stay declared above `root` and
  // `cancelRoot`, since members are initialised in declaration order and those two copy from it.
  std::pair<Context, CancelFunc> rootAndCancel = WithCancel(Context::Background());
  const Context root = rootAndCancel.first;
  const CancelFunc cancelRoot = rootAndCancel.second;
  // The runtime index: runtime "r1" of the provider Start was given; registrations
  // are counted.
  struct runtimeIndex final : jobRuntimes {
    runtimeIndex(ServerJobs& t, std::string provider) : t(t), provider(std::move(provider)) {}
    std::optional<Runtime> findRuntime(const std::string& runtimeID) const override {
      if (runtimeID != "r1") return std::nullopt;
      Runtime rt;
      rt.ID = runtimeID;
      rt.Provider = provider;
      return rt;
    }
    void convergeRuntimeRegistrations(const Context&) override { ++t.registrations; }
    ServerJobs& t;
    std::string provider;
  };
  std::unique_ptr<runtimeIndex> index;
  // The agent programs: only "claude" has one; rediscoveries are counted.
  struct agentPrograms final : jobAgents {
    explicit agentPrograms(ServerJobs& t) : t(t) {}
    std::optional<std::string> agentPath(const Context&, const std::string& p) override {
      if (p != "claude") return std::nullopt;
      return t.claudePath;
    }
    std::vector<std::string> refreshAgentAvailability() override {
      ++t.rediscoveries;
      return std::vector<std::string>{};
    }
    ServerJobs& t;
  } agents{*this};
  // Only the address of `async` is taken here; the object itself is declared further down and
  // constructed later.
  fakeDaemonServices daemonSide{&async};  // the short tasks on `async`
  std::unique_ptr<tavix::daemon::ServerJobs> jobs;
  // Last, so that the jobs are joined before anything they touch goes.
  OwnedThreads async;
};

// One acknowledgement carries several jobs of different kinds, some of which fail. The results may
// come in any order, so each is waited for under its own request ID.
TEST_F(ServerJobs, TheJobsOfOneAcknowledgementReportTheirBodies) {
  serverJobServices services;
  std::atomic<int> listedFor{0};
  services.listModels = [&](const Context&, const std::string& provider,
                            const std::string& path) -> Result<std::vector<modelWire>> {
    EXPECT_EQ(provider, "claude");
    EXPECT_EQ(path, claudePath);
    ++listedFor;
    // The blanks are deliberate: the expected body has no description for "low", no provider for
    // m-big, and neither a default flag nor thinking levels for m-small.
    modelThinkingWire thinking{{{"low", "Low", ""}, {"high", "High", "Slower, deeper"}}, "low"};
    return std::vector<modelWire>{{"m-big", "Big", "", true, thinking}, {"m-small", "Small", "acme", false, {}}};
  };
  services.listLocalSkills = [](const std::string&) -> Result<serverJobServices::listing<runtimeLocalSkillSummary>> {
    return serverJobServices::listing<runtimeLocalSkillSummary>{
        {{"k1", "Review", "", "/h/.claude/skills/review", "claude", "", "", 2}}, true};
  };
  services.listLocalMcpServers =
      [](const std::string&) -> Result<serverJobServices::listing<runtimeLocalMcpServerSummary>> {
    // Fails on purpose. The skills result is still "completed", with an empty server list and
    // mcp_supported false, and the reason goes to the log.
    return Fail(NewError("resolve user home: no home"));
  };
  services.loadLocalSkillBundle = [](const std::string& provider,
                                     const std::string& key) -> Result<std::optional<runtimeLocalSkillBundle>> {
    if (key != "k1") return Fail(NewError("local skill not found"));
    return std::optional<runtimeLocalSkillBundle>(runtimeLocalSkillBundle{
        "Review", "", "# Review", "/h/.claude/skills/review", provider, {{"SKILL.md", "# Review", "", 8}}});
  };
  std::mutex docsMu;
  std::vector<std::string> docsAsked;
  services.documents = [&](const Context&, std::string_view kind, const DaemonHeartbeatPendingDocs& docs,
                           const Runtime& rt) {
    std::lock_guard lk(docsMu);
    docsAsked.push_back(std::string(kind) + " " + docs.ID + " " + docs.Kind + " " + rt.ID);
  };
  Start(std::move(services));

  Ack(Json::parse(R"({
    "pending_model_list":{"id":"m1"},
    "pending_local_skills":{"id":"s1"},
    "pending_local_skill_imports":[{"id":"i1","skill_key":"k1"},{"id":"i2","skill_key":"k9"}],
    "pending_local_skill_import":{"id":"i3","skill_key":"k1"},
    "pending_external_agent_discovery":{"id":"e1"},
    "pending_dependency_install":{"id":"d1","dependency":" zcode-acp-server"},
    "pending_feishu_docs":{"id":"f1","kind":"list"}})"));

  EXPECT_EQ(ResultOf(kModels, "m1"), Json::parse(R"({"status":"completed","models":[
      {"id":"m-big","label":"Big","default":true,"thinking":{"supported_levels":[
        {"value":"low","label":"Low"},{"value":"high","label":"High","description":"Slower, deeper"}],
        "default_level":"low"}},
      {"id":"m-small","label":"Small","provider":"acme"}],"supported":true})"));
  // A failed MCP listing leaves the skills to show.
  EXPECT_EQ(ResultOf(kSkills, "s1"), Json::parse(R"({"status":"completed","skills":[
      {"key":"k1","name":"Review","source_path":"/h/.claude/skills/review","provider":"claude","file_count":2}],
      "supported":true,"mcp_servers":[],"mcp_supported":false})"));
  EXPECT_TRUE(LogHas("runtime local MCP discovery failed"));
  EXPECT_EQ(ResultOf(kImport, "i1"), Json::parse(R"({"status":"completed","skill":{"name":"Review",
      "content":"# Review","source_path":"/h/.claude/skills/review","provider":"claude",
      "files":[{"path":"SKILL.md","content":"# Review","size_bytes":8}]}})"));
  EXPECT_EQ(ResultOf(kImport, "i2"), Json::parse(R"({"status":"failed","error":"local skill not found"})"));
  // No discovery for this provider: an empty list, not a failure.
  EXPECT_EQ(ResultOf(kAgents, "e1"), Json::parse(R"({"status":"completed","agents":[],"supported":false})"));
  // The leading blank in the requested name is intended: the name is not trimmed, so it matches no
  // known dependency and is quoted back as it came.
  EXPECT_EQ(ResultOf(kDeps, "d1"),
            Json::parse(R"({"status":"failed","error":"this daemon build cannot install dependency \" zcode-acp-server\""})"));
  // Document requests go to the connectors, which answer them themselves.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(docsMu);
    return docsAsked == std::vector<std::string>{"feishu_docs f1 list r1"};
  }));
  EXPECT_TRUE(api.Calls(kFeishu).empty());
  // The single import stands only when the list is empty.
  EXPECT_EQ(CallsFor(kImport, "i3"), 0u);
  EXPECT_EQ(listedFor.load(), 1);
}

TEST_F(ServerJobs, AnUpdateNeedsNoRuntimeRecordButEveryOtherJobDoes) {
  Start({});
  const Json pending = Json::parse(R"({"pending_update":{"id":"u1","target_version":"2.0.0"},
      "pending_model_list":{"id":"m1"},"pending_local_skills":{"id":"s1"}})");
  // A runtime that left the index meanwhile: only the update starts.
  Ack(pending, "r-gone");
  (void)async.JoinWithin(30s);
  {
    std::lock_guard lk(updatesMu);
    EXPECT_EQ(updates, std::vector<std::string>{"r-gone/u1/2.0.0"});
  }
  // The threads were joined first, so an empty list means that no such job was started, not that
  // its report is still on the way.
  EXPECT_TRUE(api.Calls(kModels).empty());
  EXPECT_TRUE(api.Calls(kSkills).empty());

  Ack(pending);
  ResultOf(kModels, "m1");
  ResultOf(kSkills, "s1");
  (void)async.JoinWithin(30s);
  std::lock_guard lk(updatesMu);
  EXPECT_EQ(updates, (std::vector<std::string>{"r-gone/u1/2.0.0", "r1/u1/2.0.0"}));
}

// The server asks for a share refresh: it runs in the background, for whichever
// runtime's acknowledgement asked, runtime record or not; without a share runtime the
// request is only logged.
TEST_F(ServerJobs, AShareConfigurationRequestStartsTheShareRefresh) {
  std::atomic<int> refreshes{0};
  serverJobServices services;
  services.refreshShareConfig = [&] { ++refreshes; };
  Start(std::move(services));
  Ack(Json::parse(R"({"pending_share_config":true})"), "r-gone");
  Ack(Json::parse(R"({"pending_share_config":false})"));
  (void)async.JoinWithin(30s);
  // Two acknowledgements, one refresh: the first counts although r-gone has no record, the second
  // carries false and starts nothing.
  EXPECT_EQ(refreshes, 1);

  // The earlier jobs were joined above, so nothing still uses the index and services that this
  // second Start replaces.
  Start({});
  Ack(Json::parse(R"({"pending_share_config":true})"));
  EXPECT_TRUE(LogHas("share configuration refresh requested; no share runtime"));
}

// The provider is codex, for which agentPrograms has no path. The jobs that need the program fail
// on that; the skill jobs fail on their own services instead.
TEST_F(ServerJobs, JobsOfAProviderWithoutItsProgramOrWithFailingServicesReportFailures) {
  serverJobServices services;
  services.listModels = [](const Context&, const std::string&, const std::string&) -> Result<std::vector<modelWire>> {
    ADD_FAILURE() << "no program, no listing";
    return std::vector<modelWire>{};
  };
  services.listLocalSkills = [](const std::string&) -> Result<serverJobServices::listing<runtimeLocalSkillSummary>> {
    return Fail(NewError("read skills folder: permission denied"));
  };
  Start(std::move(services), "codex");

  Ack(Json::parse(R"({"pending_model_list":{"id":"m1"},"pending_external_agent_discovery":{"id":"e1"},
                      "pending_local_skills":{"id":"s1"},"pending_local_skill_import":{"id":"i1","skill_key":"x"}})"));

  EXPECT_EQ(ResultOf(kModels, "m1"),
            Json::parse(R"({"status":"failed","error":"no agent configured for provider \"codex\""})"));
  EXPECT_EQ(ResultOf(kAgents, "e1"),
            Json::parse(R"({"status":"failed","error":"no agent configured for provider \"codex\""})"));
  EXPECT_EQ(ResultOf(kSkills, "s1"),
            Json::parse(R"({"status":"failed","error":"read skills folder: permission denied"})"));
  // No bundle loader was set, which the job reports as a provider without local skills. The single
  // import field is honoured here, as no import list comes with it.
  EXPECT_EQ(ResultOf(kImport, "i1"),
            Json::parse(R"({"status":"failed","error":"provider \"codex\" does not expose runtime local skills"})"));
}

// The first request finds no desktop application and is refused; the test then creates it and asks
// again under a new ID. The refusal must come before npm is run or agents are looked for.
TEST_F(ServerJobs, TheBridgeInstallReportsItsFailureThenInstallsAndRegistersTheNewProgram) {
  serverJobServices services;
  ZcodeBridge bridge;
  bridge.env = home.env;
  // Answers with nothing, so the shell setup of the machine that runs the test has no influence.
  bridge.loginShell = [](const Env&, const std::vector<std::string>&) { return ShellResolved{}; };
  std::atomic<int> npmRuns{0};
  // Starts no process. Whatever command comes in succeeds, but an install with three arguments
  // also puts the fake program on PATH, where the search after the installation can find it.
  bridge.run = [&](const Context&, const ProcessSpec& spec) -> Result<ProcessResult> {
    ProcessResult r;
    r.exitCode = 0;
    if (spec.args.size() == 3 && spec.args[0] == "install") {
      ++npmRuns;
      testsupport::InstallFakeAgent(binDir, "zcode-acp-server", "echo 0.42.5");
      r.out = "added 1 package";
    }
    return r;
  };
  services.zcodeBridge = bridge;
  testsupport::InstallFakeAgent(binDir, "npm", "exit 0");
  Start(std::move(services));

  // No desktop application yet: the installer refuses and says why.
  Ack(Json::parse(R"({"pending_dependency_install":{"id":"d1","dependency":"zcode-acp-server"}})"));
  Json failed = ResultOf(kDeps, "d1");
  EXPECT_EQ(failed.value("status", ""), "failed");
  EXPECT_NE(failed.value("error", "").find("ZCode desktop app not found"), std::string::npos) << failed;
  EXPECT_TRUE(LogHas("dependency install failed"));
  EXPECT_EQ(npmRuns.load(), 0);
  EXPECT_EQ(rediscoveries.load(), 0);

  ASSERT_FALSE(MkdirAll(home.Join("Applications/ZCode.app"), 0755));
  Ack(Json::parse(R"({"pending_dependency_install":{"id":"d2","dependency":"zcode-acp-server"}})"));
  // The delimiter j is needed: the text contains a closing bracket followed by a quote, in "locked
  // (uchg)", which would end a literal without a delimiter.
  EXPECT_EQ(ResultOf(kDeps, "d2"), Json::parse(R"j({"status":"completed","hardening":"locked (uchg)"})j"));
  EXPECT_EQ(npmRuns.load(), 1);
  EXPECT_TRUE(LogHas("dependency installed"));
  EXPECT_TRUE(LogHas("post-install agent discovery"));
  // The new program is looked for and its runtime registered at once.
  EXPECT_EQ(rediscoveries.load(), 1);
  EXPECT_EQ(registrations.load(), 1);
}

TEST_F(ServerJobs, ResultReportsFollowTheirRetrySchedulesOnTheClock) {
  Start({});
  // A 429 ends the report at the first attempt. Had it been retried, its own 500 ms wait would
  // upset the counts of recorded waits below.
  api.Script(kModels, testsupport::Reply::Status(429));
  api.Script(kAgents, testsupport::Reply::Status(503));
  api.Script(kSkills, {testsupport::Reply::Status(500), testsupport::Reply::JSON(200, Json::object())});
  Ack(Json::parse(R"({"pending_model_list":{"id":"m1"}})"));
  ASSERT_TRUE(api.WaitForCalls(kModels, 1));
  ASSERT_TRUE(Eventually([&] { return LogHas("runtime async report rejected"); }));

  // 503: four attempts, after waits of 0, 0.5, 2 and 4 s on the daemon's clock.
  Ack(Json::parse(R"({"pending_external_agent_discovery":{"id":"e1"}})"));
  ASSERT_TRUE(api.WaitForCalls(kAgents, 1));
  // Each pair is a wait and the number of calls once it has passed. For {2s, 3}: when the 2 s wait
  // is on record two calls were made, and advancing by 2 s lets the third through.
  const std::pair<Duration, std::size_t> steps[] = {{500ms, 2}, {2s, 3}, {4s, 4}};
  for (const auto& [wait, calls] : steps) {
    // The wait must be on record before the clock moves, or the advance would be lost and the job
    // would sleep on. `wait` is copied by an init-capture because C++17 lambdas cannot capture a
    // structured binding directly.
    ASSERT_TRUE(Eventually([&, wait = wait] {
      auto s = clock->Sleeps();
      return std::count(s.begin(), s.end(), wait) == 1;
    })) << wait.count();
    EXPECT_EQ(api.Calls(kAgents).size(), calls - 1);
    clock->Advance(wait);
    ASSERT_TRUE(api.WaitForCalls(kAgents, calls));
  }
  ASSERT_TRUE(Eventually([&] { return LogHas("runtime async report exhausted retries"); }));
  EXPECT_EQ(api.Calls(kAgents).size(), 4u);

  // A 429 is not retried.
  EXPECT_EQ(api.Calls(kModels).size(), 1u);

  // 500 then 200: the second attempt succeeds and says so.
  Ack(Json::parse(R"({"pending_local_skills":{"id":"s1"}})"));
  ASSERT_TRUE(api.WaitForCalls(kSkills, 1));
  ASSERT_TRUE(Eventually([&] {
    auto s = clock->Sleeps();
    // Two, not one: the record still holds the 500 ms wait of e1, and the second is the one of s1.
    return std::count(s.begin(), s.end(), Duration(500ms)) == 2;
  }));
  clock->Advance(500ms);
  ASSERT_TRUE(api.WaitForCalls(kSkills, 2));
  ASSERT_TRUE(Eventually([&] { return LogHas("runtime async report succeeded after retry"); }));
  EXPECT_NE(log.Lines()[LogIndex("succeeded after retry")].find("attempt=2"), std::string::npos);
}

// The first m1 is held inside its model listing, so the repeated request meets a running job for
// certain, not by luck of timing.
TEST_F(ServerJobs, AJobStillRunningIsNotStartedAgainForTheSameRequest) {
  // Shared with the jobs, which may outlive this body until the daemon stops.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> runs{0};
    void Open() {
      {
        // The flag is set under the lock, so a waiter cannot miss the change between testing it
        // and going to sleep.
        std::lock_guard lk(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  serverJobServices services;
  services.listModels = [gate](const Context&, const std::string&,
                               const std::string&) -> Result<std::vector<modelWire>> {
    ++gate->runs;
    std::unique_lock lk(gate->mu);
    gate->cv.wait(lk, [&] { return gate->open; });
    return std::vector<modelWire>{};
  };
  Start(std::move(services));
  // An ASSERT may leave the body while a job is still held. The gate is then opened all the same;
  // otherwise TearDown would wait its full 30 s for that job.
  ScopeExit openOnExit([gate] { gate->Open(); });

  Ack(Json::parse(R"({"pending_model_list":{"id":"m1"}})"));
  ASSERT_TRUE(Eventually([&] { return gate->runs.load() == 1; }));
  Ack(Json::parse(R"({"pending_model_list":{"id":"m1"}})"));
  ASSERT_TRUE(Eventually([&] { return LogHas("server job already running; not starting it again"); }));
  // Another request of the same kind is a job of its own.
  Ack(Json::parse(R"({"pending_model_list":{"id":"m2"}})"));
  // m1 is still held at this point, so m2 runs beside it: the check goes by request, not by kind
  // alone.
  ASSERT_TRUE(Eventually([&] { return gate->runs.load() == 2; }));
  gate->Open();
  ResultOf(kModels, "m1");
  ResultOf(kModels, "m2");
  EXPECT_EQ(CallsFor(kModels, "m1"), 1u);

  // Once it is over, the same request may run again: the server repeats it until
  // its result arrived, and the job ends only just after reporting.
  ASSERT_TRUE(Eventually([&] {
    // Sent anew with each poll, because an acknowledgement that arrives before the old job has
    // ended is turned away. More than one may get through, hence >= 3.
    Ack(Json::parse(R"({"pending_model_list":{"id":"m1"}})"));
    return gate->runs.load() >= 3;
  }));
  ResultOf(kModels, "m1", 2);
}

}  // namespace
}  // namespace tavix::daemon
