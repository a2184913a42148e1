// `tavix run` through the built executable in a real terminal (a tmux pane): a fake
// `claude` runs the SessionStart hook the run configured and appends transcript
// lines; the fake server receives the record, the messages, the usage and the result;
// the pane's terminal attributes are the same after the run as before it, also when
// tavix is sent a termination signal mid-run. Fake Cursor, Kiro and Antigravity
// programs append transcript lines where those programs keep them. A server that goes
// away mid-run leaves the messages spooled for `local-run sync-pending`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/process.h"
#include "base/strings.h"
#include "localrun/run_pane.h"
#include "localrun/spool.h"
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
if [ "$FAKE_MODE" = crowd ]; then
  # Another local user takes what connections it can of the hook receiver and holds
  # them until this script ends (its fd 9 is the holder's input).
  port=$(echo "$cmd" | sed -n 's/.* --port \([0-9]*\) .*/\1/p')
  mkfifo "$FAKE_DIR/hold"
  $CROWD "$port" 300 /hook/session-start < "$FAKE_DIR/hold" > "$FAKE_DIR/held" 2>&1 &
  exec 9> "$FAKE_DIR/hold"
  i=0
  until grep -q held "$FAKE_DIR/held" 2>/dev/null || [ $i -ge 1200 ]; do sleep 0.05; i=$((i+1)); done
fi
# FAKE_MODE=fifo: the transcript the hook names is a FIFO that nobody writes.
if [ "$FAKE_MODE" = fifo ]; then mkfifo "$t"; fi
if [ "$FAKE_MODE" != nohook ]; then
  printf '{"session_id":"sess-1","transcript_path":"%s","cwd":"%s"}' "$t" "$(pwd)" | eval "$cmd"
  echo "hook rc $?" > "$FAKE_DIR/hook.rc"
fi
if [ "$FAKE_MODE" = fifo ]; then exit 0; fi
if [ "$FAKE_MODE" = gate ]; then
  touch "$FAKE_DIR/gate"
  while [ ! -e "$FAKE_DIR/go" ]; do sleep 0.05; done
fi
ts=$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)
echo '{"type":"user","uuid":"u1","timestamp":"'$ts'","message":{"content":"hello there"}}' >> "$t"
echo '{"type":"assistant","uuid":"a1","timestamp":"'$ts'","message":{"model":"claude-test","usage":{"input_tokens":12,"output_tokens":7},"content":[{"type":"text","text":"Hi! How can I help?"}]}}' >> "$t"
echo '{"type":"system","subtype":"turn_duration","durationMs":1500,"uuid":"d1","timestamp":"'$ts'"}' >> "$t"
echo "fake claude ready"
if [ "$FAKE_MODE" = killed ]; then kill -KILL $$; fi
# FAKE_MODE=turns: two more turns, each once the test says go (go2, go3).
if [ "$FAKE_MODE" = turns ]; then
  for n in 2 3; do
    while [ ! -e "$FAKE_DIR/go$n" ]; do sleep 0.05; done
    echo '{"type":"user","uuid":"u'$n'","timestamp":"'$ts'","message":{"content":"prompt '$n'"}}' >> "$t"
    echo '{"type":"assistant","uuid":"a'$n'","timestamp":"'$ts'","message":{"model":"claude-test","content":[{"type":"text","text":"answer '$n'"}]}}' >> "$t"
    echo '{"type":"system","subtype":"turn_duration","durationMs":100,"uuid":"d'$n'","timestamp":"'$ts'"}' >> "$t"
  done
  exit 0
fi
if [ "$FAKE_MODE" = suspend ]; then
  echo $$ > "$FAKE_DIR/agent.pid"
  trap 'echo cont >> "$FAKE_DIR/cont"' CONT
  touch "$FAKE_DIR/hanging"
  while [ ! -e "$FAKE_DIR/go" ]; do sleep 0.05; done
  exit 0
fi
if [ "$FAKE_MODE" = hang ]; then
  touch "$FAKE_DIR/hanging"
  exec sleep 60
fi
exit 0
)SH";

// Cursor's agent: a session transcript in the project's agent-transcripts directory.
constexpr const char* kFakeCursor = R"SH(#!/bin/sh
echo "$@" > "$FAKE_DIR/cursor.args"
d="$HOME/.cursor/projects/$(pwd | sed 's/[^a-zA-Z0-9-]/-/g')/agent-transcripts/sess-c"
mkdir -p "$d"
t="$d/sess-c.jsonl"
echo '{"role":"user","message":{"content":"<user_query> hello cursor </user_query>"}}' >> "$t"
echo '{"role":"assistant","message":{"content":[{"type":"text","text":"Looking."},{"type":"tool_use","id":"t1","name":"Shell","input":{"command":"ls"}}]}}' >> "$t"
echo '{"role":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"README"}]}}' >> "$t"
echo '{"role":"assistant","message":{"content":[{"type":"text","text":"Hi from cursor"}]}}' >> "$t"
echo '{"type":"turn_ended","status":"success"}' >> "$t"
exit 0
)SH";

// kiro-cli chat: the conversation and the metadata of a session of this directory.
constexpr const char* kFakeKiro = R"SH(#!/bin/sh
echo "$@" > "$FAKE_DIR/kiro.args"
d="$HOME/.kiro/sessions/cli"
mkdir -p "$d"
t="$d/sess-k.jsonl"
s=$(date +%s)
entry() { echo '{"version":"v1","kind":"'$1'","data":{"message_id":"'$2'","content":['"$3"'],"meta":{"timestamp":'$s'}}}' >> "$t"; }
entry Prompt p1 '{"kind":"text","data":"hello kiro"}'
entry AssistantMessage a1 '{"kind":"text","data":"Hi from kiro"},{"kind":"usage","data":{"model":"kiro-m","inputTokens":20,"outputTokens":4}}'
entry Prompt p2 '{"kind":"text","data":"and more"}'
entry AssistantMessage a2 '{"kind":"text","data":"More from kiro"},{"kind":"usage","data":{"model":"kiro-m","inputTokens":5,"outputTokens":1}}'
printf '{"cwd":"%s","updated_at":"%s"}' "$(pwd)" "$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)" > "$d/sess-k.json"
exit 0
)SH";

