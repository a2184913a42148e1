// `tavix discuss` through the built executable in a tmux pane, with a provider plugin
// of the second protocol version (a shell script) and the fake server: the plugin
// prints a plan, `/tavixcreateissue` and keys fill the wizard, the server gets the
// finalize request, the footer names the new Issue and the Issue continues as a local
// run in the same session. Waits are for conditions, bounded by generous limits.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <future>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "command_pane.h"
#include "support/fake_server.h"
#include "support/processes.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::discuss {
namespace {

using testsupport::Reply;
using namespace tavix::discuss::testing;

// What both the drawn and the plain wizard send for the same answers.
Json wantFinalizeBody() {
  return Json::parse(R"({"plan_message_id":"m-plan","title":"Add login page","project_id":"p-2",)"
                     R"("assignee_type":"member","assignee_id":"u-1","label_ids":["l-1"],"status":"todo",)"
                     R"("priority":"none","start_date":"","due_date":"","parent_issue_id":"",)"
                     R"("execution_mode":"current_context","comments_mode":"thread","no_status_update":false})");
}

TEST(DiscussCommand, WizardCreatesTheIssueAndTheRunContinuesInTheSameSession) {
  testsupport::TempHome home;
  testsupport::FakeServer server;
  scriptServer(server);
  std::string skip;
  CommandPane pane(home, server, skip);
  if (!skip.empty()) GTEST_SKIP() << skip;

  ASSERT_TRUE(server.WaitForRequest("POST", "/api/local-run-discussions/disc-1/messages", std::chrono::seconds(60)))
      << pane.screen();
  auto start = server.WaitForRequest("POST", "/api/local-run-discussions");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->JSONBody().value("cli_name", ""), "fakeplan");

  pane.type("/tavixcreateissue");
  pane.key("Enter");
  ASSERT_TRUE(pane.waitScreen("Scroll to review the full plan")) << pane.screen();
  pane.key("Enter");  // plan viewed
  ASSERT_TRUE(pane.waitScreen("How should this Issue continue?")) << pane.screen();
  pane.key("Enter");  // current context
  ASSERT_TRUE(pane.waitScreen("> Add login page")) << pane.screen();
  pane.key("Enter");  // the title from the plan
  ASSERT_TRUE(pane.waitScreen("Press / to filter projects.")) << pane.screen();
  EXPECT_FALSE(Contains(pane.screen(), "\x1b")) << "server text reaches the screen without controls";
  pane.key("Down");
  pane.key("Enter");  // Mobile
  ASSERT_TRUE(pane.waitScreen("Space toggles a label")) << pane.screen();
  EXPECT_TRUE(Contains(pane.screen(), "[x] bug")) << "the --label flag pre-selects\n" << pane.screen();
  pane.key("Enter");
  ASSERT_TRUE(pane.waitScreen("Additional Issue settings")) << pane.screen();
  pane.key("Enter");  // defaults
  ASSERT_TRUE(pane.waitScreen("Ready to create?")) << pane.screen();
  pane.key("Enter");  // Create Issue: the summary above it takes no focus

  auto finalize = server.WaitForRequest("POST", "/api/local-run-discussions/disc-1/finalize", std::chrono::seconds(60));
  ASSERT_TRUE(finalize) << pane.screen();
  EXPECT_EQ(finalize->JSONBody(), wantFinalizeBody());

  // The continuation reaches the same provider; what it says next goes to the run.
  ASSERT_TRUE(server.WaitForRequest("POST", "/api/local-runs/run-1/messages", std::chrono::seconds(60)))
      << pane.screen() << "\nthe provider read: " << ReadFile(home.Join("input")).value_or("(nothing)");
  EXPECT_TRUE(pane.waitScreen("PEL-7")) << pane.screen();
  // The run's heartbeat: the first beat comes one interval (30 s) after the start.
  EXPECT_TRUE(pane.waitFor(
      [&] {
        for (const auto& r : server.RequestsTo("PATCH", "/api/local-runs/run-1"))
          if (r.JSONBody() == Json{{"status", "running"}}) return true;
        return false;
      },
      std::chrono::seconds(90)));
  auto config = ReadFile(home.Join(".tavix/config.json")).value_or("");
  EXPECT_TRUE(Contains(config, "\"localrun_last_projects\"")) << config;
  EXPECT_TRUE(Contains(config, "\"manifest_path\"")) << "the rest of the configuration is kept\n" << config;

  ASSERT_FALSE(WriteFileAtomic(home.Join("stop"), "", 0600));
  ASSERT_TRUE(pane.waitFor([&] { return ReadFile(home.Join("rc")).has_value(); })) << pane.screen();
  EXPECT_EQ(TrimSpace(ReadFile(home.Join("rc")).value_or("")), "0") << pane.screen();
  auto patches = server.RequestsTo("PATCH", "/api/local-runs/run-1");
  ASSERT_FALSE(patches.empty());
  EXPECT_EQ(patches.back().JSONBody().value("status", ""), "completed");
  EXPECT_TRUE(pane.waitScreen("Local run for PEL-7 finished in")) << pane.screen();
}

