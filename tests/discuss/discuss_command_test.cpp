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
#include "base/strings.h"
#include "support/fake_server.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::discuss {
namespace {

using testsupport::Reply;

constexpr const char* kPlan = "# Proposed Plan\\n## **Add login page**\\n- build the form\\n- wire the session";

void scriptServer(testsupport::FakeServer& s) {
  s.On("POST", "/api/local-run-discussions", Reply::JSON(201, {{"id", "disc-1"}, {"resumed", false}}));
  s.On("POST", "/api/local-run-discussions/disc-1/messages",
       Reply::JSON(201, {{"id", "m-plan"}, {"seq", 1}, {"role", "assistant"}, {"kind", "plan"},
                         {"content", "# Proposed Plan\n## **Add login page**"}}));
  s.On("GET", "/api/workspaces", Reply::JSON(200, Json::array({{{"id", "ws-1"}, {"name", "Acme"}, {"slug", "acme"}}})));
  s.On("GET", "/api/projects",
       Reply::JSON(200, {{"projects", Json::array({{{"id", "p-1"}, {"title", "Website"}, {"status", "active"}},
                                     {{"id", "p-2"}, {"title", "Mobile\x1b[31m"}, {"status", "active"}}})}}));
  s.On("GET", "/api/labels", Reply::JSON(200, {{"labels", Json::array({{{"id", "l-1"}, {"name", "bug"}, {"color", "red"}}})}}));
  s.On("GET", "/api/me", Reply::JSON(200, {{"id", "u-1"}, {"name", "Ada"}}));
  s.On("GET", "/api/workspaces/ws-1/members",
       Reply::JSON(200, Json::array({{{"user_id", "u-1"}, {"name", "Ada"}}, {{"user_id", "u-2"}, {"name", "Bob"}}})));
  s.On("GET", "/api/agents", Reply::JSON(200, Json::array()));
  s.On("GET", "/api/squads", Reply::JSON(200, Json::array()));
  s.On("POST", "/api/local-run-discussions/disc-1/finalize",
       Reply::JSON(201, {{"discussion", {{"id", "disc-1"}, {"execution_mode", "current_context"}}},
                         {"issue", {{"id", "i-1"}, {"identifier", "PEL-7"}, {"title", "Add login page"}}},
                         {"local_run", {{"id", "run-1"}}}}));
  s.On("PATCH", "/api/local-runs/run-1", Reply::JSON(200, Json::object()));
  s.On("POST", "/api/local-runs/run-1/messages", Reply::JSON(201, {{"id", "m-run"}}));
  s.On("PUT", "/api/local-runs/run-1/usage", Reply::JSON(200, Json::object()));
}

// The plugin: prints the plan, records its input, answers the continuation with a
// message once it arrives and ends when the test says so.
void writePlugin(const std::string& dir) {
  ASSERT_FALSE(MkdirAll(JoinPath(dir, "bin"), 0755));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, "provider.json"),
                               R"({"schema_version":1,"name":"fakeplan","version":"1.0.0","display_name":"Fake",)"
                               R"("command":"./bin/adapter","protocol":"tavix-localrun-provider.v2"})",
                               0644));
  std::string script = std::string("#!/bin/sh\n") + "printf '%s\\n' '{\"event\":\"plan\",\"content\":\"" + kPlan +
                       "\"}'\n"
                       "echo 'fake agent ready' >&2\n"
                       "echo $$ > \"$FAKE_DIR/plugin.pid\"\n"
                       "exec 3<&0\n"  // a background job of a script reads /dev/null otherwise
                       "cat <&3 > \"$FAKE_DIR/input\" &\n"
                       "reader=$!\n"
                       "until grep -q 'Implement the agreed plan' \"$FAKE_DIR/input\" 2>/dev/null; do sleep 0.05; done\n"
                       "printf '%s\\n' '{\"type\":\"final\",\"content\":\"implementing now\"}'\n"
                       "until [ -e \"$FAKE_DIR/stop\" ]; do sleep 0.05; done\n"
                       "kill $reader 2>/dev/null\n"
                       "exit 0\n";
  ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, "bin/adapter"), script, 0755));
}

// Claude as far as a discussion sees it: the session hook of its settings, then a
// transcript whose reply the server takes as the plan; then it waits to be stopped.
constexpr const char* kFakeClaude = R"SH(#!/bin/sh
settings=""
while [ $# -gt 0 ]; do
  case "$1" in --settings) settings="$2"; shift ;; esac
  shift
done
echo $$ > "$FAKE_DIR/plugin.pid"
cmd=$(sed -n 's/^ *"command": "\(.*\)",$/\1/p' "$settings" | grep -e '--event session-start')
proj="$HOME/.claude/projects/$(pwd | sed 's/[^a-zA-Z0-9-]/-/g')"
mkdir -p "$proj"
t="$proj/sess-1.jsonl"
printf '{"session_id":"sess-1","transcript_path":"%s","cwd":"%s"}' "$t" "$(pwd)" | eval "$cmd"
ts=$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)
echo '{"type":"user","uuid":"u1","timestamp":"'$ts'","message":{"content":"plan it"}}' >> "$t"
echo '{"type":"assistant","uuid":"a1","timestamp":"'$ts'","message":{"content":[{"type":"text","text":"The plan."}]}}' >> "$t"
echo '{"type":"system","subtype":"turn_duration","durationMs":5,"uuid":"d1","timestamp":"'$ts'"}' >> "$t"
echo "fake agent ready"
exec sleep 600
)SH";

