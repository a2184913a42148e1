// `tavix discuss` through the built executable in a tmux pane: a provider plugin of
// the second protocol version (a shell script) that prints a plan, the fake server's
// answers for a discussion, and the pane the tests type into and read.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/fs_write.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/fake_server.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::discuss::testing {

inline constexpr const char* kPlan = "# Proposed Plan\\n## **Add login page**\\n- build the form\\n- wire the session";

inline void scriptServer(testsupport::FakeServer& s) {
  using testsupport::Reply;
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

// The plugin: prints the plan (`plan`: the JSON text of its content), records its
// input, answers the continuation with a message (carrying its token usage) once it
// arrives and ends when the test says so. With `bracketedPaste` it asks the terminal
// for paste markers first.
inline void writePlugin(const std::string& dir, const std::string& plan = kPlan, bool bracketedPaste = false) {
  ASSERT_FALSE(MkdirAll(JoinPath(dir, "bin"), 0755));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, "provider.json"),
                               R"({"schema_version":1,"name":"fakeplan","version":"1.0.0","display_name":"Fake",)"
                               R"("command":"./bin/adapter","protocol":"tavix-localrun-provider.v2"})",
                               0644));
  std::string script = std::string("#!/bin/sh\n") + "printf '%s\\n' '{\"event\":\"plan\",\"content\":\"" + plan +
                       "\"}'\n" + (bracketedPaste ? "printf '\\033[?2004h' >&2\n" : "") +
                       "echo 'fake agent ready' >&2\n"
                       "echo $$ > \"$FAKE_DIR/plugin.pid\"\n"
                       "exec 3<&0\n"  // a background job of a script reads /dev/null otherwise
                       "cat <&3 > \"$FAKE_DIR/input\" &\n"
                       "reader=$!\n"
                       // The test's end (the stop file, or its home gone) ends the plugin at
                       // every step, so none outlives its test.
                       "over() { [ -e \"$FAKE_DIR/stop\" ] || [ ! -d \"$FAKE_DIR\" ]; }\n"
                       "until grep -q 'Implement the agreed plan' \"$FAKE_DIR/input\" 2>/dev/null || over; do sleep 0.05; done\n"
                       "over || printf '%s\\n' '{\"type\":\"final\",\"content\":\"implementing now\",\"usage\":"
                       "{\"provider\":\"fakeplan\",\"model\":\"fake-1\",\"input_tokens\":12,\"output_tokens\":7}}'\n"
                       "until over; do sleep 0.05; done\n"
                       "kill $reader 2>/dev/null\n"
                       "exit 0\n";
  ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, "bin/adapter"), script, 0755));
}

// The plugin in the home's configuration as provider "fakeplan".
inline void installPlugin(testsupport::TempHome& home, const std::string& plan = kPlan, bool bracketedPaste = false) {
  std::string plugin = home.Join("plugin");
  writePlugin(plugin, plan, bracketedPaste);
  EXPECT_FALSE(MkdirAll(home.Join(".tavix"), 0700));
  EXPECT_FALSE(WriteFileAtomic(home.Join(".tavix/config.json"),
                               R"({"localrun_providers":{"fakeplan":{"manifest_path":")" +
                                   JoinPath(plugin, "provider.json") + R"(","enabled":true}}})",
                               0600));
}

// Claude as far as a discussion sees it: the session hook of its settings, then a
// transcript whose reply the server takes as the plan. Then it records what it reads
// from its terminal in $FAKE_DIR/input until the test's end (the stop file, or its home
// gone).
inline constexpr const char* kFakeClaude = R"SH(#!/bin/sh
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
exec 3<&0
cat <&3 > "$FAKE_DIR/input" &
reader=$!
until [ -e "$FAKE_DIR/stop" ] || [ ! -d "$FAKE_DIR" ]; do sleep 0.05; done
kill $reader 2>/dev/null
exit 0
)SH";

// The fake claude as the home's `claude`, and the server's answer to its session.
inline void installFakeClaude(testsupport::TempHome& home, testsupport::FakeServer& server) {
  server.On("PATCH", "/api/local-run-discussions/disc-1/session", testsupport::Reply::JSON(200, {{"id", "disc-1"}}));
  ASSERT_FALSE(MkdirAll(home.Join("bin"), 0700));
  ASSERT_FALSE(WriteFileAtomic(home.Join("bin/claude"), kFakeClaude, 0755));
}

