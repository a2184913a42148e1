// The merge of the former product's daemon identity at a foreground start, against
// the fake server, with a recording launchctl.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "cmd/daemon/shared.h"
#include "cmd/root.h"
#include <sstream>
#include "support/captured_log.h"
#include "support/fake_agents.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::cmd {
namespace {

using testsupport::FakeServer;
using testsupport::Reply;

// Exercises the merge of a legacy daemon identity in two ways: through the function called at a
// daemon start and through the "runtime merge" command. Each test writes identity files into a
// temporary home, scripts the server's reply, runs the merge and checks the request, the files
// left behind and the log or printed text. Files and replies carry over from one run to the next
// within a test, so the order of the steps matters. The launchctl double keeps each command as one
// joined line and runs nothing.
class RecordingLaunchctl : public platform::Launchctl {
 public:
  bool Supported() const override { return true; }
  Error Run(const std::vector<std::string>& args) override {
    calls.push_back(JoinStrings(args, " "));
    // Failing bootout forces the caller on to its second command, unload, so both show up in the
    // recorded calls.
    return args.at(0) == "bootout" ? NewError("launchctl bootout: exit status 3") : Error();
  }
  std::vector<std::string> calls;
};

class LegacyMergeTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  FakeServer server;
  // Shared with the code under test, so the test can read the recorded calls after the merge has
  // returned.
  std::shared_ptr<RecordingLaunchctl> launchctl = std::make_shared<RecordingLaunchctl>();
  testsupport::CapturedLog log;

  // The defaults satisfy the merge; a test overrides one of them to take away a single
  // precondition.
  void merge(std::string_view daemonID = "new-id", std::string_view token = "tok") {
    autoMergeLegacyDaemonIdentity(&log.logger, home.env, "", server.URL(), "ws1", token, daemonID, launchctl);
  }
  std::string legacyID() const { return home.Join(".pellumo/daemon.id"); }
  std::string legacyPlist() const { return home.Join("Library/LaunchAgents/com.pellumo.daemon.plist"); }
};

TEST_F(LegacyMergeTest, ACompleteMergeRetiresTheFormerInstallation) {
  testsupport::WriteTestFile(legacyID(), "old-id\n");
  testsupport::WriteTestFile(legacyPlist(), "<plist/>");
  // The old program refuses to stop and echoes its arguments, which lets the log show both the
  // failure and the exact command, "daemon stop".
  testsupport::WriteTestFile(home.Join(".pellumo/bin/pellumo"), "#!/bin/sh\necho \"stop refused: $*\"\nexit 2\n", 0755);
  server.On("POST", "/api/runtimes/merge",
            Reply::JSON(200, {{"merged", {{{"workspace_id", "ws1"}, {"provider", "claude"}}}}, {"skipped", Json::array()}}));
  merge();

  auto req = server.WaitForRequest("POST", "/api/runtimes/merge");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->JSONBody(), Json({{"source_daemon_id", "old-id"}, {"target_daemon_id", "new-id"}}));
  EXPECT_EQ(req->Header("Authorization"), "Bearer tok");
  EXPECT_FALSE(PathExists(legacyID()));
  // The identity is renamed, not deleted, and this happens even though stopping the old daemon
  // failed.
  EXPECT_TRUE(PathExists(legacyID() + ".merged"));
  EXPECT_FALSE(PathExists(legacyPlist()));
  const std::string domain = platform::launchdUserDomain();
  EXPECT_EQ(launchctl->calls,
            (std::vector<std::string>{"bootout " + domain + " " + legacyPlist(), "unload " + legacyPlist()}));
  std::string lines = JoinStrings(log.Lines(), "\n");
  EXPECT_TRUE(Contains(lines, "legacy pellumo daemon identity detected; merging runtimes")) << lines;
  EXPECT_TRUE(Contains(lines, "legacy runtime merge: old daemon stop failed")) << lines;
  EXPECT_TRUE(Contains(lines, "stop refused: daemon stop")) << lines;
}

// One skipped provider is enough to keep the identity file, although the server answered 200. An
// error reply keeps it too, so a later run can try again.
TEST_F(LegacyMergeTest, SkippedProvidersKeepTheLegacyIdentityForTheNextStart) {
  testsupport::WriteTestFile(legacyID(), "old-id\n");
  server.On("POST", "/api/runtimes/merge",
            Reply::JSON(200, {{"merged", Json::array()},
                              {"skipped", {{{"provider", "codex"}, {"agents", 2}, {"reason", "no runtime"}}}}}));
  merge();
  EXPECT_TRUE(PathExists(legacyID()));
  std::string lines = JoinStrings(log.Lines(), "\n");
  EXPECT_TRUE(Contains(lines, "WRN legacy runtime merge: provider left on legacy runtime provider=codex agents=2 "
                              "reason=\"no runtime\""))
      << lines;

  server.On("POST", "/api/runtimes/merge", Reply::JSON(500, {{"error", "boom"}}));
  merge();
  EXPECT_TRUE(PathExists(legacyID()));
  // The log still holds the first run's lines, so this looks for a message that only the failed
  // request gives.
  EXPECT_TRUE(Contains(JoinStrings(log.Lines(), "\n"), "legacy runtime merge failed; run 'tavix runtime merge --legacy' to retry"));
}