// The plugin in the home's configuration as provider "fakeplan".
void installPlugin(testsupport::TempHome& home) {
  std::string plugin = home.Join("plugin");
  writePlugin(plugin);
  EXPECT_FALSE(MkdirAll(home.Join(".tavix"), 0700));
  EXPECT_FALSE(WriteFileAtomic(home.Join(".tavix/config.json"),
                               R"({"localrun_providers":{"fakeplan":{"manifest_path":")" +
                                   JoinPath(plugin, "provider.json") + R"(","enabled":true}}})",
                               0600));
}

// The environment of the command under test.
std::vector<std::string> commandEnv(testsupport::TempHome& home, testsupport::FakeServer& server, const std::string& term) {
  return {"HOME=" + home.Path(),
          "PATH=" + home.Join("bin") + ":/usr/local/bin:/usr/bin:/bin",
          "TERM=" + term,
          "TAVIX_SERVER_URL=" + server.URL(),
          "TAVIX_TOKEN=tavix_pat_user",
          "TAVIX_WORKSPACE_ID=ws-1",
          "FAKE_DIR=" + home.Path()};
}

// What both the drawn and the plain wizard send for the same answers.
Json wantFinalizeBody() {
  return Json::parse(R"({"plan_message_id":"m-plan","title":"Add login page","project_id":"p-2",)"
                     R"("assignee_type":"member","assignee_id":"u-1","label_ids":["l-1"],"status":"todo",)"
                     R"("priority":"none","start_date":"","due_date":"","parent_issue_id":"",)"
                     R"("execution_mode":"current_context","comments_mode":"thread","no_status_update":false})");
}

class CommandPane {
 public:
  CommandPane(testsupport::TempHome& home, testsupport::FakeServer& server, std::string& skip,
              const std::string& term = "xterm", const std::string& provider = "fakeplan")
      : home_(home) {
    auto tmux = LookPath("tmux");
    if (!tmux) {
      skip = "tmux is not installed (scripts/install-deps installs it)";
      return;
    }
    tmux_ = *tmux;
    sock_ = home.Join("tmux.sock");
    installPlugin(home);
    // tmux gives its panes a TERM of its own; the command must see the one asked for.
    std::string script = "TERM=" + term + "; export TERM\ncd '" + home.Path() + "'\nstty -a > before\n'" +
                         std::string(TAVIX_BINARY) + "' discuss --label bug -- " + provider + "\necho $? > '" +
                         home.Join("rc.tmp") + "'\nstty -a > after\nmv '" + home.Join("rc.tmp") + "' '" +
                         home.Join("rc") + "'\nsleep 600\n";
    EXPECT_FALSE(WriteFileAtomic(home.Join("pane.sh"), script, 0700));
    std::vector<std::string> env = commandEnv(home, server, term);
    ProcessSpec spec{.program = tmux_,
                     .args = {"-S", sock_, "-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "40",
                              "sh " + home.Join("pane.sh")},
                     .env = env,
                     .timeout = std::chrono::seconds(60)};
    auto r = RunProcess(Context::Background(), spec);
    EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().Message());
  }
  ~CommandPane() {
    if (!tmux_.empty()) tmux({"kill-server"});
  }
  int tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", sock_});
    auto r = RunProcess(Context::Background(), ProcessSpec{.program = tmux_, .args = std::move(args),
                                                            .timeout = std::chrono::seconds(60)});
    return r ? r->exitCode : -1;
  }
  void type(const std::string& text) { tmux({"send-keys", "-l", text}); }
  void key(const std::string& name) { tmux({"send-keys", name}); }
  std::string screen() {
    auto r = RunProcess(Context::Background(), ProcessSpec{.program = tmux_, .args = {"-S", sock_, "capture-pane", "-p"},
                                                            .timeout = std::chrono::seconds(60)});
    return r ? r->out : "";
  }
  bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return cond();
  }
  bool waitScreen(const std::string& text) {
    return waitFor([&] { return Contains(screen(), text); });
  }

 private:
  testsupport::TempHome& home_;
  std::string tmux_, sock_;
};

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
  pane.key("Enter");  // past the summary
  pane.key("Enter");  // Create Issue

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
  server.On("PATCH", "/api/local-run-discussions/disc-1/session", Reply::JSON(200, {{"id", "disc-1"}}));
  ASSERT_FALSE(MkdirAll(home.Join("bin"), 0700));
  ASSERT_FALSE(WriteFileAtomic(home.Join("bin/claude"), kFakeClaude, 0755));
  std::string skip;
  CommandPane pane(home, server, skip, "xterm", provider);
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
  auto before = ReadFile(home.Join("before"));
  ASSERT_TRUE(before);
  EXPECT_EQ(ReadFile(home.Join("after")).value_or(""), *before) << pane.screen();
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
  answer("Mobile[31m  ·  active", "2");  // the project; the server's escape byte is gone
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
want "Mobile\[31m"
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
  // On every way out the plugin is told to end, so the command and the script end too.
  struct Stop {
    testsupport::TempHome& home;
    ~Stop() { (void)WriteFileAtomic(home.Join("stop"), "", 0600); }
  };
  ProcessSpec spec{.program = *expectBin,
                   .args = {home.Join("answers.exp"), std::string(TAVIX_BINARY)},
                   .env = commandEnv(home, server, "dumb"),
                   .dir = home.Path(),
                   .timeout = std::chrono::seconds(300)};
  auto run = std::async(std::launch::async, [&] { return RunProcess(Context::Background(), spec); });
  {
    Stop stop{home};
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
