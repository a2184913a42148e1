// `tavix run` through the built executable in a real terminal (a tmux pane): a fake
// `claude` runs the SessionStart hook the run configured and appends transcript
// lines; the fake server receives the record, the messages, the usage and the result;
// the pane's terminal attributes are the same after the run as before it, also when
// tavix is sent a termination signal mid-run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "localrun/run_pane.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::localrun {
namespace {

using testsupport::FakeServer;
using testsupport::Reply;

constexpr const char* kIssueID = testing::kRunIssueID;

// Claude Code's part in a local run, as far as tavix sees it: it finds the hook
// command in the settings it is given, runs it with the session's details on
// standard input, and writes its transcript. FAKE_MODE=hang then waits to be stopped.
constexpr const char* kFakeClaude = R"SH(#!/bin/sh
settings=""
while [ $# -gt 0 ]; do
  case "$1" in --settings) settings="$2"; shift ;; esac
  shift
done
echo "$PPID" > "$FAKE_DIR/tavix.pid"
cp "$settings" "$FAKE_DIR/settings.seen"
cmd=$(sed -n 's/^ *"command": "\(.*\)",$/\1/p' "$settings")
proj="$CLAUDE_CONFIG_DIR/projects/$(pwd | sed 's/[^a-zA-Z0-9-]/-/g')"
mkdir -p "$proj"
t="$proj/sess-1.jsonl"
printf '{"session_id":"sess-1","transcript_path":"%s","cwd":"%s"}' "$t" "$(pwd)" | eval "$cmd"
echo "hook rc $?" > "$FAKE_DIR/hook.rc"
ts=$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)
echo '{"type":"user","uuid":"u1","timestamp":"'$ts'","message":{"content":"hello there"}}' >> "$t"
echo '{"type":"assistant","uuid":"a1","timestamp":"'$ts'","message":{"model":"claude-test","usage":{"input_tokens":12,"output_tokens":7},"content":[{"type":"text","text":"Hi! How can I help?"}]}}' >> "$t"
echo '{"type":"system","subtype":"turn_duration","durationMs":1500,"uuid":"d1","timestamp":"'$ts'"}' >> "$t"
echo "fake claude ready"
if [ "$FAKE_MODE" = hang ]; then
  touch "$FAKE_DIR/hanging"
  exec sleep 60
fi
exit 0
)SH";

class LocalRunTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmux = LookPath("tmux");
    if (!tmux) GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
    tmux_ = *tmux;
    dir = home.Join("t");
    bin = home.Join("bin");
    work = home.Join("work");
    ASSERT_FALSE(MkdirAll(dir, 0700));
    ASSERT_FALSE(MkdirAll(bin, 0700));
    ASSERT_FALSE(MkdirAll(work, 0700));
    ASSERT_FALSE(WriteFileAtomic(JoinPath(bin, "claude"), kFakeClaude, 0755));
    sock = JoinPath(dir, "tmux.sock");
    testing::scriptRunRoutes(server);
  }
  void TearDown() override {
    if (!tmux_.empty())
      (void)RunProcess(Context::Background(), {tmux_, {"-S", sock, "kill-server"}});
  }

  // Runs `tavix run PEL-12 -- claude` in a fresh tmux pane and returns once the pane's
  // script has recorded the outcome. `during` runs while tavix runs.
  void runInPane(const std::string& mode, const std::function<void()>& during = {}) {
    std::string failed = testing::startRunPane(
        tmux_, sock, dir, work, "claude --model x",
        {"HOME=" + home.Path(), "PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin", "TERM=xterm",
         "TMPDIR=" + dir, "TAVIX_SERVER_URL=" + server.URL(), "TAVIX_TOKEN=tavix_pat_user",
         "TAVIX_WORKSPACE_ID=ws-1", "CLAUDE_CONFIG_DIR=" + home.Join("claude-config"),
         "FAKE_DIR=" + dir, "FAKE_MODE=" + mode});
    ASSERT_TRUE(failed.empty()) << failed;
    if (during) during();
    ASSERT_TRUE(testing::waitRunDone(tmux_, sock)) << "the pane did not finish: " << read("err");
  }
  std::string read(const std::string& name) {
    auto r = ReadFile(JoinPath(dir, name));
    return r ? *r : std::string();
  }
  // Waits (bounded) until the pane's fake claude has created `name`.
  bool waitForFile(const std::string& name) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "while [ ! -e '" + JoinPath(dir, name) + "' ]; do sleep 0.05; done"};
    spec.timeout = std::chrono::seconds(60);
    auto r = RunProcess(Context::Background(), spec);
    return r && r->exitCode == 0;
  }
  std::vector<Json> messages() {
    std::vector<Json> out;
    for (const auto& r : server.RequestsTo("POST", "/api/local-runs/run-1/messages"))
      out.push_back(r.JSONBody());
    return out;
  }

  testsupport::TempHome home;
  FakeServer server;
  std::string tmux_, dir, bin, work, sock;
};

