// `tavix run` with the published Claude Code program in a real terminal (a tmux
// pane), inside a private network namespace: the program talks to a loopback
// stand-in of its model API, a prompt typed in the pane reaches the fake server as
// the run's user message, the model's answer as its final message with the usage,
// and the terminal is as it was after `/exit`.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "localrun/run_pane.h"
#include "support/fake_server.h"
#include "support/npm_interop.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::localrun {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using testsupport::Reply;

// The test runs in two passes. The outer pass installs the package and runs the same test again by
// name inside the private network, with the program's path in kClaudeInnerVar; the inner pass
// finds that path and does the real work in innerRun. There one fake server plays Tavix and
// another the model, while helpers type into the pane and poll its text. What the run left behind
// is then judged from the files in dir and from the requests both servers recorded.
constexpr const char* kClaudePackage = testsupport::kClaudeCodePackage;
constexpr const char* kClaudeInnerVar = "TAVIX_CLAUDE_INTEROP_PROGRAM";
constexpr const char* kAnswer = "Hi from the stand-in model.";

// The package is large: it is kept in the build's package cache and installed there
// once (support/npm_interop.h).
const testsupport::NpmPackages& installClaudeOnce() {
  // The initialiser runs on the first call only; later calls in the same process get the same
  // installation.
  static const testsupport::NpmPackages installed = [] {
    testsupport::NpmPackages pkgs = testsupport::InstallNpmPackages(TAVIX_NPM_CACHE, "claude-code", {kClaudePackage});
    pkgs.Require("claude");
    return pkgs;
  }();
  return installed;
}

