/*
 * Follows a command from its first word to a closed run record: the program name is inferred, the
 * program is looked up, the issue is resolved, a POST creates the record, one PATCH marks it
 * running and another closes it with the outcome. The fixture answers these requests from a fake
 * server and puts a stub program in a temporary home. Tests that get as far as the provider
 * replace a process-wide hook, which the fixture saves and puts back. Each command test calls the
 * fixture's run helper and then checks the returned error and the requests the server recorded.
 */
#include "base/fs.h"
#include "localrun/run.h"

#include "localrun/dispatch.h"
#include "localrun/reporter.h"
#include "localrun/usage.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace tavix::localrun {
namespace {

// Only what follows the last slash counts, blanks around it are dropped and so is a lower-case
// .exe ending: "dir/ claude " gives "claude". The ending is matched by case, so CLAUDE.EXE stays
// whole, and ".exe" leaves an empty name.
TEST(InferCLIName, LastPathElementWithoutExe) {
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"/opt/bin/claude", "claude"}, {"claude.exe", "claude"},   {"/usr/local/bin/claude", "claude"},
      {".exe", ""},                   {"CLAUDE.EXE", "CLAUDE.EXE"}, {"   ", ""},
      {"a.exe", "a"},                {"dir/ claude ", "claude"},
  };
  for (const auto& c : cases) EXPECT_EQ(inferCLIName(c.word), c.want) << c.word;
}

TEST(LocalRunHeartbeat, StopIsIdempotentAndNothingStartsWithoutRun) {
  // Atomic because the beats are counted while this thread is polling the same counter.
  std::atomic<int> beats{0};
  auto patcher = [&](const Context&, const std::string& path, const OrderedJson& body) {
    // The slash in the run ID "r/1" is escaped, so the ID stays one segment of the path.
    EXPECT_EQ(path, "/api/local-runs/r%2F1");
    EXPECT_EQ(body.dump(), R"({"status":"running"})");
    ++beats;
    return Error();
  };
  // An empty run ID still yields a stop function that can be called, even twice. A beat sent for
  // it would fail the path check in the patcher.
  auto none = startLocalRunHeartbeat(patcher, "", std::chrono::milliseconds(1));
  none();
  none();
  auto stop = startLocalRunHeartbeat(patcher, "r/1", std::chrono::milliseconds(5));
  while (beats.load() < 2) std::this_thread::yield();
  stop();
  // Read after the stop, since further beats may land between the end of the loop and the stop.
  int after = beats.load();
  stop();
  EXPECT_EQ(beats.load(), after);  // no beat once stopped
}

constexpr const char* kIssueID = "0190a4d2-1111-7222-8333-944455556666";

// The command against the fake server, with the provider start replaced.
class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user's reference is resolved first; the POST below is addressed by the ID from this
    // reply, not by PEL-12.
    server.On("GET", "/api/issues/PEL-12", testsupport::Reply::JSON(200, {{"id", kIssueID}, {"identifier", "PEL-12"}}));
    server.On("POST", std::string("/api/issues/") + kIssueID + "/local-runs",
              testsupport::Reply::JSON(201, {{"id", "run-1"}}));
    saved = executeLocalCLIForRun();
    // An installed claude, found on the PATH the command is given.
    std::string bin = home.Join("bin");
    ASSERT_FALSE(MkdirAll(bin, 0755));
    ASSERT_FALSE(WriteFileAtomic(JoinPath(bin, "claude"), "#!/bin/sh\nexit 0\n", 0755));
    // Kept in a member so that a test can change the PATH before it calls run().
    path = bin + ":/usr/bin:/bin";
  }
  // The replacements capture locals of a test body by reference, so one left installed could be
  // called after those locals are gone.
  void TearDown() override { executeLocalCLIForRun() = saved; }
  Error run(const std::vector<std::string>& command = {"claude"}) {
    cli::CommandEnv e;
    e.io.in = &in;
    e.io.out = &out;
    e.io.err = &err;
    e.env = home.env;
    e.env.Set("PATH", path);
    e.workDir = home.Path();
    std::string url = server.URL();
    Env clientEnv = home.env;
    // The factory captures copies, so it does not depend on the locals of run().
    e.newClient = [url, clientEnv]() -> Result<std::shared_ptr<cli::APIClient>> {
      return cli::NewAPIClient(url, "ws-1", "tavix_pat_user", clientEnv);
    };
    RunOptions o;
    o.IssueRef = "PEL-12";
    o.Command = command;
    RunResolvers r;
    r.drainTime = std::chrono::seconds(2);
    return runLocalCLI(e, o, r);
  }
  // Bodies in the order of arrival: in a full run, index 0 marks it running and index 1 closes it.
  std::vector<Json> patches() {
    std::vector<Json> out;
    for (const auto& r : server.RequestsTo("PATCH", "/api/local-runs/run-1")) out.push_back(r.JSONBody());
    return out;
  }
  testsupport::TempHome home;
  testsupport::FakeServer server;
  // The command gets raw pointers to these streams. Their text adds up when one test calls run()
  // more than once.
  std::istringstream in;
  std::ostringstream out, err;
  ExecuteLocalCLIFunc saved;
  std::string path;
};