// The provider dies while the drawn wizard holds the terminal: once the wizard is gone
// too, the terminal has the modes it had before the discussion, not the raw ones the
// provider ran under.
TEST(DiscussCommand, AProviderThatDiesUnderTheWizardLeavesTheTerminalAsItWas) {
  // The provider runs in a pseudo-terminal (an agent that holds the terminal's modes
  // while it runs) or as a plugin: the wizard's screen is the same either way.
  for (std::string provider : {"claude", "fakeplan"}) {
  SCOPED_TRACE(provider);
  testsupport::TempHome home;
  testsupport::FakeServer server;
  scriptServer(server);
  installFakeClaude(home, server);
  std::string skip;
  CommandPane pane(home, server, skip, PaneOptions{.provider = provider});
  if (!skip.empty()) GTEST_SKIP() << skip;

  ASSERT_TRUE(pane.waitScreen("fake agent ready")) << pane.screen();
  ASSERT_TRUE(server.WaitForRequest("POST", "/api/local-run-discussions/disc-1/messages", std::chrono::seconds(60)))
      << pane.screen();
  pane.type("/tavixcreateissue");
  pane.key("Enter");
  // The plan, or, without one, the wizard's error screen.
  ASSERT_TRUE(pane.waitFor([&] {
    std::string s = pane.screen();
    return Contains(s, "Scroll to review the full plan") || Contains(s, "What would you like to do?");
  })) << pane.screen();
  // The provider (paused under the wizard) is killed while the wizard is drawn; the
  // discussion then ends, closing the wizard after the provider's runner is through.
  ASSERT_TRUE(pane.waitFor([&] { return !TrimSpace(ReadFile(home.Join("plugin.pid")).value_or("")).empty(); }));
  const std::string pid = TrimSpace(ReadFile(home.Join("plugin.pid")).value_or(""));
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL), 0);
  ASSERT_TRUE(pane.waitFor([&] { return !PathExists("/proc/" + pid + "/stat"); })) << pane.screen();
  ASSERT_TRUE(pane.waitFor(
      [&] {
        if (ReadFile(home.Join("rc")).has_value()) return true;
        pane.key("Escape");
        return false;
      },
      std::chrono::seconds(90)))
      << pane.screen();
  auto before = ReadFile(home.Join("stty.before"));
  ASSERT_TRUE(before);
  EXPECT_EQ(ReadFile(home.Join("stty.after")).value_or(""), *before) << pane.screen();
  // What the provider started (its reader, its wait) was paused with it: it ends with
  // the discussion rather than staying stopped.
  const pid_t group = static_cast<pid_t>(std::stol(pid));
  EXPECT_TRUE(testsupport::GroupEnded(group))
      << testsupport::LiveGroupMembers(group).size() << " of the provider's processes are left";
  }
}

// A termination signal to the command while a plugin holds the discussion, at the
// agent or under the drawn wizard: the plugin is stopped and the discussion ends as
// when its plugin ends, with the terminal's modes from before it and the exit status
// a shell expects of that signal. No key is needed to get there.
TEST(DiscussCommand, ATerminationSignalEndsAPluginDiscussionAndGivesTheTerminalBack) {
  struct Case {
    const char* name;
    int sig;
    bool wizard;
  } cases[] = {
      {"SIGTERM", SIGTERM, false},
      {"SIGHUP", SIGHUP, false},
      {"SIGINT", SIGINT, false},  // the terminal is raw: Ctrl-C would be a key
      {"SIGTERM under the wizard", SIGTERM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    testsupport::FakeServer server;
    scriptServer(server);
    std::string skip;
    CommandPane pane(home, server, skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(pane.waitAgentReady(server)) << pane.screen();
    if (c.wizard) {
      pane.type("/tavixcreateissue");
      pane.key("Enter");
      ASSERT_TRUE(pane.waitScreen("Scroll to review the full plan")) << pane.screen();
    }
    const auto [plugin, tavix] = pane.agentAndCommand();
    ASSERT_FALSE(tavix.empty());
    ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(tavix)), c.sig), 0);

    ASSERT_TRUE(pane.waitFor([&] { return ReadFile(home.Join("rc")).has_value(); })) << pane.screen();
    EXPECT_EQ(TrimSpace(ReadFile(home.Join("rc")).value_or("")), std::to_string(128 + c.sig)) << pane.screen();
    auto before = ReadFile(home.Join("stty.before"));
    ASSERT_TRUE(before);
    EXPECT_EQ(ReadFile(home.Join("stty.after")).value_or(""), *before) << pane.screen();
    EXPECT_FALSE(PathExists("/proc/" + plugin + "/stat")) << "the plugin outlived the discussion";
    EXPECT_TRUE(Contains(pane.screen(), "saved without creating an Issue")) << pane.screen();
  }
}