// One streamed answer of the Messages API: a single text block, with its usage.
std::string streamedAnswer() {
  // The usage comes in two parts: message_start gives 12 input tokens and 1 output token,
  // message_delta gives 7 output tokens. The test expects 12 and 7, so the later output count
  // replaces the earlier one and is not added to it, which would give 8.
  std::vector<std::pair<std::string, Json>> events = {
      {"message_start",
       {{"type", "message_start"},
        {"message",
         {{"id", "msg_1"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", "claude-test"},
          {"content", Json::array()},
          {"stop_reason", nullptr},
          {"stop_sequence", nullptr},
          {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}}},
      {"content_block_start",
       {{"type", "content_block_start"},
        {"index", 0},
        {"content_block", {{"type", "text"}, {"text", ""}}}}},
      {"content_block_delta",
       {{"type", "content_block_delta"},
        {"index", 0},
        {"delta", {{"type", "text_delta"}, {"text", kAnswer}}}}},
      {"content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}},
      {"message_delta",
       {{"type", "message_delta"},
        {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
        {"usage", {{"output_tokens", 7}}}}},
      {"message_stop", {{"type", "message_stop"}}},
  };
  std::string body;
  // A blank line ends each server-sent event. dump() without an indent writes the JSON on one
  // line, so a single data field holds it.
  for (const auto& [name, data] : events)
    body += "event: " + name + "\ndata: " + data.dump() + "\n\n";
  return body;
}

class ClaudeInterop : public ::testing::Test {
 protected:
  void innerRun(const std::string& program) {
    auto tmux = LookPath("tmux");
    if (!tmux) GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
    // Set before anything is started, so that TearDown can end the tmux server even when a later
    // assertion leaves this method early.
    tmux_ = *tmux;
    dir = home.Join("t");
    std::string config = home.Join("claude-config");
    ASSERT_FALSE(MkdirAll(dir, 0700));
    ASSERT_FALSE(MkdirAll(home.Join("work"), 0700));
    ASSERT_FALSE(MkdirAll(config, 0700));
    // The trust entry below is keyed by this path, so symlinks are resolved to match the folder
    // the program finds itself in. canonical needs an existing path, hence after MkdirAll.
    std::string work = std::filesystem::canonical(home.Join("work")).string();
    sock = JoinPath(dir, "tmux.sock");

    testing::scriptRunRoutes(server);
    model.On("POST", "/v1/messages",
             Reply::Text(200, streamedAnswer()).WithHeader("Content-Type", "text/event-stream"));

    // A configuration past the first run: onboarding done, the working folder trusted.
    Json seeded = {
        {"hasCompletedOnboarding", true},
        {"theme", "dark"},
        {"numStartups", 1},
        {"projects",
         {{work, {{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}}}}}};
    ASSERT_FALSE(WriteFileAtomic(JoinPath(config, ".claude.json"), seeded.dump(), 0600));

    // The program's own folder comes first in PATH, so the name "claude" finds the installed copy.
    // The result is the reason of a failure, empty on success.
    std::string failed = testing::startRunPane(
        tmux_, sock, dir, work, "claude",
        {"HOME=" + home.Path(), "PATH=" + PathDir(program) + ":/usr/local/bin:/usr/bin:/bin",
         "TERM=xterm", "TMPDIR=" + dir, "TAVIX_SERVER_URL=" + server.URL(),
         "TAVIX_TOKEN=tavix_pat_user", "TAVIX_WORKSPACE_ID=ws-1", "CLAUDE_CONFIG_DIR=" + config,
         "ANTHROPIC_BASE_URL=" + model.URL(), "ANTHROPIC_AUTH_TOKEN=stand-in-token",
         "DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"});
    ASSERT_TRUE(failed.empty()) << failed;

    // This has to match the version the installed package shows; with another one the wait runs
    // out and the test fails here.
    ASSERT_TRUE(waitForPane("Claude Code v2.1.348")) << pane();
    type("say hello");
    // Enter is pressed only once the pane shows the text, so the key does not overtake the typing.
    ASSERT_TRUE(waitForPane("say hello")) << pane();
    press("Enter");
    ASSERT_TRUE(waitForPane(kAnswer)) << pane();
    // The prompt and the answer make two messages; both must have arrived before the program is
    // told to quit.
    ASSERT_TRUE(server.WaitForRequests("POST", "/api/local-runs/run-1/messages", 2, 60s))
        << read("err");
    type("/exit");
    ASSERT_TRUE(waitForPane("/exit")) << pane();
    press("Enter");
    ASSERT_TRUE(testing::waitRunDone(tmux_, sock)) << "the pane did not finish: " << read("err");

    EXPECT_EQ(TrimSpace(read("rc")), "0") << read("err");
    EXPECT_EQ(read("before"), read("after"));
    EXPECT_NE(read("err").find("Tavix local run run-1 started.\n"), std::string::npos)
        << read("err");

    // The program was started with the run's instructions and spoke to the stand-in.
    auto asked = model.RequestsTo("POST", "/v1/messages");
    ASSERT_FALSE(asked.empty());
    EXPECT_TRUE(
        Contains(asked.front().body, "Bound Tavix issue ID: " + std::string(testing::kRunIssueID)));
    EXPECT_TRUE(Contains(asked.front().body, "say hello"));

    std::vector<Json> msgs;
    for (const auto& r : server.RequestsTo("POST", "/api/local-runs/run-1/messages"))
      msgs.push_back(r.JSONBody());
    // Gives the first message of that type, or null, which the is_object checks reject before any
    // field is read.
    auto find = [&](const std::string& type) -> Json {
      for (const Json& m : msgs) {
        if (m.value("type", "") == type) return m;
      }
      return Json();
    };
    Json user = find("user_input");
    Json final = find("final");
    ASSERT_TRUE(user.is_object()) << Json(msgs).dump();
    ASSERT_TRUE(final.is_object()) << Json(msgs).dump();
    EXPECT_EQ(user["content"], "say hello");
    EXPECT_EQ(final["content"], kAnswer);

    auto usage = server.RequestsTo("PUT", "/api/local-runs/run-1/usage");
    ASSERT_FALSE(usage.empty());
    // Reports are sent as the run goes on; the last one is compared with the totals of the single
    // answer.
    Json last = usage.back().JSONBody()["usage"];
    ASSERT_EQ(last.size(), 1u) << last.dump();
    EXPECT_EQ(last[0]["provider"], "claude");
    EXPECT_EQ(last[0]["model"], "claude-test");
    EXPECT_EQ(last[0]["input_tokens"], 12);
    EXPECT_EQ(last[0]["output_tokens"], 7);

    auto patches = server.RequestsTo("PATCH", "/api/local-runs/run-1");
    ASSERT_GE(patches.size(), 2u);
    EXPECT_EQ(patches.back().JSONBody()["status"], "completed") << patches.back().body;
    EXPECT_EQ(patches.back().JSONBody()["exit_code"], 0);
  }
  // Also runs after a skip or a failed assertion. tmux_ is still empty in the outer pass, where
  // there is no server to end.
  void TearDown() override {
    if (!tmux_.empty())
      (void)RunProcess(Context::Background(), {tmux_, {"-S", sock, "kill-server"}});
  }

  // With -l tmux types the text literally; without it, as in press, a word such as Enter is looked
  // up as a key name.
  void type(const std::string& text) {
    (void)RunProcess(Context::Background(), {tmux_, {"-S", sock, "send-keys", "-l", text}});
  }
  void press(const std::string& key) {
    (void)RunProcess(Context::Background(), {tmux_, {"-S", sock, "send-keys", key}});
  }
  std::string pane() {
    auto r = RunProcess(Context::Background(), {tmux_, {"-S", sock, "capture-pane", "-p"}});
    return r ? r->out : std::string();
  }
  // Waits (bounded) until the pane shows `text`.
  bool waitForPane(const std::string& text) {
    // The values reach the shell as $0, $1 and $2, so they need no quoting inside the script. grep
    // -F takes the text as it is: the dots in "v2.1.348" match only dots.
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c",
                 "until \"$0\" -S \"$1\" capture-pane -p | grep -qF -- \"$2\"; do sleep 0.1; done",
                 tmux_, sock, text};
    // The loop has no end of its own; this limit stops it, and the result is then false.
    spec.timeout = 90s;
    auto r = RunProcess(Context::Background(), spec);
    return r && r->exitCode == 0;
  }
  // An unreadable file gives an empty string, so a missing rc fails the comparison with "0".
  std::string read(const std::string& name) {
    auto r = ReadFile(JoinPath(dir, name));
    return r ? *r : std::string();
  }

  testsupport::TempHome home;
  FakeServer server;
  FakeServer model;
  std::string tmux_, dir, sock;
};

TEST_F(ClaudeInterop, APromptAndItsAnswerAreReportedAndTheTerminalIsRestored) {
  if (const char* program = testsupport::InsidePrivateNetwork(kClaudeInnerVar)) return innerRun(program);
  const testsupport::NpmPackages& claude = installClaudeOnce();
  if (!claude.skip.empty()) GTEST_SKIP() << claude.skip;
  // The name must stay equal to this test's own, or the inner pass would not find it.
  testsupport::RunInsidePrivateNetwork("ClaudeInterop.APromptAndItsAnswerAreReportedAndTheTerminalIsRestored",
                                       {std::string(kClaudeInnerVar) + "=" + claude.Bin("claude")}, 240s);
}

}  // namespace
}  // namespace tavix::localrun