// agy: the step transcript of a new session in the brain directory.
constexpr const char* kFakeAgy = R"SH(#!/bin/sh
echo "$@" > "$FAKE_DIR/agy.args"
d="$HOME/.gemini/antigravity-cli/brain/sess-g/.system_generated/logs"
mkdir -p "$d"
t="$d/transcript.jsonl"
ts=$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)
echo '{"step_index":0,"source":"USER_EXPLICIT","type":"USER_INPUT","created_at":"'$ts'","content":"<USER_REQUEST>hello agy</USER_REQUEST>"}' >> "$t"
echo '{"step_index":1,"source":"MODEL","type":"PLANNER_RESPONSE","created_at":"'$ts'","content":"","tool_calls":[{"name":"list_dir","args":{"path":"."}}]}' >> "$t"
echo '{"step_index":2,"source":"MODEL","type":"PLANNER_RESPONSE","created_at":"'$ts'","content":"Hi from agy"}' >> "$t"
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
    ASSERT_FALSE(WriteFileAtomic(JoinPath(bin, "cursor-agent"), kFakeCursor, 0755));
    ASSERT_FALSE(WriteFileAtomic(JoinPath(bin, "kiro-cli"), kFakeKiro, 0755));
    ASSERT_FALSE(WriteFileAtomic(JoinPath(bin, "agy"), kFakeAgy, 0755));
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
    runAgentInPane("claude --model x", mode, during);
  }
  void runAgentInPane(const std::string& agent, const std::string& mode = "",
                      const std::function<void()>& during = {}, const std::string& crowd = "") {
    std::string failed = testing::startRunPane(
        tmux_, sock, dir, work, agent,
        {"HOME=" + home.Path(), "PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin", "TERM=xterm",
         "TMPDIR=" + dir, "TAVIX_SERVER_URL=" + server.URL(), "TAVIX_TOKEN=tavix_pat_user",
         "TAVIX_WORKSPACE_ID=ws-1", "CLAUDE_CONFIG_DIR=" + home.Join("claude-config"),
         "FAKE_DIR=" + dir, "FAKE_MODE=" + mode, "CROWD=" + crowd},
        jobControl);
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
  // "type|source_key|content" of every message the server took, in order.
  std::vector<std::string> messageLines() {
    std::vector<std::string> out;
    for (const Json& m : messages())
      out.push_back(m.value("type", "") + "|" + m.value("source_key", "") + "|" + m.value("content", ""));
    return out;
  }
  // The CLI name of the latest run record.
  std::string cliName() {
    auto create = server.RequestsTo("POST", std::string("/api/issues/") + kIssueID + "/local-runs");
    return create.empty() ? std::string() : create.back().JSONBody().value("cli_name", "");
  }
  // `tavix local-run sync-pending` against `url`.
  Result<ProcessResult> syncPending(const std::string& url) {
    ProcessSpec spec;
    spec.program = TAVIX_BINARY;
    spec.args = {"local-run", "sync-pending"};
    spec.env = std::vector<std::string>{"HOME=" + home.Path(), "PATH=/usr/bin:/bin", "TMPDIR=" + dir,
                                        "TAVIX_SERVER_URL=" + url, "TAVIX_TOKEN=tavix_pat_user",
                                        "TAVIX_WORKSPACE_ID=ws-1"};
    spec.timeout = std::chrono::seconds(90);
    return RunProcess(Context::Background(), spec);
  }

  // The Claude hooks folder (with its secret) that the latest run's settings named.
  std::string hooksFolder() {
    Json settings = Json::parse(read("settings.seen"), nullptr, false);
    if (!settings.is_object()) return "";
    std::string command = settings["hooks"]["SessionStart"][0]["hooks"][0]["command"];
    auto at = command.find("--secret-file '");
    if (at == std::string::npos) return "";
    std::string secretFile = command.substr(at + 15);
    return PathDir(secretFile.substr(0, secretFile.find('\'')));
  }

  // An interactive shell with job control in a fresh tmux pane, with `env`.
  void startShellPane(const std::vector<std::string>& env) {
    ProcessSpec start{.program = tmux_,
                      .args = {"-S", sock, "-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40", "-c", work,
                               "/bin/sh -i"},
                      .env = env,
                      .timeout = std::chrono::seconds(60)};
    auto started = RunProcess(Context::Background(), start);
    ASSERT_TRUE(started && started->exitCode == 0);
  }
  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", sock});
    auto r = RunProcess(Context::Background(), {tmux_, std::move(args)});
    return r ? r->out : std::string();
  }
  std::string paneText() { return tmux({"capture-pane", "-p"}); }
  void typeLine(const std::string& line) {
    tmux({"send-keys", "-l", line});
    tmux({"send-keys", "Enter"});
  }
  // A process's state letter from /proc (' ' once it is gone).
  static char stateOf(const std::string& pid) {
    auto stat = ReadFile("/proc/" + pid + "/stat");
    if (!stat) return ' ';
    auto close = stat->rfind(')');
    return close == std::string::npos || close + 2 >= stat->size() ? ' ' : (*stat)[close + 2];
  }
  // Waits (bounded) until `cond` holds.
  static bool waitUntil(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return cond();
  }
  // The shell line that records the terminal's attributes in `name`; each record
  // appears whole, by rename, so a wait for its name sees all of it.
  std::string record(const std::string& name) {
    return "stty -a > '" + JoinPath(dir, name) + ".tmp' && mv '" + JoinPath(dir, name) + ".tmp' '" +
           JoinPath(dir, name) + "'";
  }

  testsupport::TempHome home;
  FakeServer server;
  std::string tmux_, dir, bin, work, sock;
  bool jobControl = false;  // the pane's shell runs tavix as a job of its own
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
  const std::string hooks = hooksFolder();
  ASSERT_FALSE(hooks.empty()) << read("settings.seen");
  EXPECT_FALSE(PathExists(hooks));
}