// The environment of the command under test; without a workspace the command asks
// the server for one.
inline std::vector<std::string> commandEnv(testsupport::TempHome& home, testsupport::FakeServer& server,
                                           const std::string& term, const std::string& workspace = "ws-1") {
  std::vector<std::string> env = {"HOME=" + home.Path(),
                                  "PATH=" + home.Join("bin") + ":/usr/local/bin:/usr/bin:/bin",
                                  "TERM=" + term,
                                  "TAVIX_SERVER_URL=" + server.URL(),
                                  "TAVIX_TOKEN=tavix_pat_user",
                                  "FAKE_DIR=" + home.Path()};
  if (!workspace.empty()) env.push_back("TAVIX_WORKSPACE_ID=" + workspace);
  return env;
}

// How the pane is made: the terminal's TERM and size, the plugin's plan and whether it
// asks for paste markers.
struct PaneOptions {
  std::string term = "xterm";
  int width = 100, height = 40;
  std::string plan = kPlan;
  bool bracketedPaste = false;
  std::string workspace = "ws-1";  // empty: the command chooses one
  std::string provider = "fakeplan";
};

// `tavix discuss --label bug -- fakeplan` in a tmux pane of its own. tmux takes
// clipboard writes from the pane (into a paste buffer), so a sequence that reached the
// terminal shows in buffers() as well as in title().
class CommandPane {
 public:
  CommandPane(testsupport::TempHome& home, testsupport::FakeServer& server, std::string& skip,
              const std::string& term = "xterm")
      : CommandPane(home, server, skip, PaneOptions{.term = term}) {}
  CommandPane(testsupport::TempHome& home, testsupport::FakeServer& server, std::string& skip, const PaneOptions& o)
      : home_(home) {
    auto found = LookPath("tmux");
    if (!found) {
      skip = "tmux is not installed (scripts/install-deps installs it)";
      return;
    }
    tmux_ = *found;
    sock_ = home.Join("tmux.sock");
    installPlugin(home, o.plan, o.bracketedPaste);
    // tmux gives its panes a TERM of its own; the command must see the one asked for.
    // The command starts once the pane's options are set; the terminal's modes are
    // kept from before it and after it.
    // The pane's shell outlives a Ctrl-C meant for the command (its children still get
    // the default action), so the lines after the command always run; once the command
    // has ended, a Ctrl-C pressed just before that was seen is ignored by the `stty`
    // that records the modes after it too (an ignored signal stays ignored across exec).
    std::string script = "trap ':' INT\nuntil [ -e '" + home.Join("pane-go") + "' ]; do sleep 0.05; done\nTERM=" + o.term +
                         "; export TERM\ncd '" + home.Path() + "'\nstty -a > '" + home.Join("stty.before") +
                         "'\n'" + std::string(TAVIX_BINARY) + "' discuss --label bug -- " + o.provider + "\necho $? > '" +
                         home.Join("rc.tmp") + "'\ntrap '' INT\nstty -a > '" + home.Join("stty.after") + "'\nmv '" +
                         home.Join("rc.tmp") + "' '" + home.Join("rc") + "'\nsleep 600\n";
    EXPECT_FALSE(WriteFileAtomic(home.Join("pane.sh"), script, 0700));
    std::vector<std::string> env = commandEnv(home, server, o.term, o.workspace);
    ProcessSpec spec{.program = tmux_,
                     .args = {"-S", sock_, "-f", "/dev/null", "new-session", "-d", "-x", std::to_string(o.width), "-y",
                              std::to_string(o.height), "sh " + home.Join("pane.sh")},
                     .env = env,
                     .timeout = std::chrono::seconds(60)};
    auto r = RunProcess(Context::Background(), spec);
    EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().Message());
    EXPECT_EQ(tmux({"set-option", "-s", "set-clipboard", "on"}), 0);
    initialTitle_ = title();
    EXPECT_FALSE(WriteFileAtomic(home.Join("pane-go"), "", 0600));
  }
  ~CommandPane() {
    if (tmux_.empty()) return;
    (void)WriteFileAtomic(home_.Join("stop"), "", 0600);  // the plugin ends, and the command with it
    tmux({"kill-server"});
    // A plugin the killed pane left behind goes too, with its reader.
    const std::string pid = TrimSpace(ReadFile(home_.Join("plugin.pid")).value_or(""));
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) {
      (void)RunProcess(Context::Background(), ProcessSpec{.program = "pkill", .args = {"-TERM", "-P", pid},
                                                          .timeout = std::chrono::seconds(10)});
      (void)::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
    }
  }
  // Ends the discussion wherever it stands: the plugin is told to stop and the wizard,
  // if one is open (the plugin paused under it), is given up with Ctrl-C, again now and
  // then until it is gone; true once the command has ended and the terminal's modes
  // after it are recorded.
  bool end() {
    (void)WriteFileAtomic(home_.Join("stop"), "", 0600);
    int polls = 0;
    return waitFor(
        [&] {
          if (ReadFile(home_.Join("rc")).has_value()) return true;
          // Once the command has ended its keys would be the shell's: none then.
          if (polls++ % 20 == 0 && !ReadFile(home_.Join("rc.tmp")).has_value()) key("C-c");
          return false;
        },
        std::chrono::seconds(90));
  }
  // The terminal's modes before the command and after it ("" until recorded).
  std::string modesBefore() { return ReadFile(home_.Join("stty.before")).value_or(""); }
  std::string modesAfter() { return ReadFile(home_.Join("stty.after")).value_or(""); }
  // Waits until the agent said it is ready and its plan reached the server.
  bool waitAgentReady(testsupport::FakeServer& server) {
    return waitScreen("fake agent ready") &&
           server.WaitForRequest("POST", "/api/local-run-discussions/disc-1/messages", std::chrono::seconds(60)).has_value();
  }
  // The agent's pid as it wrote it and the command's (the agent's parent); empty
  // ones when the agent did not say or is gone.
  std::pair<std::string, std::string> agentAndCommand() {
    std::string agent;
    (void)waitFor([&] { return !(agent = TrimSpace(ReadFile(home_.Join("plugin.pid")).value_or(""))).empty(); });
    const std::string stat = agent.empty() ? "" : ReadFile("/proc/" + agent + "/stat").value_or("");
    if (stat.rfind(')') == std::string::npos) return {agent, ""};
    auto fields = Split(stat.substr(stat.rfind(')') + 2), " ");
    return {agent, fields.size() > 1 ? fields[1] : ""};
  }
  int tmux(std::vector<std::string> args) { return run(std::move(args)).first; }
  void type(const std::string& text) { tmux({"send-keys", "-l", text}); }
  void key(const std::string& name) { tmux({"send-keys", name}); }
  // A paste as the terminal sends it: line feeds as CR, inside paste markers when the
  // program asked for them.
  void paste(const std::string& text) {
    tmux({"set-buffer", "-b", "typed", "--", text});
    tmux({"paste-buffer", "-p", "-d", "-b", "typed"});
  }
  std::string screen() { return run({"capture-pane", "-p"}).second; }
  std::vector<std::string> rows() {
    auto rs = Split(screen(), "\n");
    if (!rs.empty() && rs.back().empty()) rs.pop_back();  // after the last line break
    return rs;
  }
  // The pane's title as the program left it, and the clipboard writes tmux took.
  std::string title() { return TrimSpace(run({"display-message", "-p", "#{pane_title}"}).second); }
  const std::string& initialTitle() const { return initialTitle_; }
  std::string buffers() { return run({"list-buffers"}).second; }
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
  std::pair<int, std::string> run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", sock_});
    auto r = RunProcess(Context::Background(), ProcessSpec{.program = tmux_, .args = std::move(args),
                                                            .timeout = std::chrono::seconds(60)});
    if (!r) return {-1, ""};
    return {r->exitCode, r->out};
  }

  testsupport::TempHome& home_;
  std::string tmux_, sock_, initialTitle_;
};

}  // namespace tavix::discuss::testing
