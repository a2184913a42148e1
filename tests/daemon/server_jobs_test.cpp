// The jobs a heartbeat acknowledgement hands a runtime: each reports its result body
// to its route, results are retried on the daemon's clock by their schedule, and a
// job whose request is still running is not started a second time. Acknowledgements
// arrive over the fake WebSocket, which the daemon answers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/fs.h"
#include "daemon_fixture.h"
#include "support/fake_ws.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

// The text is a lookup key of the fake API: Script and Calls are given the same string, and the
// braced names are what Param reads back. ResultOf and CallsFor depend on each result route here
// having a {request} segment, and ResultOf also on {runtime}.
constexpr std::string_view kModels = "POST /api/daemon/runtimes/{runtime}/models/{request}/result";
constexpr std::string_view kSkills = "POST /api/daemon/runtimes/{runtime}/local-skills/{request}/result";
constexpr std::string_view kImport = "POST /api/daemon/runtimes/{runtime}/local-skills/import/{request}/result";
constexpr std::string_view kAgents =
    "POST /api/daemon/runtimes/{runtime}/external-agents/discovery/{request}/result";
constexpr std::string_view kDeps = "POST /api/daemon/runtimes/{runtime}/dependencies/{request}/result";
constexpr std::string_view kFeishu = "POST /api/daemon/runtimes/{runtime}/feishu-docs/{request}/result";

// Runs a whole daemon with one runtime, r1. A test calls Start with the services it wants, pushes
// jobs with Ack and reads the reports from the fake API with ResultOf. Waiting in the helpers uses
// real time, while the daemon's retry waits follow the fixture's clock and need it to be advanced.
class ServerJobs : public DaemonFixture {
 protected:
  void TearDown() override {
    // The endpoint goes before the fixture: stop the daemon while it is still there.
    if (daemon && running.valid()) {
      Stop();
      // The wait must follow Stop, or it would last as long as the daemon runs. Once it returns,
      // the run is over and the endpoint, a member of this class and so destroyed ahead of the
      // base fixture, has no user left.
      running.wait();
    }
    DaemonFixture::TearDown();
  }

  // Gives the daemon one workspace and, on registration, one online runtime for the chosen
  // provider. The id r1 is fixed because Ack addresses it and ResultOf expects it in the path.
  void ScriptRuntime(const std::string& provider) {
    api.Script("GET /api/daemon/workspaces",
               testsupport::Reply::JSON(200, Json::parse(R"([{"id":"w1","name":"One"}])")));
    api.Script("POST /api/daemon/register",
               testsupport::Reply::JSON(200, Json{{"runtimes", Json::array({Json{{"id", "r1"},
                                                                                    {"name", "Agent"},
                                                                                    {"provider", provider},
                                                                                    {"status", "online"}}})},
                                                  {"repos", Json::array()},
                                                  {"repos_version", "v1"}}));
  }

  // The endpoint and the two scripted answers go in before StartRun, as the daemon asks for its
  // workspaces and registers while starting up. Returning after the first socket connection means
  // that a following Ack has someone to receive it.
  void Start(serverJobServices services, const std::string& provider = "claude") {
    endpoint.Install(api.Server());
    ScriptRuntime(provider);
    Config cfg = BaseConfig();
    // Long enough that no other wait of the daemon matches a retry's.
    cfg.HeartbeatInterval = 1h;
    cfg.PollInterval = 1h;
    Make(std::move(cfg));
    daemon->setServerJobServices(std::move(services));
    StartRun();
    WaitForPort();
    ASSERT_TRUE(endpoint.WaitForConnections(1));
  }

  // An acknowledgement for r1 carrying `jobs`, pushed over the socket.
  void Ack(Json jobs) {
    // The argument is a copy, so adding the two fields of the envelope leaves the caller's JSON as
    // it was.
    jobs["runtime_id"] = "r1";
    jobs["status"] = "online";
    ASSERT_TRUE(endpoint.Push(Json{{"type", "daemon:heartbeat_ack"}, {"payload", jobs}}.dump()));
  }