// A killed run cannot remove its Claude hooks folder (with the hook secret): the
// next `local-run sync-pending` does, and so does the next run.
TEST_F(LocalRunTerminalTest, TheHooksFolderOfAKilledRunIsRemovedBySyncAndByTheNextRun) {
  for (const std::string next : {"sync-pending", "run"}) {
    SCOPED_TRACE(next);
    sock = JoinPath(dir, "tmux-killed-" + next + ".sock");
    (void)::unlink(JoinPath(dir, "hanging").c_str());
    runInPane("hang", [&] {
      ASSERT_TRUE(waitForFile("hanging"));
      ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(read("tavix.pid"))), SIGKILL), 0);
    });
    const std::string hooks = hooksFolder();
    ASSERT_TRUE(HasPrefix(PathBase(hooks), "tavix-claude-hooks-")) << hooks;
    ASSERT_TRUE(PathExists(hooks)) << "nothing left to clean: the test shows nothing";
    EXPECT_EQ(PathDir(hooks), dir);
    (void)RunProcess(Context::Background(), {tmux_, {"-S", sock, "kill-server"}});

    if (next == "sync-pending") {
      auto synced = syncPending(server.URL());
      ASSERT_TRUE(synced);
      EXPECT_EQ(synced->exitCode, 0) << synced->err;
    } else {
      sock = JoinPath(dir, "tmux-next.sock");
      runInPane("");
      EXPECT_EQ(TrimSpace(read("rc")), "0") << read("err");
      EXPECT_FALSE(PathExists(hooksFolder())) << "the run's own folder stays";
    }
    EXPECT_FALSE(PathExists(hooks)) << "the killed run's hooks folder stays";
  }
}

// A termination signal to tavix reaches the agent, and the terminal is restored. The
// user's interrupt (SIGINT to tavix, or Ctrl-C typed into the agent's terminal, which
// ends the agent) is told once in plain words and ends the command as interrupted
// (130); an agent another signal ended ends it as a shell reports that (128 plus the
// signal); the run's record keeps the agent's code and error either way.
TEST_F(LocalRunTerminalTest, TerminationSignalsReachTheAgentAndTheTerminalIsRestored) {
  struct Case {
    const char* name;
    int sig;  // 0: Ctrl-C typed into the pane
    const char* rc;
  } cases[] = {
      {"SIGTERM", SIGTERM, "143"},
      {"SIGHUP", SIGHUP, "129"},
      {"SIGINT", SIGINT, "130"},
      {"Ctrl-C typed", 0, "130"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own each time: a killed one may still be going away.
    sock = JoinPath(dir, "tmux-" + std::to_string(c.sig) + ".sock");
    (void)::unlink(JoinPath(dir, "hanging").c_str());
    runInPane("hang", [&] {
      ASSERT_TRUE(waitForFile("hanging"));
      if (c.sig == 0) {
        auto keys = RunProcess(Context::Background(), {tmux_, {"-S", sock, "send-keys", "C-c"}});
        ASSERT_TRUE(keys && keys->exitCode == 0);
        return;
      }
      long pid = std::stol(read("tavix.pid"));
      ASSERT_EQ(::kill(static_cast<pid_t>(pid), c.sig), 0);
    });
    const std::string err = read("err");
    EXPECT_EQ(TrimSpace(read("rc")), c.rc) << err;
    if (std::string_view(c.rc) == "130") {
      // "Local run finished in 0s (active 1.5s, interrupted)", and nothing says it again.
      const std::size_t summary = err.find("interrupted)\n");
      EXPECT_NE(summary, std::string::npos) << err;
      EXPECT_EQ(err.find("interrupted\n", summary + 12), std::string::npos) << err;
      EXPECT_EQ(err.find("signal: "), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(std::string(", exit ") + c.rc + ")\n"), std::string::npos) << err;
    }
    EXPECT_EQ(err.find("exit -1"), std::string::npos) << err;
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

// A provider plugin that reads the user's terminal itself until it is stopped (or its
// test's folder is gone).
constexpr const char* kHangingPlugin = R"SH(#!/bin/sh
echo "$PPID" > "$FAKE_DIR/tavix.pid"
echo $$ > "$FAKE_DIR/plugin.pid"
: > "$FAKE_DIR/hanging"
while [ -d "$FAKE_DIR" ]; do sleep 0.05; done
)SH";

// The provider plugin `name` of the given protocol, whose adapter is `script`, enabled
// in the configuration.
void installPlugin(testsupport::TempHome& home, const std::string& name, const std::string& protocol,
                   const std::string& script) {
  std::string plugin = home.Join(name);
  ASSERT_FALSE(MkdirAll(JoinPath(plugin, "bin"), 0755));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(plugin, "provider.json"),
                               R"({"schema_version":1,"name":")" + name +
                                   R"(","version":"1.0.0","display_name":"Fake","command":"./bin/adapter","protocol":")" +
                                   protocol + R"("})",
                               0644));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(plugin, "bin/adapter"), script, 0755));
  ASSERT_FALSE(MkdirAll(home.Join(".tavix"), 0700));
  ASSERT_FALSE(WriteFileAtomic(home.Join(".tavix/config.json"),
                               R"({"localrun_providers":{")" + name + R"(":{"manifest_path":")" +
                                   JoinPath(plugin, "provider.json") + R"(","enabled":true}}})",
                               0600));
}
void installHangingPlugin(testsupport::TempHome& home, const std::string& protocol) {
  installPlugin(home, "fakeplug", protocol, kHangingPlugin);
}