// A program that is not installed is said so before anything reaches the server: no
// run is created on the shared issue to be recorded as failed.
TEST_F(RunCommandTest, AProgramThatIsNotInstalledCreatesNoRun) {
  path = "/usr/bin:/bin";
  Error e = run({"claude"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "\"claude\" is not installed: no program of that name in PATH");
  // No request at all means that the program is looked up even before the issue is.
  EXPECT_TRUE(server.Requests().empty());
}

// The same for a program given by its path, which is started from the work directory.
TEST_F(RunCommandTest, AProgramGivenByAPathThatIsNotThereCreatesNoRun) {
  for (const std::string& program : {std::string("/nonexistent/claude"), std::string("./nobin/claude")}) {
    SCOPED_TRACE(program);
    Error e = run({program});
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find("is not installed: no executable file at"), std::string::npos) << e.Message();
    EXPECT_TRUE(server.Requests().empty());
  }
  // One that is there, by its whole path or from the work directory, is run.
  executeLocalCLIForRun() = [&](auto&&...) { return ProviderResult{}; };
  for (const std::string& program : {home.Join("bin/claude"), std::string("./bin/claude")}) {
    SCOPED_TRACE(program);
    Error e = run({program});
    // This test sets no reply for the PATCH, so another error is accepted here; what matters is
    // that the program was found and the record was requested.
    EXPECT_TRUE(!e || e.Message().find("is not installed") == std::string::npos) << e.Message();
    EXPECT_FALSE(server.RequestsTo("POST", std::string("/api/issues/") + kIssueID + "/local-runs").empty());
  }
}

// A record that cannot be marked running is closed as failed, not left as created.
TEST_F(RunCommandTest, AFailedMarkRunningClosesTheRecord) {
  // The first PATCH, which marks the run running, fails; the second, which closes it, is accepted.
  server.OnSequence("PATCH", "/api/local-runs/run-1",
                    {testsupport::Reply::Text(500, "boom"), testsupport::Reply::JSON(200, Json::object())});
  bool started = false;
  executeLocalCLIForRun() = [&](auto&&...) {
    started = true;
    return ProviderResult{};
  };
  Error e = run();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("update local run status: ", 0), 0u) << e.Message();
  EXPECT_FALSE(started);
  auto p = patches();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1]["status"], "failed");
  EXPECT_EQ(p[1]["error"], e.Message());
}

// One failing run is followed from the provider's result to the closing PATCH and the text on
// stderr. The exit code 3, the error and the 750 ms set through the reporter must turn up in both
// places or in the returned error.
TEST_F(RunCommandTest, OutcomesAndTheChildEnvironment) {
  server.On("PATCH", "/api/local-runs/run-1", testsupport::Reply::JSON(200, Json::object()));
  localCLIEnv seen;
  // The installed claude by its whole path (a path that is not there fails earlier).
  const std::string claude = home.Join("bin/claude");
  executeLocalCLIForRun() = [&](const std::vector<std::string>& args, const std::string& cwd, std::string_view name,
                                const localRunReporter& rep, const localRunUsageReporter&, const localCLIEnv& env) {
    EXPECT_EQ(args, (std::vector<std::string>{claude, "--model", "x"}));
    EXPECT_EQ(cwd, home.Path());
    EXPECT_EQ(name, "claude");
    seen = env;
    rep.SetActiveMs(750);
    return ProviderResult{3, NewError("exit status 3")};
  };
  Error e = run({claude, "--model", "x"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "exit status 3");
  EXPECT_EQ(seen.RunID, "run-1");
  EXPECT_EQ(seen.IssueID, kIssueID);
  EXPECT_EQ(seen.WorkspaceID, "ws-1");
  auto p = patches();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], Json::parse(R"({"status":"running"})"));
  EXPECT_EQ(p[1], Json::parse(R"({"status":"failed","exit_code":3,"error":"exit status 3","active_ms":750})"));
  EXPECT_NE(err.str().find("Tavix local run run-1 started.\n"), std::string::npos);
  EXPECT_NE(err.str().find("(active 750ms, exit 3)\n"), std::string::npos) << err.str();

  // Two names that are refused: one that is inferred but not supported, and one that is empty once
  // .exe is cut off. The prefix check stops after the first supported program, so the list may
  // grow behind it.
  EXPECT_EQ(run({"vim"}).Message().rfind("The agent program \"vim\" is not supported yet. Supported programs: codex, ", 0),
            0u);
  EXPECT_EQ(run({".exe"}).Message(), "unable to infer CLI name");
}

}  // namespace
}  // namespace tavix::localrun
