// The Codex launch of a local run: the arguments it refuses, the launch record, the
// developer instructions, the sidecar's output buffer, and starting and stopping the
// sidecar (a stand-in app-server that binds late, fails, or ignores SIGTERM).
#include "localrun/providers/codex_launch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "base/fs.h"
#include "base/strings.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::localrun {
namespace {

using namespace std::chrono_literals;

// The refusal text is compared whole, so its wording is part of the contract. A flag split from
// its value is named in the message ("-c override"), while the joined forms, such as
// -cshell_environment_policy.inherit=none, say "config override". The value of --enable is trimmed
// before the match, but its case counts: Shell_Snapshot passes. So does "fix the review", since an
// argument must equal review to be refused, and so does a flag at the end with no value.
TEST(CodexRemoteArgs, RefusedAndAccepted) {
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {{"--remote", "ws://x"},
       "tavix manages Codex --remote automatically; remove --remote from the command"},
      {{"--model", "o3", "--remote=ws://x"},
       "tavix manages Codex --remote automatically; remove --remote=ws://x from the command"},
      {{"-c", "features.shell_snapshot=true"},
       "tavix manages Codex local-run environment policy automatically; remove the conflicting -c "
       "override"},
      {{"--config", "profiles.work.shell_environment_policy.inherit=none"},
       "tavix manages Codex local-run environment policy automatically; remove the conflicting "
       "--config override"},
      {{"--config=features={}"},
       "tavix manages Codex local-run environment policy automatically; remove the conflicting "
       "config override"},
      {{"-cshell_environment_policy.inherit=none"},
       "tavix manages Codex local-run environment policy automatically; remove the conflicting "
       "config override"},
      {{"-c=features.shell_snapshot=false"},
       "tavix manages Codex local-run environment policy automatically; remove the conflicting "
       "config override"},
      {{"--enable", " shell_snapshot "},
       "tavix manages Codex shell_snapshot automatically; remove the conflicting --enable flag"},
      {{"--enable=shell_snapshot"},
       "tavix manages Codex shell_snapshot automatically; remove the conflicting --enable flag"},
      {{"app-server"}, "tavix run manages codex app-server automatically"},
      {{"exec", "fix it"},
       "tavix run supports interactive Codex sessions only; use codex exec outside tavix run"},
      // Every position counts, past a double dash too: a prompt that is exactly review.
      {{"--", "review"},
       "tavix run supports interactive Codex sessions only; use codex review outside tavix run"},
      {{"-c", "model=o3", "--enable", "web_search", "--enable=Shell_Snapshot", "fix the review"},
       ""},
      {{"-c"}, ""},
      {{"--enable"}, ""},
      {{"--remote-auth-token-env", "X"}, ""},
  };
  for (const auto& c : cases) {
    // An Error is true when it holds a refusal, so an accepted command compares as the empty
    // string. The joined arguments tell which row failed.
    Error err = validateCodexRemoteArgs(c.args);
    EXPECT_EQ(err ? err.Message() : "", c.refusal) << JoinStrings(c.args, " ");
  }
}