// An agent (or a plugin) a signal ended: the summary and the command's status say it as
// a shell does (128 plus the signal), the error names the signal, and the record keeps
// the agent's code and error.
TEST_F(LocalRunTerminalTest, ASignalKilledAgentEndsAsAShellReportsIt) {
  ASSERT_NO_FATAL_FAILURE(installPlugin(home, "killplug", "tavix-localrun-provider.v1", "#!/bin/sh\nkill -KILL $$\n"));
  for (const char* agent : {"claude --model x", "killplug"}) {
    SCOPED_TRACE(agent);
    sock = JoinPath(dir, std::string("tmux-") + agent[0] + ".sock");
    runAgentInPane(agent, "killed");
    const std::string err = read("err");
    EXPECT_EQ(TrimSpace(read("rc")), "137") << err;
    EXPECT_NE(err.find("exit 137)\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("exit -1"), std::string::npos) << err;
    EXPECT_NE(err.find("signal: killed\n"), std::string::npos) << err;
    auto patches = server.RequestsTo("PATCH", "/api/local-runs/run-1");
    ASSERT_FALSE(patches.empty());
    EXPECT_EQ(patches.back().JSONBody()["status"], "failed");
    (void)RunProcess(Context::Background(), {tmux_, {"-S", sock, "kill-server"}});
  }
}

// A termination signal to tavix while a plugin runs: the plugin is stopped, the run's
// record is closed as failed, the terminal is as before and the status is the
// signal's.
TEST_F(LocalRunTerminalTest, TerminationSignalsStopAPluginAndCloseTheRun) {
  ASSERT_NO_FATAL_FAILURE(installHangingPlugin(home, "tavix-localrun-provider.v2"));
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    sock = JoinPath(dir, "tmux-plugin-" + std::to_string(sig) + ".sock");
    (void)::unlink(JoinPath(dir, "hanging").c_str());
    std::size_t earlier = server.RequestsTo("PATCH", "/api/local-runs/run-1").size();
    std::string pluginPid;
    runAgentInPane("fakeplug", "", [&] {
      ASSERT_TRUE(waitForFile("hanging"));
      pluginPid = TrimSpace(read("plugin.pid"));
      ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(read("tavix.pid"))), sig), 0);
    });
    EXPECT_EQ(TrimSpace(read("rc")), std::to_string(128 + sig)) << read("err");
    EXPECT_EQ(read("before"), read("after"));
    EXPECT_FALSE(pluginPid.empty() || PathExists("/proc/" + pluginPid + "/stat")) << "the plugin outlived the run";
    auto patches = server.RequestsTo("PATCH", "/api/local-runs/run-1");
    ASSERT_GT(patches.size(), earlier) << read("err");
    EXPECT_EQ(patches.back().JSONBody().value("status", ""), "failed") << patches.back().JSONBody().dump();
    (void)RunProcess(Context::Background(), {tmux_, {"-S", sock, "kill-server"}});
  }
}

// tavix killed outright while a plugin reads the user's terminal from tavix's own
// group: the plugin does not outlive it (to read the next line typed at the shell).
TEST_F(LocalRunTerminalTest, APluginDoesNotOutliveAKilledRun) {
  ASSERT_NO_FATAL_FAILURE(installHangingPlugin(home, "tavix-localrun-provider.v1"));
  std::string pluginPid;
  runAgentInPane("fakeplug", "", [&] {
    ASSERT_TRUE(waitForFile("hanging"));
    pluginPid = TrimSpace(read("plugin.pid"));
    ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(read("tavix.pid"))), SIGKILL), 0);
  });
  EXPECT_EQ(TrimSpace(read("rc")), "137");
  ASSERT_FALSE(pluginPid.empty());
  // Gone, or a zombie its new parent has yet to reap.
  ProcessSpec gone{.program = "/bin/sh",
                   .args = {"-c", "while [ -e /proc/" + pluginPid + "/stat ] && ! grep -q ') Z' /proc/" + pluginPid +
                                      "/stat 2>/dev/null; do sleep 0.05; done"},
                   .timeout = std::chrono::seconds(30)};
  auto waited = RunProcess(Context::Background(), gone);
  EXPECT_TRUE(waited && waited->exitCode == 0) << "the plugin outlived the killed run";
}

// Ctrl-C typed at a plugin that reads the terminal in its own (cooked) modes: the
// terminal echoes "^C", and the run's next words start on a line of their own; the
// summary says "interrupted" once and the command ends as interrupted.
TEST_F(LocalRunTerminalTest, CtrlCAtAPluginEndsItsLineAndIsToldOnce) {
  ASSERT_NO_FATAL_FAILURE(installHangingPlugin(home, "tavix-localrun-provider.v1"));
  jobControl = true;
  runAgentInPane("fakeplug", "", [&] {
    ASSERT_TRUE(waitForFile("hanging"));
    auto keys = RunProcess(Context::Background(), {tmux_, {"-S", sock, "send-keys", "C-c"}});
    ASSERT_TRUE(keys && keys->exitCode == 0);
  });
  const std::string err = read("err");
  EXPECT_EQ(TrimSpace(read("rc")), "130") << err;
  const std::size_t summary = err.find("Local run finished in ");
  ASSERT_NE(summary, std::string::npos) << err;
  EXPECT_TRUE(HasSuffix(err, "interrupted)\n")) << "the summary is not the last word: " << err;
  EXPECT_EQ(err.find("\ninterrupted\n"), std::string::npos) << err;
  auto pane = RunProcess(Context::Background(), {tmux_, {"-S", sock, "display", "-p", "#{cursor_x}"}});
  ASSERT_TRUE(pane && pane->exitCode == 0);
  EXPECT_EQ(TrimSpace(pane->out), "0") << "the line of the ^C was left open";
}

// Another user of the machine holds as many connections to the run's hook receiver
// as it can get (its port shows in the process table): the session hook still gets
// through and the conversation is recorded.
TEST_F(LocalRunTerminalTest, AnotherUserHoldingHookConnectionsLeavesTheSessionHookWorking) {
  const std::string crowd = testing::anotherUsersHolder(home);
  if (crowd.empty()) GTEST_SKIP() << "needs root and setpriv to act as another user";
  runAgentInPane("claude --model x", "crowd", {}, crowd);
  EXPECT_TRUE(HasPrefix(read("held"), "held ")) << read("held");
  EXPECT_EQ(TrimSpace(read("rc")), "0") << read("err");
  EXPECT_EQ(TrimSpace(read("hook.rc")), "hook rc 0") << read("err");
  EXPECT_EQ(messages().size(), 3u) << read("err");
  EXPECT_EQ(read("err").find("session hook never reached"), std::string::npos) << read("err");
}