// Takes away one need at a time: the identity file, then a target that differs from the source,
// then the token. None of them may cause a request, a log line or a launchctl call.
TEST_F(LegacyMergeTest, NothingHappensWithoutEverythingItNeeds) {
  merge();  // no legacy identity
  // The file ends in a newline but the id passed in does not, so they match only if the file's
  // text is trimmed first.
  testsupport::WriteTestFile(legacyID(), "same-id\n");
  merge("same-id");
  merge("new-id", "");
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(launchctl->calls.empty());
}

class RuntimeMergeCommandTest : public LegacyMergeTest {
 protected:
  struct Ran {
    int code;
    std::string out, err;
  };
  // Goes through the full command line: run({"--legacy"}) becomes "tavix runtime merge --legacy".
  // The recording launchctl is passed in so that the real one is not called.
  Ran run(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out, err;
    DaemonInvocation inv;
    inv.daemon.launchctl = launchctl;
    inv.io.in = &in;
    inv.io.out = &out;
    inv.io.err = &err;
    inv.env = home.env;
    inv.workDir = home.Path();
    args.insert(args.begin(), {"tavix", "runtime", "merge"});
    int code = cmd::Run(inv, args);
    return {code, out.str(), err.str()};
  }
  // The command gets no server or token flags in these tests, so both have to come from this
  // config file.
  void SetUp() override {
    testsupport::WriteTestFile(home.Join(".tavix/config.json"),
                               Json({{"server_url", server.URL()}, {"token", "tavix_pat_t"}}).dump());
  }
};

// Each step supplies what the one before lacked: the flag, the legacy id, then a current id. The
// last step makes both ids equal, so even then nothing is sent.
TEST_F(RuntimeMergeCommandTest, WhenThereIsNothingToMerge) {
  Ran r = run({});
  EXPECT_EQ(r.err, "nothing to merge: pass --legacy to merge the pre-rebrand (~/.pellumo) daemon identity\n");
  EXPECT_EQ(run({"--legacy"}).out,
            "No legacy pellumo daemon identity found (~/.pellumo/daemon.id missing); nothing to merge.\n");
  testsupport::WriteTestFile(legacyID(), "old-id\n");
  r = run({"--legacy"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "no current daemon identity yet; run 'tavix daemon start' once, then retry\n");
  testsupport::WriteTestFile(home.Join(".tavix/daemon.id"), "old-id\n");
  EXPECT_EQ(run({"--legacy"}).out, "Legacy and current daemon identities already match; nothing to merge.\n");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(RuntimeMergeCommandTest, TablesAndRetirement) {
  testsupport::WriteTestFile(legacyID(), "old-id\n");
  testsupport::WriteTestFile(home.Join(".tavix/daemon.id"), "new-id\n");
  // The 12-character workspace id is printed as its first 8, "01234567". The summary counts one
  // row as 1 runtime and takes its 2 agents from agents_reassigned.
  Json merged = {{{"workspace_id", "0123456789ab"}, {"provider", "claude"}, {"agents_reassigned", 2},
                  {"tasks_reassigned", 1}, {"tasks_failed", 0}}};
  Json skipped = {{{"workspace_id", "0123456789ab"}, {"provider", "codex"}, {"name", "Old Codex"}, {"agents", 1},
                   {"reason", "no runtime"}}};
  server.On("POST", "/api/runtimes/merge", Reply::JSON(200, {{"merged", merged}, {"skipped", skipped}}));
  Ran partial = run({"--legacy"});
  // A partial merge still exits with 0; the skipped table and the kept identity file are what show
  // that work remains.
  EXPECT_EQ(partial.code, 0) << partial.err;
  EXPECT_EQ(partial.out,
            "WORKSPACE  PROVIDER  AGENTS_MOVED  TASKS_MOVED  TASKS_RETRIED\n"
            "01234567   claude    2             1            0\n"
            "Merged 1 runtime(s), 2 agent(s) moved to the new daemon.\n"
            "\nSkipped (left on the legacy runtime):\n"
            "WORKSPACE  PROVIDER  RUNTIME    AGENTS  REASON\n"
            "01234567   codex     Old Codex  1       no runtime\n"
            "\nSome providers had no matching runtime on the new daemon and were left untouched.\n"
            "Install the missing agent CLIs, run 'tavix daemon start', then re-run this command.\n");
  EXPECT_TRUE(PathExists(legacyID()));

  server.On("POST", "/api/runtimes/merge", Reply::JSON(200, {{"merged", Json::array()}, {"skipped", Json::array()}}));
  Ran json = run({"--legacy", "--output", "json"});
  EXPECT_TRUE(HasPrefix(json.out, "{\n  \"merged\": []")) << json.out;
  // Nothing was skipped, yet the JSON run leaves the identity in place. It has to come before the
  // plain run below, which archives the file.
  EXPECT_TRUE(PathExists(legacyID()));

  // An empty reply counts as complete: with 0 merged and 0 skipped, the old installation is still
  // retired.
  Ran done = run({"--legacy"});
  EXPECT_EQ(done.out, "Merged 0 runtime(s), 0 agent(s) moved to the new daemon.\n"
                      "Legacy daemon stopped, autostart removed, and ~/.pellumo identity archived.\n");
  EXPECT_TRUE(PathExists(legacyID() + ".merged"));
}

}  // namespace
}  // namespace tavix::cmd