// A terminal that cannot draw: the same questions as plain prompts, answered by
// lines, give the same request.
TEST(DiscussCommand, DumbTerminalAsksPlainPromptsAndSendsTheSameRequest) {
  testsupport::TempHome home;
  testsupport::FakeServer server;
  scriptServer(server);
  std::string skip;
  CommandPane pane(home, server, skip, "dumb");
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(server.WaitForRequest("POST", "/api/local-run-discussions/disc-1/messages", std::chrono::seconds(60)))
      << pane.screen();

  pane.type("/tavixcreateissue");
  pane.key("Enter");
  auto answer = [&](const std::string& prompt, const std::string& line) {
    EXPECT_TRUE(pane.waitScreen(prompt)) << prompt << "\n" << pane.screen();
    if (!line.empty()) pane.type(line);
    pane.key("Enter");
  };
  answer("Review the final plan", "");
  answer("How should this Issue continue?", "");
  answer("Issue title [Add login page]:", "");
  answer("Mobile  ·  active", "2");  // the project; the server's escape sequence is gone
  answer("[x] bug", "");         // labels as pre-filled
  answer("Additional Issue settings", "");
  EXPECT_TRUE(pane.waitScreen("Issue summary")) << pane.screen();
  answer("Ready to create?", "");

  auto finalize = server.WaitForRequest("POST", "/api/local-run-discussions/disc-1/finalize", std::chrono::seconds(60));
  ASSERT_TRUE(finalize) << pane.screen();
  EXPECT_EQ(finalize->JSONBody(), wantFinalizeBody());
  ASSERT_TRUE(server.WaitForRequest("POST", "/api/local-runs/run-1/messages", std::chrono::seconds(60))) << pane.screen();
  ASSERT_FALSE(WriteFileAtomic(home.Join("stop"), "", 0600));
  ASSERT_TRUE(pane.waitFor([&] { return ReadFile(home.Join("rc")).has_value(); })) << pane.screen();
  EXPECT_EQ(TrimSpace(ReadFile(home.Join("rc")).value_or("")), "0") << pane.screen();
}

// The same plain prompts driven by an expect script, as a user at a dumb terminal
// would answer them: each answer goes only after its prompt is there, and the
// server gets the same request as from the tmux pane.
constexpr const char* kDumbTerminalAnswers = R"(set timeout 60
set stty_init "rows 40 cols 100"
proc want {text} {
  expect {
    -ex $text {}
    timeout { puts stderr "\ntimed out waiting for: $text"; exit 3 }
    eof { puts stderr "\nthe command ended while waiting for: $text"; exit 4 }
  }
}
proc answer {prompt line} {
  want $prompt
  send -- "$line\r"
}
spawn -noecho [lindex $argv 0] discuss --label bug -- fakeplan
want "Tavix discussion disc-1 started."
# The plan is on the server once the test says so.
while {![file exists $env(FAKE_DIR)/go]} { after 20 }
send -- "/tavixcreateissue\r"
want "Review the final plan"
answer "Enter a number (default 1): " ""
want "How should this Issue continue?"
answer "Enter a number (default 1): " ""
answer "Issue title \[Add login page\]: " ""
want "Mobile  "
answer "Enter a number (default 1): " "2"
want "\[x\] bug"
answer "Enter numbers separated by commas (empty keeps the marked ones): " ""
want "Additional Issue settings"
answer "Enter a number (default 1): " ""
want "Issue summary"
want "Ready to create?"
answer "Enter a number (default 1): " ""
want "Creating Issue"
set timeout 120
expect eof
exit [lindex [wait] 3]
)";

TEST(DiscussCommand, DumbTerminalThroughExpectAnswersEachPromptAndSendsTheSameRequest) {
  auto expectBin = LookPath("expect");
  if (!expectBin) GTEST_SKIP() << "expect is not installed (scripts/install-deps installs it)";
  testsupport::TempHome home;
  testsupport::FakeServer server;
  scriptServer(server);
  installPlugin(home);
  ASSERT_FALSE(WriteFileAtomic(home.Join("answers.exp"), kDumbTerminalAnswers, 0600));
  ProcessSpec spec{.program = *expectBin,
                   .args = {home.Join("answers.exp"), std::string(TAVIX_BINARY)},
                   .env = commandEnv(home, server, "dumb"),
                   .dir = home.Path(),
                   .timeout = std::chrono::seconds(300)};
  auto run = std::async(std::launch::async, [&] { return RunProcess(Context::Background(), spec); });
  {
    // On every way out the plugin is told to end, so the command and the script end too.
    ScopeExit stop([&home] { (void)WriteFileAtomic(home.Join("stop"), "", 0600); });
    ASSERT_TRUE(server.WaitForRequest("POST", "/api/local-run-discussions/disc-1/messages", std::chrono::seconds(60)));
    ASSERT_FALSE(WriteFileAtomic(home.Join("go"), "", 0600));
    auto finalize =
        server.WaitForRequest("POST", "/api/local-run-discussions/disc-1/finalize", std::chrono::seconds(120));
    ASSERT_TRUE(finalize);
    EXPECT_EQ(finalize->JSONBody(), wantFinalizeBody());
    ASSERT_TRUE(server.WaitForRequest("POST", "/api/local-runs/run-1/messages", std::chrono::seconds(60)));
  }
  auto r = run.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exitCode, 0) << r->out << "\n" << r->err;
}

}  // namespace
}  // namespace tavix::discuss