// The suspend key in a shell with job control: the run stops as a job with the user's
// terminal given back, the agent is stopped meanwhile, and `fg` resumes both.
TEST_F(LocalRunTerminalTest, TheSuspendKeyStopsTheRunAsAJobAndFgResumesIt) {
  std::vector<std::string> env = {"HOME=" + home.Path(), "PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin",
                                  "TERM=xterm", "TMPDIR=" + dir, "TAVIX_SERVER_URL=" + server.URL(),
                                  "TAVIX_TOKEN=tavix_pat_user", "TAVIX_WORKSPACE_ID=ws-1",
                                  "CLAUDE_CONFIG_DIR=" + home.Join("claude-config"), "FAKE_DIR=" + dir,
                                  "FAKE_MODE=suspend", "ENV=", "PS1=$ "};
  startShellPane(env);
  typeLine(record("before"));
  ASSERT_TRUE(waitForFile("before"));
  typeLine("'" + std::string(TAVIX_BINARY) + "' run PEL-12 -- claude --model x 2> '" + JoinPath(dir, "err") + "'");
  ASSERT_TRUE(waitForFile("hanging")) << read("err");
  const std::string agent = TrimSpace(read("agent.pid"));

  tmux({"send-keys", "C-z"});
  // Keys typed before the run has stopped would be the run's; only a shell that has
  // the terminal back runs this line.
  const std::string tavix = TrimSpace(read("tavix.pid"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stateOf(tavix) != 'T' && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  typeLine(record("during"));
  ASSERT_TRUE(waitForFile("during")) << "the run did not stop as a job (state " << stateOf(tavix) << ")\n"
                                     << read("err") << paneText();
  EXPECT_EQ(read("during"), read("before"));
  // A stop takes hold when the process next leaves the kernel: one caught in an
  // uninterruptible wait ('D', a page of its program read from disk) stops on its way
  // out of it. Any other state is an agent that was not stopped.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stateOf(agent) == 'D' && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(stateOf(agent), 'T') << "the agent runs on while the run is stopped";

  typeLine("fg");
  ASSERT_TRUE(waitForFile("cont")) << "the agent was not resumed";
  ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, "go"), "", 0600));
  ASSERT_TRUE(server.WaitForRequests("POST", "/api/local-runs/run-1/messages", 3, std::chrono::seconds(60)));
  // Keys typed while the run is still ending would be its own: the shell's line waits
  // for its end.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stateOf(tavix) != ' ' && stateOf(tavix) != 'Z' && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  typeLine("echo $? > '" + JoinPath(dir, "rc") + "'; " + record("after"));
  ASSERT_TRUE(waitForFile("after")) << read("err");
  EXPECT_EQ(TrimSpace(read("rc")), "0") << read("err");
  EXPECT_EQ(read("after"), read("before"));
}

// A full-screen agent's modes across a stop and past its death, in a shell with job
// control: the agent (the logging agent as `claude`) sets the alternate screen, a
// hidden cursor, cursor keys and keypad, mouse tracking and bracketed paste, and draws
// only what changed. Stopped, the shell has its own modes back; after `fg` the agent's
// are back (the shell turned bracketed paste off meanwhile, as shells do), it has
// drawn its whole screen again, and a pasted block reaches it as one paste; after it
// was killed, the shell has its own modes again.
TEST_F(LocalRunTerminalTest, TheAgentsTerminalModesAreGivenBackOnAStopAndTakenBackAfterFgAndAtItsEnd) {
  ASSERT_FALSE(WriteFileAtomic(JoinPath(bin, "claude"), "#!/bin/sh\nexec '" + std::string(LOGGING_AGENT) + "'\n", 0755));
  std::vector<std::string> env = {"HOME=" + home.Path(), "PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin",
                                  "TERM=xterm", "TMPDIR=" + dir, "TAVIX_SERVER_URL=" + server.URL(),
                                  "TAVIX_TOKEN=tavix_pat_user", "TAVIX_WORKSPACE_ID=ws-1",
                                  "CLAUDE_CONFIG_DIR=" + home.Join("claude-config"), "FAKE_AGENT_TUI=1",
                                  "FAKE_AGENT_LOG=" + JoinPath(dir, "agent.log"),
                                  "FAKE_AGENT_PID=" + JoinPath(dir, "agent.pid"), "ENV=", "PS1=$ "};
  startShellPane(env);
  auto modes = [&] {
    return TrimSpace(tmux({"display-message", "-p",
                           "alternate=#{alternate_on} cursor=#{cursor_flag} cursor-keys=#{keypad_cursor_flag} "
                           "keypad=#{keypad_flag} mouse=#{mouse_any_flag}#{mouse_standard_flag}#{mouse_button_flag}"
                           "#{mouse_all_flag} sgr=#{mouse_sgr_flag}"}));
  };
  const std::string atTheShell = modes();
  const std::string agentsOwn = "alternate=1 cursor=0 cursor-keys=1 keypad=1 mouse=1100 sgr=1";
  typeLine(record("before"));
  ASSERT_TRUE(waitForFile("before"));
  typeLine("'" + std::string(TAVIX_BINARY) + "' run PEL-12 -- claude 2> '" + JoinPath(dir, "err") + "'");
  ASSERT_TRUE(waitUntil([&] { return Contains(paneText(), "fake agent ready"); })) << read("err") << paneText();
  const std::string agent = TrimSpace(read("agent.pid"));
  const std::string tavix = [&] {
    auto stat = ReadFile("/proc/" + agent + "/stat").value_or("");
    auto fields = Split(stat.substr(stat.rfind(')') + 2), " ");
    return fields.size() > 1 ? fields[1] : std::string();
  }();
  ASSERT_FALSE(tavix.empty());
  EXPECT_EQ(modes(), agentsOwn);

  tmux({"send-keys", "C-z"});
  ASSERT_TRUE(waitUntil([&] { return stateOf(tavix) == 'T'; })) << read("err") << paneText();
  typeLine(record("during"));
  ASSERT_TRUE(waitForFile("during")) << paneText();
  EXPECT_EQ(read("during"), read("before"));
  EXPECT_EQ(modes(), atTheShell) << "the agent's modes stay on at the shell's prompt";

  typeLine("printf '\\033[?2004l'; fg");
  ASSERT_TRUE(waitUntil([&] { return stateOf(tavix) != 'T' && stateOf(agent) != 'T'; }));
  // The resume cleared the screen: it shows the agent's screen again once the agent
  // drew all of it.
  EXPECT_TRUE(waitUntil([&] { return Contains(paneText(), "agent screen 40x120"); }))
      << "the agent's screen stays blank after fg\n" << paneText() << read("agent.log");
  EXPECT_EQ(modes(), agentsOwn);
  tmux({"set-buffer", "-b", "typed", "--", "one\ntwo\nthree"});
  tmux({"paste-buffer", "-p", "-d", "-b", "typed"});
  // "\e[200~one\rtwo\rthree\e[201~" as the agent logs it
  const std::string pasted = "1b5b3230307e6f6e650d74776f0d74687265651b5b3230317e";
  EXPECT_TRUE(waitUntil([&] {
    std::string all;
    for (const std::string& l : Split(read("agent.log"), "\n"))
      if (HasPrefix(l, "bytes ")) all += l.substr(6);
    return Contains(all, pasted);
  })) << "the paste did not reach the agent as one paste\n" << read("agent.log");

  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(agent)), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return stateOf(tavix) == ' ' || stateOf(tavix) == 'Z'; })) << read("err");
  typeLine(record("after"));
  ASSERT_TRUE(waitForFile("after")) << read("err") << paneText();
  EXPECT_EQ(read("after"), read("before"));
  EXPECT_EQ(modes(), atTheShell) << "the dead agent's modes stay on at the shell's prompt\n" << paneText();
}