TEST(CodexLaunchRecord, TheShellToolsGetTheRunsVariablesAndNoOtherCredentials) {
  localCLIEnv env;
  env.RunID = "run-1";
  env.IssueID = "iss-1";
  env.Token = "tavix_pat_x";
  auto launch = newCodexLocalRunLaunch({"PATH=/bin", "HOME=/h", "HTTPS_PROXY=http://p:1",
                                        "MY_API_KEY=k", "TAVIX_DEBUG=1", "pellumo_old=1"},
                                       env);
  ASSERT_TRUE(launch) << launch.error().Message();
  // Order counts: the inherited entries come first as given, then the run's TAVIX_ variables, then
  // the same values under PELLUMO_. The inherited TAVIX_DEBUG=1 and the lower-case pellumo_old=1
  // do not survive. MY_API_KEY stays for the codex process itself but is absent from the list
  // below.
  EXPECT_EQ(launch->processEnv,
            (std::vector<std::string>{"PATH=/bin", "HOME=/h", "HTTPS_PROXY=http://p:1",
                                      "MY_API_KEY=k", "TAVIX_RUN_ID=run-1", "TAVIX_ISSUE_ID=iss-1",
                                      "TAVIX_TOKEN=tavix_pat_x", "PELLUMO_RUN_ID=run-1",
                                      "PELLUMO_ISSUE_ID=iss-1", "PELLUMO_TOKEN=tavix_pat_x"}));
  // Inherited proxy settings stay for the shell tools; of the keys and tokens only the
  // run's own TAVIX_TOKEN (for tavix commands) reaches them.
  const Json allow = {"HOME",           "HTTPS_PROXY",    "PATH",         "PELLUMO_ISSUE_ID",
                      "PELLUMO_RUN_ID", "TAVIX_ISSUE_ID", "TAVIX_RUN_ID", "TAVIX_TOKEN"};
  // With inherit set to all and the default excludes ignored, include_only is what keeps
  // MY_API_KEY from the shell tools. It is a JSON array, so its sorted order is compared too.
  EXPECT_EQ(
      launch->managedConfig,
      (Json{{"shell_environment_policy",
             {{"inherit", "all"}, {"ignore_default_excludes", true}, {"include_only", allow}}},
            {"features", {{"shell_snapshot", false}}}}));
  // The same policy as one inline TOML value, with the names in the order of the JSON list. A
  // variable added to one form has to appear in the other.
  EXPECT_EQ(
      launch->shellEnvPolicyOverride,
      "{inherit = 'all', ignore_default_excludes = true, include_only = ['HOME', 'HTTPS_PROXY', "
      "'PATH', "
      "'PELLUMO_ISSUE_ID', 'PELLUMO_RUN_ID', 'TAVIX_ISSUE_ID', 'TAVIX_RUN_ID', 'TAVIX_TOKEN']}");
}

TEST(CodexLaunchRecord, DeveloperInstructionsWithAndWithoutAnIssue) {
  // The ID is padded on purpose: the newline straight after PEL-12 and the single spaces around it
  // in the commands match only if it was trimmed on both sides.
  std::string bound = codexLocalRunSystemPrompt(" PEL-12 ");
  EXPECT_TRUE(Contains(bound, "Bound Tavix issue ID: PEL-12\n")) << bound;
  EXPECT_TRUE(Contains(bound, "- Get issue details: tavix issue get PEL-12 --output json\n"));
  EXPECT_TRUE(
      Contains(bound, "- Get issue comments: tavix issue comment list PEL-12 --output json\n\n"));
  EXPECT_FALSE(Contains(bound, "pre-Issue"));
  // An empty ID selects the other text, which must not offer issue commands, as they would have no
  // ID to name.
  std::string none = codexLocalRunSystemPrompt("");
  EXPECT_TRUE(Contains(none,
                       "No bound Tavix issue ID was provided in the local run environment.\n\n"
                       "This starts as a pre-Issue discussion."))
      << none;
  EXPECT_FALSE(Contains(none, "tavix issue get"));
  EXPECT_TRUE(HasSuffix(none, "local command output.\n"));
}

TEST(CodexSidecarOutput, ChunksAreKeptWholeUntilTheLimitThenDropped) {
  limitedBuffer b;
  // Leaves room for one byte, so the next chunk crosses the limit. The limit is tested before a
  // chunk is added, not after.
  EXPECT_EQ(b.Write(std::string(limitedBuffer::kLimit - 1, 'a')), limitedBuffer::kLimit - 1);
  EXPECT_EQ(b.Write("0123456789"), 10u);  // fewer than the limit were held: kept whole
  EXPECT_EQ(b.Write("x"), 1u);            // reported as written, but dropped
  std::string s = b.String();
  // The buffer may end above its limit by up to one chunk less a byte: (kLimit - 1) + 10 = kLimit
  // + 9.
  EXPECT_EQ(s.size(), limitedBuffer::kLimit + 9);
  EXPECT_TRUE(HasSuffix(s, "0123456789"));
}