  // Polls the recorded calls for up to 500 rounds of 10 ms, about 5 s of real time, and returns
  // the body of the atLeast-th report for this request. With atLeast 2 the first report is passed
  // over, which is how a repeated run is told from the earlier one.
  Json ResultOf(std::string_view route, const std::string& request, std::size_t atLeast = 1) {
    for (int i = 0; i < 500; ++i) {
      // Counting restarts in each round because Calls hands back the whole record from the start;
      // a count carried over would take one report for several.
      std::size_t seen = 0;
      for (const auto& c : api.Calls(route)) {
        if (c.Param("request") == request && ++seen == atLeast) {
          EXPECT_EQ(c.Param("runtime"), "r1");
          return c.Body();
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    // A function that returns a value cannot use a fatal assertion, so the miss is recorded and a
    // null Json goes back, which then fails the caller's comparison too.
    ADD_FAILURE() << "no result " << request << " on " << route;
    return Json();
  }

  // Adds each comparison as 0 or 1 and looks once, without waiting. A count of 0 therefore says
  // something only when the reports of interest had their time to arrive.
  std::size_t CallsFor(std::string_view route, const std::string& request) const {
    std::size_t n = 0;
    for (const auto& c : api.Calls(route)) n += c.Param("request") == request;
    return n;
  }

  // The condition may run up to 501 times, so it must bear repetition; one caller below pushes a
  // new acknowledgement on each try. The last call after the loop still catches a condition met
  // during the final 10 ms.
  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  testsupport::FakeWSEndpoint endpoint;
};

TEST_F(ServerJobs, TheJobsOfOneAcknowledgementReportTheirBodies) {
  serverJobServices services;
  // Atomic because the daemon's job writes it while the test body reads it.
  std::atomic<int> listedFor{0};
  services.listModels = [&](const Context&, const std::string& provider,
                            const std::string& path) -> Result<std::vector<modelWire>> {
    EXPECT_EQ(provider, "claude");
    EXPECT_EQ(path, claudePath);
    ++listedFor;
    // The values cover both forms of each optional field. In the expected body the empty
    // description of "low", the empty provider of m-big, and the false default and empty thinking
    // of m-small are left out instead of being sent empty.
    modelThinkingWire thinking{{{"low", "Low", ""}, {"high", "High", "Slower, deeper"}}, "low"};
    return std::vector<modelWire>{{"m-big", "Big", "", true, thinking}, {"m-small", "Small", "acme", false, {}}};
  };
  services.listLocalSkills = [](const std::string&) -> Result<serverJobServices::listing<runtimeLocalSkillSummary>> {
    return serverJobServices::listing<runtimeLocalSkillSummary>{
        {{"k1", "Review", "", "/h/.claude/skills/review", "claude", "", "", 2}}, true};
  };
  // Fails on purpose beside a skills listing that works: the report stays completed, with an empty
  // mcp_servers and mcp_supported false.
  services.listLocalMcpServers =
      [](const std::string&) -> Result<serverJobServices::listing<runtimeLocalMcpServerSummary>> {
    return Fail(NewError("resolve user home: no home"));
  };
  // Knows the key k1 alone, so the import of k9 below takes the failing path. The provider is
  // copied into the bundle, which lets the expected body show which one the daemon passed in.
  services.loadLocalSkillBundle = [](const std::string& provider,
                                     const std::string& key) -> Result<std::optional<runtimeLocalSkillBundle>> {
    if (key != "k1") return Fail(NewError("local skill not found"));
    return std::optional<runtimeLocalSkillBundle>(runtimeLocalSkillBundle{
        "Review", "", "# Review", "/h/.claude/skills/review", provider, {{"SKILL.md", "# Review", "", 8}}});
  };
  Start(std::move(services));

  // One acknowledgement with every kind of job at once. Import i3 names the same key as i1 and
  // differs only in its request id, so the id in the report's path is what shows whether the
  // single import ran.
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
  // Each entry of the import list has its own request id and its own report, so i2 can fail while
  // i1 completes.
  EXPECT_EQ(ResultOf(kImport, "i2"), Json::parse(R"({"status":"failed","error":"local skill not found"})"));
  // No discovery for this provider: an empty list, not a failure.
  EXPECT_EQ(ResultOf(kAgents, "e1"), Json::parse(R"({"status":"completed","agents":[],"supported":false})"));
  // The space in front of the dependency comes back inside the quotes: the name is reported as it
  // was sent, not trimmed.
  EXPECT_EQ(ResultOf(kDeps, "d1"),
            Json::parse(R"({"status":"failed","error":"this daemon build cannot install dependency \" zcode-acp-server\""})"));
  EXPECT_EQ(ResultOf(kFeishu, "f1"),
            Json::parse(R"({"status":"failed","error":"this daemon build has no document connectors"})"));
  // The single import stands only when the list is empty.
  EXPECT_EQ(CallsFor(kImport, "i3"), 0u);
  EXPECT_EQ(listedFor.load(), 1);
}

// Here the provider has no program configured. Discovery then reports a failure, where the
// configured provider of the test above got a completed, empty list.
TEST_F(ServerJobs, JobsOfAProviderWithoutItsProgramOrWithFailingServicesReportFailures) {
  serverJobServices services;
  services.listModels = [](const Context&, const std::string&, const std::string&) -> Result<std::vector<modelWire>> {
    ADD_FAILURE() << "no program, no listing";
    return std::vector<modelWire>{};
  };
  // Unlike a failed MCP listing, a failed skills listing makes the whole report a failure that
  // carries the service's own message.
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
  // No loadLocalSkillBundle is set in this test; the import still gets an answer, so the server is
  // not left waiting for a result.
  EXPECT_EQ(ResultOf(kImport, "i1"),
            Json::parse(R"({"status":"failed","error":"provider \"codex\" does not expose runtime local skills"})"));
}

TEST_F(ServerJobs, TheBridgeInstallReportsItsFailureThenInstallsAndRegistersTheNewProgram) {
  serverJobServices services;
  ZcodeBridge bridge;
  bridge.env = home.env;
  // Answers with an empty result, so no login shell of the machine has a say in the test.
  bridge.loginShell = [](const Env&, const std::vector<std::string>&) { return ShellResolved{}; };
  std::atomic<int> npmRuns{0};
  // Takes the place of running processes. Three arguments starting with "install" count as the
  // package install and put the new program into binDir; any other command just exits with 0 and
  // prints nothing.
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
  // What the rediscovery after the install finds.
  probed = {{"claude", AgentEntry{claudePath, "claude", ""}}};
  Start(std::move(services));

  // No desktop application yet: the installer refuses and says why.
  Ack(Json::parse(R"({"pending_dependency_install":{"id":"d1","dependency":"zcode-acp-server"}})"));
  // The fields are read one by one because only part of the error text is fixed. value() falls
  // back to "" for a missing key, so a wrong body shows up as a failed comparison.
  Json failed = ResultOf(kDeps, "d1");
  EXPECT_EQ(failed.value("status", ""), "failed");
  EXPECT_NE(failed.value("error", "").find("ZCode desktop app not found"), std::string::npos) << failed;
  EXPECT_TRUE(LogHas("dependency install failed"));
  // The refusal comes before any install is tried.
  EXPECT_EQ(npmRuns.load(), 0);

  // This directory is the one thing that changes between d1 and d2, so it decides the outcome. An
  // Error is true when something went wrong, hence ASSERT_FALSE for success.
  ASSERT_FALSE(MkdirAll(home.Join("Applications/ZCode.app"), 0755));
  Ack(Json::parse(R"({"pending_dependency_install":{"id":"d2","dependency":"zcode-acp-server"}})"));
  // The delimiter j is needed: the text holds a closing parenthesis followed by a quote, which
  // would end a plain raw string after "uchg".
  EXPECT_EQ(ResultOf(kDeps, "d2"), Json::parse(R"j({"status":"completed","hardening":"locked (uchg)"})j"));
  EXPECT_EQ(npmRuns.load(), 1);
  EXPECT_TRUE(LogHas("dependency installed"));
  EXPECT_TRUE(LogHas("post-install agent discovery"));
}

TEST_F(ServerJobs, ResultReportsFollowTheirRetrySchedulesOnTheClock) {
  // No services are given because the content of the reports does not matter here, only when they
  // are sent again.
  Start({});
  api.Script(kModels, testsupport::Reply::Status(429));
  api.Script(kAgents, testsupport::Reply::Status(503));
  api.Script(kSkills, {testsupport::Reply::Status(500), testsupport::Reply::JSON(200, Json::object())});
  Ack(Json::parse(R"({"pending_model_list":{"id":"m1"}})"));
  ASSERT_TRUE(api.WaitForCalls(kModels, 1));
  // This log line marks the end of m1's report. Waiting for it gives the later count of one models
  // call its meaning: no retry is still to come.
  ASSERT_TRUE(Eventually([&] { return LogHas("runtime async report rejected"); }));

  // 503: four attempts, after waits of 0, 0.5, 2 and 4 s on the daemon's clock.
  Ack(Json::parse(R"({"pending_external_agent_discovery":{"id":"e1"}})"));
  ASSERT_TRUE(api.WaitForCalls(kAgents, 1));
  // Each row is a wait and the number of calls after it. One call is there at first; 500 ms brings
  // the second, 2 s the third and 4 s the fourth. The wait of 0 has no row, as the first attempt
  // goes out at once.
  const std::pair<Duration, std::size_t> steps[] = {{500ms, 2}, {2s, 3}, {4s, 4}};
  for (const auto& [wait, calls] : steps) {
    // The sleep has to be on record before the clock moves, or the advance could pass before the
    // daemon starts to wait. The capture wait = wait makes a plain variable of the structured
    // binding, which a lambda cannot portably capture by reference.
    ASSERT_TRUE(Eventually([&, wait = wait] {
      auto s = clock->Sleeps();
      return std::count(s.begin(), s.end(), wait) == 1;
    })) << wait.count();
    // Until the clock is advanced the next attempt must not have gone out.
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
  // Sleeps keeps the whole history: the first 500 ms belongs to e1 above, so s1 is waiting once
  // there are two.
  ASSERT_TRUE(Eventually([&] {
    auto s = clock->Sleeps();
    return std::count(s.begin(), s.end(), Duration(500ms)) == 2;
  }));
  clock->Advance(500ms);
  ASSERT_TRUE(api.WaitForCalls(kSkills, 2));
  ASSERT_TRUE(Eventually([&] { return LogHas("runtime async report succeeded after retry"); }));
  EXPECT_NE(log.Lines()[LogIndex("succeeded after retry")].find("attempt=2"), std::string::npos);
}

TEST_F(ServerJobs, AJobFromAnHTTPHeartbeatEndsWhenTheDaemonStops) {
  // Only the first answer carries a job. The last reply of a script keeps being served, so later
  // heartbeats bring no further work.
  api.Script("POST /api/daemon/heartbeat",
             {testsupport::Reply::JSON(200, Json::parse(R"({"runtime_id":"r1","pending_model_list":{"id":"m1"}})")),
              testsupport::Reply::JSON(200, Json::parse(R"({"runtime_id":"r1","status":"online"})"))});
  api.Script(kModels, testsupport::Reply::Status(503));
  Start({});
  // The first HTTP tick comes within an interval; the socket stays silent.
  ASSERT_TRUE(Eventually([&] {
    // Moves the clock in steps of a minute and gives the woken sleepers up to a second to park
    // again. A wait that runs out just ends this round, so its result is dropped.
    const std::size_t parked = clock->Sleepers();
    clock->Advance(1min);
    (void)clock->WaitForSleepers(parked, 1s);
    return !api.Calls("POST /api/daemon/heartbeat").empty();
  }));
  // From here on the clock stands still, so the wait after the 503 can end by cancellation alone.
  ASSERT_TRUE(api.WaitForCalls(kModels, 1));
  // The daemon stops while the report waits for its next attempt.
  Stop();
  EXPECT_TRUE(Is(RunResult(), ErrCanceled));
  EXPECT_TRUE(LogHas("runtime async report cancelled"));
  EXPECT_FALSE(LogHas("runtime async report exhausted retries"));
}

TEST_F(ServerJobs, AJobStillRunningIsNotStartedAgainForTheSameRequest) {
  // Shared with the jobs, which may outlive this body until the daemon stops.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    // Kept outside the mutex so that the test can poll it while jobs are blocked on the gate.
    std::atomic<int> runs{0};
    // The flag is set under the mutex, so a job between testing it and going to sleep cannot miss
    // the wake-up. The gate stays open afterwards, and later runs pass straight through.
    void Open() {
      {
        std::lock_guard lk(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  serverJobServices services;
  // Captures the shared pointer by value, which keeps the gate alive for a job that ends after the
  // test body.
  services.listModels = [gate](const Context&, const std::string&,
                               const std::string&) -> Result<std::vector<modelWire>> {
    // Counted before the wait, so a count of 1 shows a job that has started and is now held.
    ++gate->runs;
    std::unique_lock lk(gate->mu);
    gate->cv.wait(lk, [&] { return gate->open; });
    return std::vector<modelWire>{};
  };
  Start(std::move(services));
  // A failed ASSERT leaves the body early. Without this destructor the held job would then stay
  // blocked and the wait in TearDown might not end.
  struct OpenOnExit {
    std::shared_ptr<Gate> gate;
    ~OpenOnExit() { gate->Open(); }
  } openOnExit{gate};

  Ack(Json::parse(R"({"pending_model_list":{"id":"m1"}})"));
  ASSERT_TRUE(Eventually([&] { return gate->runs.load() == 1; }));
  Ack(Json::parse(R"({"pending_model_list":{"id":"m1"}})"));
  ASSERT_TRUE(Eventually([&] { return LogHas("server job already running; not starting it again"); }));
  // Another request of the same kind is a job of its own.
  Ack(Json::parse(R"({"pending_model_list":{"id":"m2"}})"));
  // The total of 2 is one run for m1 and one for m2, so the repeated m1 started nothing.
  ASSERT_TRUE(Eventually([&] { return gate->runs.load() == 2; }));
  gate->Open();
  ResultOf(kModels, "m1");
  ResultOf(kModels, "m2");
  EXPECT_EQ(CallsFor(kModels, "m1"), 1u);

  // Once it is over, the same request may run again: the server repeats it until
  // its result arrived, and the job ends only just after reporting.
  ASSERT_TRUE(Eventually([&] {
    // Pushed again on each try because an acknowledgement that arrives while m1 is just ending is
    // turned away. Several may get through, hence at least 3 runs and not exactly 3.
    Ack(Json::parse(R"({"pending_model_list":{"id":"m1"}})"));
    return gate->runs.load() >= 3;
  }));
  // Asks for the second report of m1, as the first is already on record.
  ResultOf(kModels, "m1", 2);
}

}  // namespace
}  // namespace tavix::daemon