// The run's id comes from the server: the line that names it shows it as text, none of
// the sequences it carries (a window title, a clipboard write, a cleared screen).
TEST_F(LocalRunTerminalTest, TheRunIdFromTheServerIsShownWithoutControls) {
  server.On("POST", std::string("/api/issues/") + kIssueID + "/local-runs",
            Reply::JSON(201, {{"id", "run-1\x1b]0;pwned-title\a\x1b]52;c;cHduZWQ=\a\x1b[2J\xc2\x9b" "31m\x07"}}));
  server.On("PATCH", "/api/local-runs/*", Reply::JSON(200, Json::object()));
  server.On("POST", "/api/local-runs/*", Reply::JSON(201, {{"id", "m"}}));
  server.On("PUT", "/api/local-runs/*", Reply::JSON(200, Json::object()));
  runInPane("");
  const std::string err = read("err");
  EXPECT_EQ(TrimSpace(read("rc")), "0") << err;
  EXPECT_TRUE(Contains(err, "Tavix local run run-1 started.\n")) << err;
  EXPECT_FALSE(Contains(err, "pwned") || Contains(err, "cHduZWQ") || Contains(err, "[2J")) << err;
  for (char c : err) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c) << "\n" << err;
}

TEST_F(LocalRunTerminalTest, ARunWhoseSessionHookNeverCameSaysSo) {
  runInPane("nohook");
  EXPECT_EQ(TrimSpace(read("rc")), "0") << read("err");
  EXPECT_TRUE(messages().empty());
  EXPECT_NE(read("err").find("tavix: Claude's session hook never reached this run"), std::string::npos)
      << read("err");
}

// A FIFO where the transcript should be neither holds up the run nor leaves its record
// running: the run ends when its agent does, with nothing read from it.
TEST_F(LocalRunTerminalTest, AFifoAtTheTranscriptPathDoesNotHoldUpTheRun) {
  runInPane("fifo");
  EXPECT_EQ(TrimSpace(read("hook.rc")), "hook rc 0");
  EXPECT_EQ(TrimSpace(read("rc")), "0") << read("err");
  EXPECT_EQ(read("before"), read("after"));
  EXPECT_TRUE(messages().empty());
  auto patches = server.RequestsTo("PATCH", "/api/local-runs/run-1");
  ASSERT_FALSE(patches.empty()) << read("err");
  EXPECT_EQ(patches.back().JSONBody().value("status", ""), "completed") << read("err");
}

// A spool entry above the size limit (a sparse file, so it costs no disk) is set
// aside unread, and the entries beside it drain: by `local-run sync-pending`.
TEST_F(LocalRunTerminalTest, AnOversizedSpoolEntryIsSetAsideAndTheRestDrains) {
  localRunMessageSpool spool(home.Join(".tavix/local-run-spool"));
  localCLIMessage small;
  small.Type = "text";
  small.Content = "small";
  small.SourceKey = "small";
  ASSERT_FALSE(spool.Write("run-1", small));
  const std::string big = JoinPath(JoinPath(spool.Dir(), safeSpoolName("run-1")), std::string(64, 'b') + ".json");
  {
    std::ofstream f(big, std::ios::binary);
    f << R"({"run_id":"run-1","message":{"type":"text","content":"big","source_key":"big"},)"
         R"("created_at":"2026-01-02T03:04:05Z"})";
  }
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kLocalRunSpoolEntryMaxBytes) + 1), 0);
  ASSERT_TRUE(PathExists(big));

  auto synced = syncPending(server.URL());
  ASSERT_TRUE(synced);
  std::vector<std::string> keys;
  for (const Json& m : messages()) keys.push_back(m.value("source_key", ""));
  EXPECT_EQ(keys, (std::vector<std::string>{"small"})) << synced->err;
  EXPECT_FALSE(PathExists(big));
  EXPECT_TRUE(PathExists(big + ".bad")) << synced->err;
  EXPECT_EQ(spool.Count("run-1"), 0u);
  EXPECT_TRUE(Contains(synced->err, "exceeds")) << synced->err;
}