TEST_F(LocalRunTerminalTest, ReportsTheConversationAndRestoresTheTerminal) {
  runInPane("");
  EXPECT_EQ(TrimSpace(read("rc")), "0") << read("err");
  EXPECT_EQ(read("before"), read("after"));
  EXPECT_EQ(TrimSpace(read("hook.rc")), "hook rc 0");
  EXPECT_NE(read("err").find("Tavix local run run-1 started.\n"), std::string::npos) << read("err");
  EXPECT_NE(read("err").find("(active 1.5s, exit 0)\n"), std::string::npos) << read("err");

  auto create = server.RequestsTo("POST", std::string("/api/issues/") + kIssueID + "/local-runs");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].JSONBody()["cli_name"], "claude");
  EXPECT_EQ(create[0].JSONBody()["comments_mode"], "thread");

  auto msgs = messages();
  ASSERT_EQ(msgs.size(), 3u);
  const char* key = "claude:session:sess-1:line:";
  EXPECT_EQ(msgs[0]["source_key"], std::string(key) + "u1:user");
  EXPECT_EQ(msgs[0]["type"], "user_input");
  EXPECT_EQ(msgs[0]["content"], "hello there");
  EXPECT_EQ(msgs[1]["source_key"], std::string(key) + "a1:text");
  EXPECT_EQ(msgs[2]["source_key"], std::string(key) + "a1:final");
  EXPECT_EQ(msgs[2]["type"], "final");
  EXPECT_EQ(msgs[2]["content"], "Hi! How can I help?");

  auto usage = server.RequestsTo("PUT", "/api/local-runs/run-1/usage");
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(usage.back().JSONBody()["usage"],
            Json::parse(
                R"([{"provider":"claude","model":"claude-test","input_tokens":12,"output_tokens":7,
              "cache_read_tokens":0,"cache_write_tokens":0}])"));

  auto patches = server.RequestsTo("PATCH", "/api/local-runs/run-1");
  ASSERT_GE(patches.size(), 2u);
  EXPECT_EQ(patches.front().JSONBody(), Json::parse(R"({"status":"running"})"));
  EXPECT_EQ(patches.back().JSONBody(),
            Json::parse(R"({"status":"completed","exit_code":0,"error":"","active_ms":1500})"));
  // The result comes after every message and usage update.
  auto all = server.Requests();
  EXPECT_EQ(all.back().method, "PATCH");

  // The child saw the run's variables and the settings that tavix wrote; the settings
  // directory is gone after the run.
  Json settings = Json::parse(read("settings.seen"));
  std::string command = settings["hooks"]["SessionStart"][0]["hooks"][0]["command"];
  auto secretFile = command.substr(command.find("--secret-file '") + 15);
  secretFile = secretFile.substr(0, secretFile.find('\''));
  EXPECT_FALSE(PathExists(PathDir(secretFile)));
}

TEST_F(LocalRunTerminalTest, TerminationSignalsReachTheAgentAndTheTerminalIsRestored) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    // A server of its own each time: a killed one may still be going away.
    sock = JoinPath(dir, "tmux-" + std::to_string(sig) + ".sock");
    (void)::unlink(JoinPath(dir, "hanging").c_str());
    runInPane("hang", [&] {
      ASSERT_TRUE(waitForFile("hanging"));
      long pid = std::stol(read("tavix.pid"));
      ASSERT_EQ(::kill(static_cast<pid_t>(pid), sig), 0);
    });
    EXPECT_EQ(TrimSpace(read("rc")), "1") << read("err");
    EXPECT_EQ(read("before"), read("after"));
    auto patches = server.RequestsTo("PATCH", "/api/local-runs/run-1");
    ASSERT_FALSE(patches.empty());
    Json result = patches.back().JSONBody();
    EXPECT_EQ(result["status"], "failed");
    EXPECT_EQ(result["exit_code"], -1);
    EXPECT_EQ(result["error"].get<std::string>().rfind("signal: ", 0), 0u) << result.dump();
    (void)RunProcess(Context::Background(), {tmux_, {"-S", sock, "kill-server"}});
  }
}

}  // namespace
}  // namespace tavix::localrun