class CodexSidecarTest : public ::testing::Test {
 protected:
  // A false Error means the directory was made. A fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    dir = home.Join("fake");
    tokens = home.Join("tokens");
    ASSERT_FALSE(MkdirAll(dir, 0700));
    ASSERT_FALSE(MkdirAll(tokens, 0700));
  }
  // FAKE_SIDECAR picks how the fake codex behaves, and FAKE_DIR is where it leaves the files the
  // tests read back. Both travel through the launch's process environment, so they must get past
  // its filtering.
  codexLocalRunLaunch launchWith(const std::string& mode) {
    auto l = newCodexLocalRunLaunch(
        {"PATH=/usr/bin:/bin", "FAKE_DIR=" + dir, "FAKE_SIDECAR=" + mode}, localCLIEnv{});
    EXPECT_TRUE(l);
    return *l;
  }
  // The fake's sidecar.args holds one line of arguments per start, so the size of the result is
  // the number of launches. A missing file counts as no starts.
  std::vector<std::string> starts() {
    std::vector<std::string> out;
    auto r = ReadFile(JoinPath(dir, "sidecar.args"));
    for (const std::string& line : r ? Split(*r, "\n") : std::vector<std::string>{}) {
      // Splitting text that ends in a newline leaves an empty last piece, which would count as one
      // start too many.
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

  testsupport::TempHome home;
  std::string dir, tokens;
};

TEST_F(CodexSidecarTest, ALateSidecarIsTakenOnItsFirstStartAndOnlyWithItsToken) {
  auto s = startCodexAppServer(TAVIX_FAKE_CODEX, home.Path(), launchWith("late"), tokens);
  ASSERT_TRUE(s) << s.error().Message();
  // One start shows that the launcher waited for the late bind instead of launching again. It is
  // an ASSERT because starts()[0] is read next.
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_TRUE(Contains(starts()[0],
                       "-c features.shell_snapshot=false app-server --listen ws://127.0.0.1:0 "
                       "--ws-auth capability-token --ws-token-file " +
                           JoinPath(tokens, "app-server-token")))
      << starts()[0];
  EXPECT_TRUE(HasPrefix((*s)->URL(), "ws://127.0.0.1:")) << (*s)->URL();
  // waitForWebSocket returns an Error, so false means connected. The right token comes first,
  // which shows that the two failures after it are due to the token and not to a server that is
  // not yet up.
  EXPECT_FALSE(waitForWebSocket((*s)->URL(), (*s)->Token(), 2s));
  EXPECT_TRUE(waitForWebSocket((*s)->URL(), "", 200ms))
      << "the sidecar took a connection without its token";
  EXPECT_TRUE(waitForWebSocket((*s)->URL(), "not-the-token", 200ms));
  EXPECT_TRUE(Contains((*s)->Output(), "listening on:"));
}

TEST_F(CodexSidecarTest, ASidecarThatExitsFailsFiveTimesWithItsOutput) {
  auto s = startCodexAppServer(TAVIX_FAKE_CODEX, home.Path(), launchWith("exit"), tokens);
  ASSERT_FALSE(s);
  // Each failed attempt launches the fake again, and the error after the fifth ends with what the
  // sidecar printed, so the user sees why it exited.
  EXPECT_EQ(starts().size(), 5u);
  EXPECT_TRUE(HasPrefix(s.error().Message(), "start codex app-server: ")) << s.error().Message();
  EXPECT_TRUE(HasSuffix(s.error().Message(), ": boom: no app-server here")) << s.error().Message();
}

// In Linux's /proc stat text the state letter follows the process name in parentheses. The name
// may itself hold a ')', hence the search from the end: in "42 (sh) S" the last ')' is at 6 and
// the state at 8. A zombie (Z) counts as not running, since a killed process keeps its entry until
// its parent reaps it.
bool running(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

TEST_F(CodexSidecarTest, ASidecarThatIgnoresSIGTERMIsKilledWithItsGroup) {
  auto s = startCodexAppServer(TAVIX_FAKE_CODEX, home.Path(), launchWith("stubborn"), tokens);
  ASSERT_TRUE(s) << s.error().Message();
  auto pidText = ReadFile(JoinPath(dir, "grandchild.pid"));
  ASSERT_TRUE(pidText);
  pid_t grandchild = static_cast<pid_t>(std::stol(TrimSpace(*pidText)));
  // Without this check a grandchild that had died early would let the test pass for the wrong
  // reason.
  ASSERT_TRUE(running(grandchild));
  stopCodexSidecarCommand(s->get());
  // The grandchild is not a child of this process, so its end shows that the stop reached the
  // whole group. There is no wait here: it must be gone by the time the stop returns.
  EXPECT_FALSE(running(grandchild)) << "the sidecar's group outlived its stop";
  stopCodexSidecarCommand(s->get());  // a second stop signals nothing
}

}  // namespace
}  // namespace tavix::localrun