TEST_F(LocalRunTerminalTest, CursorKiroAndAntigravityTranscriptsBecomeMessages) {
  struct Case {
    std::string agent, cliName, argsFile, args;
    std::vector<std::string> want;
    Json usage;  // the last usage set, when the program reports any
  } cases[] = {
      {"cursor-agent --model x", "cursor-agent", "cursor.args", "--model x",
       {"user_input|cursor:line:sess-c.jsonl:1:user|hello cursor", "text|cursor:line:sess-c.jsonl:2:text:0|Looking.",
        "tool_use|cursor:line:sess-c.jsonl:2:tool-use:t1|", "tool_result|cursor:line:sess-c.jsonl:3:tool-result:t1|",
        "text|cursor:line:sess-c.jsonl:4:text:0|Hi from cursor", "final|cursor:line:sess-c.jsonl:4:final|Hi from cursor"},
       Json()},
      {"kiro-cli chat", "kiro-cli", "kiro.args", "chat",
       {"user_input|kiro-jsonl:p1:prompt|hello kiro", "text|kiro-jsonl:a1:text|Hi from kiro",
        "final|kiro-jsonl:a1:final|Hi from kiro", "user_input|kiro-jsonl:p2:prompt|and more",
        "text|kiro-jsonl:a2:text|More from kiro", "final|kiro-jsonl:a2:final|More from kiro"},
       // Its two usage parts of one model add up.
       Json::parse(R"([{"provider":"kiro","model":"kiro-m","input_tokens":25,"output_tokens":5,
         "cache_read_tokens":0,"cache_write_tokens":0}])")},
      {"agy", "agy", "agy.args", "",
       {"user_input|agy:step:0:user|hello agy", "tool_use|agy:step:1:tool:0|", "final|agy:step:2:final|Hi from agy"},
       Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    // One server for all: each run's messages are those after the previous run's.
    std::size_t earlier = messageLines().size();
    std::size_t earlierUsage = server.RequestsTo("PUT", "/api/local-runs/run-1/usage").size();
    sock = JoinPath(dir, "tmux-" + c.cliName + ".sock");
    runAgentInPane(c.agent);
    EXPECT_EQ(TrimSpace(read("rc")), "0") << read("err");
    EXPECT_EQ(read("before"), read("after"));
    EXPECT_EQ(TrimSpace(read(c.argsFile)), c.args);
    EXPECT_EQ(cliName(), c.cliName);
    auto all = messageLines();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(earlier), all.end()), c.want)
        << read("err");
    auto usage = server.RequestsTo("PUT", "/api/local-runs/run-1/usage");
    if (c.usage.is_null()) {
      EXPECT_EQ(usage.size(), earlierUsage);
    } else {
      ASSERT_GT(usage.size(), earlierUsage);
      EXPECT_EQ(usage.back().JSONBody()["usage"], c.usage);
    }
    auto patches = server.RequestsTo("PATCH", "/api/local-runs/run-1");
    ASSERT_FALSE(patches.empty());
    EXPECT_EQ(patches.back().JSONBody()["status"], "completed");
    (void)RunProcess(Context::Background(), {tmux_, {"-S", sock, "kill-server"}});
  }
}

TEST_F(LocalRunTerminalTest, MessagesSpooledWhileTheServerIsDownAreSyncedOnceEach) {
  std::string deadURL = server.URL();
  runInPane("gate", [&] {
    ASSERT_TRUE(waitForFile("gate"));
    server.Stop();  // gone before the first message
    ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, "go"), "", 0600));
  });
  EXPECT_TRUE(messages().empty());
  localRunMessageSpool spool(home.Join(".tavix/local-run-spool"));
  EXPECT_EQ(spool.Count("run-1"), 3u) << read("err");

  auto down = syncPending(deadURL);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->exitCode, 2) << down->err;
  EXPECT_EQ(spool.Count("run-1"), 3u);

  // The run's end met the same dead server: its usage and result wait in the spool too.
  EXPECT_EQ(spool.finalRecords("run-1").size(), 2u) << read("err");
  // The spool is where an undelivered result is meant to wait: told once, and the
  // command ends as the agent did.
  EXPECT_EQ(TrimSpace(read("rc")), "0") << read("err");
  EXPECT_NE(read("err").find("tavix: 5 local run messages remain queued for later sync"), std::string::npos)
      << read("err");
  EXPECT_EQ(read("err").find("queued for later sync"), read("err").rfind("queued for later sync")) << read("err");
  EXPECT_EQ(read("err").find("still spooled"), std::string::npos) << read("err");

  testsupport::FakeServer back;
  back.On("POST", "/api/local-runs/run-1/messages", Reply::JSON(201, {{"id", "m"}}));
  back.On("PUT", "/api/local-runs/run-1/usage", Reply::JSON(200, Json::object()));
  back.On("PATCH", "/api/local-runs/run-1", Reply::JSON(200, Json::object()));
  for (int i = 0; i < 2; ++i) {
    auto up = syncPending(back.URL());
    ASSERT_TRUE(up);
    EXPECT_EQ(up->exitCode, 0) << up->err;
  }
  std::multiset<std::string> keys;
  for (const auto& r : back.RequestsTo("POST", "/api/local-runs/run-1/messages"))
    keys.insert(r.JSONBody().value("source_key", ""));
  const std::string k = "claude:session:sess-1:line:";
  EXPECT_EQ(keys, (std::multiset<std::string>{k + "u1:user", k + "a1:text", k + "a1:final"}));
  EXPECT_EQ(spool.Count("run-1"), 0u);
  EXPECT_TRUE(spool.finalRecords("run-1").empty());
  // Once each, after the messages: the usage totals, then the result.
  std::vector<std::string> order;
  for (const auto& r : back.Requests()) order.push_back(r.method);
  EXPECT_EQ(order, (std::vector<std::string>{"POST", "POST", "POST", "PUT", "PATCH"}));
  auto usage = back.RequestsTo("PUT", "/api/local-runs/run-1/usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].JSONBody()["usage"][0]["input_tokens"], 12);
  auto result = back.RequestsTo("PATCH", "/api/local-runs/run-1");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].JSONBody().value("status", ""), "completed");
  EXPECT_EQ(result[0].JSONBody().value("active_ms", 0), 1500);
}

// The server goes away once the agent exited and its last messages wait to be sent:
// the run says at once what it waits for, Ctrl-C (or SIGTERM) then spools them with
// the usage and the result and ends the command as the agent did (with one line about
// the spool), and `local-run sync-pending` later delivers everything once each, in
// order.
TEST_F(LocalRunTerminalTest, CtrlCWhileTheLastMessagesWaitSpoolsThemWithTheResult) {
  struct Case {
    const char* name;
    int sig;  // 0: Ctrl-C typed into the pane
  } cases[] = {{"Ctrl-C typed", 0}, {"SIGTERM", SIGTERM}};
  jobControl = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sock = JoinPath(dir, "tmux-drain-" + std::to_string(c.sig) + ".sock");
    for (const char* f : {"gate", "go", "err"}) (void)::unlink(JoinPath(dir, f).c_str());
    // A fresh spool and a fresh transcript (the fake appends to the session's).
    for (const char* d : {".tavix/local-run-spool", "claude-config"}) {
      std::error_code ec;
      std::filesystem::remove_all(home.Join(d), ec);
    }
    testing::scriptRunRoutes(server);
    runInPane("gate", [&] {
      ASSERT_TRUE(waitForFile("gate"));
      server.On("POST", "/api/local-runs/run-1/messages", Reply::Hang());
      server.On("PUT", "/api/local-runs/run-1/usage", Reply::Status(503));
      ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, "go"), "", 0600));
      ProcessSpec said{.program = "/bin/sh",
                       .args = {"-c", "until grep -q 'Ctrl-C queues them' '" + JoinPath(dir, "err") +
                                          "' 2>/dev/null; do sleep 0.05; done"},
                       .timeout = std::chrono::seconds(60)};
      auto waited = RunProcess(Context::Background(), said);
      ASSERT_TRUE(waited && waited->exitCode == 0) << "the run did not say what it waits for: " << read("err");
      if (c.sig == 0) {
        auto keys = RunProcess(Context::Background(), {tmux_, {"-S", sock, "send-keys", "C-c"}});
        ASSERT_TRUE(keys && keys->exitCode == 0);
      } else {
        ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(read("tavix.pid"))), c.sig), 0);
      }
    });
    const std::string err = read("err");
    EXPECT_EQ(TrimSpace(read("rc")), "0") << err;
    EXPECT_NE(err.find("tavix: sending 3 messages… Ctrl-C queues them for later\n"), std::string::npos) << err;
    EXPECT_NE(err.find("tavix: 5 local run messages remain queued for later sync; run `tavix local-run sync-pending` "
                       "to retry.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("queued for later sync"), err.rfind("queued for later sync")) << "said more than once: " << err;
    EXPECT_EQ(err.find("report local run result"), std::string::npos) << err;
    EXPECT_EQ(read("before"), read("after"));
    localRunMessageSpool spool(home.Join(".tavix/local-run-spool"));
    EXPECT_EQ(spool.Count("run-1"), 3u);
    EXPECT_EQ(spool.finalRecords("run-1").size(), 2u);

    testsupport::FakeServer back;
    back.On("POST", "/api/local-runs/run-1/messages", Reply::JSON(201, {{"id", "m"}}));
    back.On("PUT", "/api/local-runs/run-1/usage", Reply::JSON(200, Json::object()));
    back.On("PATCH", "/api/local-runs/run-1", Reply::JSON(200, Json::object()));
    auto up = syncPending(back.URL());
    ASSERT_TRUE(up);
    EXPECT_EQ(up->exitCode, 0) << up->err;
    std::vector<std::string> order;
    for (const auto& r : back.Requests())
      order.push_back(r.method + " " + (r.method == "POST" ? r.JSONBody().value("source_key", "") : r.path));
    const std::string k = "claude:session:sess-1:line:";
    EXPECT_EQ(order, (std::vector<std::string>{"POST " + k + "u1:user", "POST " + k + "a1:text",
                                               "POST " + k + "a1:final", "PUT /api/local-runs/run-1/usage",
                                               "PATCH /api/local-runs/run-1"}));
    auto result = back.RequestsTo("PATCH", "/api/local-runs/run-1");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].JSONBody().value("status", ""), "completed");
    (void)RunProcess(Context::Background(), {tmux_, {"-S", sock, "kill-server"}});
  }
}

// The server goes away for the agent's second turn and is back for its third: the
// messages of the outage are spooled, the later ones wait behind them, and the server
// receives the whole conversation in its order, the last answer last.
TEST_F(LocalRunTerminalTest, AfterAnOutageTheServerHasTheConversationInOrder) {
  std::mutex mu;
  bool down = false;              // mu
  std::vector<std::string> took;  // mu; the keys the server accepted, in order
  server.OnHandler("POST", "/api/local-runs/run-1/messages", [&](const net::ServerRequest& req) {
    std::lock_guard lk(mu);
    if (down) return net::ServerResponse::Text(503, "{}");
    took.push_back(ParseJSON(req.body)->value("source_key", ""));
    return net::ServerResponse::Text(201, "{\"id\":\"m\"}");
  });
  auto setDown = [&](bool v) {
    std::lock_guard lk(mu);
    down = v;
  };
  runInPane("turns", [&] {
    ASSERT_TRUE(server.WaitForRequests("POST", "/api/local-runs/run-1/messages", 3, std::chrono::seconds(60)));
    setDown(true);
    ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, "go2"), "", 0600));
    // All three of the second turn were tried, the first of them four times.
    ASSERT_TRUE(server.WaitForRequests("POST", "/api/local-runs/run-1/messages", 3 + 6, std::chrono::seconds(90)));
    setDown(false);
    ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, "go3"), "", 0600));
  });
  EXPECT_EQ(TrimSpace(read("rc")), "0") << read("err");
  const std::string k = "claude:session:sess-1:line:";
  std::vector<std::string> want;
  for (const char* n : {"1", "2", "3"}) {
    for (const char* part : {"u%:user", "a%:text", "a%:final"}) {
      std::string key = part;
      key.replace(key.find('%'), 1, n);
      want.push_back(k + key);
    }
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(took, want) << read("err");
  localRunMessageSpool spool(home.Join(".tavix/local-run-spool"));
  EXPECT_EQ(spool.Count("run-1"), 0u);
}

}  // namespace
}  // namespace tavix::localrun
