// The suspend key under `tavix discuss` in an interactive shell with job control (a
// tmux pane over the built executable, the plugin or the fake claude, and the fake
// server of command_pane.h): the discussion stops as a job with the user's terminal
// given back and the agent stopped, and `fg` resumes both, with the terminal's modes
// the ones the shell had. Where no shell would keep the stop, the key is the agent's
// and nothing stops. Waits are for conditions, bounded by generous limits.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/fs_write.h"
#include "base/process.h"
#include "base/strings.h"
#include "command_pane.h"
#include "support/fake_server.h"
#include "support/processes.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::discuss {
namespace {

using namespace tavix::discuss::testing;

// A process's state letter and parent from /proc ('?' and "" once it is gone).
std::pair<char, std::string> procState(const std::string& pid) {
  auto stat = ReadFile("/proc/" + pid + "/stat");
  if (!stat) return {'?', ""};
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return {'?', ""};
  auto fields = Split(stat->substr(close + 2), " ");
  return {fields[0].empty() ? '?' : fields[0][0], fields.size() > 1 ? fields[1] : ""};
}

// Whether nothing of the process group led by `leader` runs: every member stopped, in a
// disk wait that a stopped member holds it in (a shell's vfork parent waits so,
// uninterruptibly, until its stopped child execs) or ended and not yet reaped, with at
// least one stopped.
bool groupStopped(const std::string& leader) {
  bool anyStopped = false;
  for (const auto& [pid, state] : testsupport::GroupMemberStates(static_cast<pid_t>(std::stol(leader)))) {
    if (state == 'T' || state == 't') anyStopped = true;
    else if (state != 'D' && state != 'Z' && state != 'X') return false;
  }
  return anyStopped;
}

class DiscussSuspendTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs a caught signal's handler only once the thread that took it
    // reaches one of its hooks: `fg`'s SIGCONT, taken by a thread that waits on, is never
    // passed on, so the discussion waits for it past any bound (seen as a continued
    // command with its agent still stopped). The handler's path is tested without it.
    GTEST_SKIP() << "the resume waits on a SIGCONT handler that ThreadSanitizer defers";
#endif
    auto found = LookPath("tmux");
    if (!found) GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
    tmux_ = *found;
    sock_ = home.Join("tmux.sock");
    scriptServer(server);
    installPlugin(home);
    installFakeClaude(home, server);
    std::vector<std::string> env = commandEnv(home, server, "xterm");
    env.push_back("ENV=");
    env.push_back("PS1=$ ");
    auto r = RunProcess(Context::Background(),
                        ProcessSpec{.program = tmux_,
                                    .args = {"-S", sock_, "-f", "/dev/null", "new-session", "-d", "-x", "100", "-y",
                                             "40", "-c", home.Path(), "/bin/sh -i"},
                                    .env = env,
                                    .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().Message());
  }
  void TearDown() override {
    if (tmux_.empty()) return;
    (void)WriteFileAtomic(home.Join("stop"), "", 0600);
    tmux({"kill-server"});
  }

  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", sock_});
    auto r = RunProcess(Context::Background(),
                        ProcessSpec{.program = tmux_, .args = std::move(args), .timeout = std::chrono::seconds(60)});
    return r ? r->out : std::string();
  }
  void typeLine(const std::string& line) {
    tmux({"send-keys", "-l", line});
    tmux({"send-keys", "Enter"});
  }
  std::string read(const std::string& name) { return ReadFile(home.Join(name)).value_or(""); }
  bool waitFor(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return cond();
  }
  bool waitForFile(const std::string& name) {
    return waitFor([&] { return ReadFile(home.Join(name)).has_value(); });
  }
  // The terminal's modes into `name`, which appears whole (by rename) once the shell
  // ran the line.
  void record(const std::string& name) {
    std::string path = home.Join(name);
    typeLine("stty -a > '" + path + ".tmp' && mv '" + path + ".tmp' '" + path + "'");
  }

  testsupport::TempHome home;
  testsupport::FakeServer server;
  std::string tmux_, sock_;
};

TEST_F(DiscussSuspendTest, TheSuspendKeyStopsTheDiscussionAsAJobAndFgResumesIt) {
  struct Case {
    std::string name;
    std::string typedFirst;  // before the suspend key: "/tavix" opens the command menu
    std::string menuShows;   // what the screen shows then ("" for nothing to wait for)
    std::string provider = "fakeplan";
  } cases[] = {
      {"at the agent", "", ""},
      {"with the command menu open", "/tavix", "Create an Issue from this discussion"},
      // An agent in a pseudo-terminal of its own session, where the kernel would
      // discard a stop of its own.
      {"at a pseudo-terminal agent", "", "", "claude"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"before", "during", "after", "rc", "input", "plugin.pid", "stop"})
      (void)::unlink(home.Join(f).c_str());
    record("before");
    ASSERT_TRUE(waitForFile("before")) << tmux({"capture-pane", "-p"});
    typeLine("'" + std::string(TAVIX_BINARY) + "' discuss --label bug -- " + c.provider + " 2> '" + home.Join("err") +
             "'");
    ASSERT_TRUE(waitForFile("plugin.pid")) << tmux({"capture-pane", "-p"});
    ASSERT_TRUE(server.WaitForRequest("POST", "/api/local-run-discussions/disc-1/messages", std::chrono::seconds(60)));
    const std::string agent = TrimSpace(read("plugin.pid"));
    const std::string tavix = procState(agent).second;
    ASSERT_FALSE(tavix.empty());
    if (!c.typedFirst.empty()) {
      tmux({"send-keys", "-l", c.typedFirst});
      ASSERT_TRUE(waitFor([&] { return Contains(tmux({"capture-pane", "-p"}), c.menuShows); }))
          << tmux({"capture-pane", "-p"});
    }

    tmux({"send-keys", "C-z"});
    // Keys typed before the discussion stopped would be its own: only a shell that has
    // the terminal back runs this line.
    ASSERT_TRUE(waitFor([&] { return procState(tavix).first == 'T'; }))
        << "the discussion did not stop as a job (state " << procState(tavix).first << ")\n"
        << read("err") << tmux({"capture-pane", "-p"});
    record("during");
    ASSERT_TRUE(waitForFile("during")) << tmux({"capture-pane", "-p"});
    EXPECT_EQ(read("during"), read("before"));
    // A stop takes hold once the process leaves a disk wait.
    EXPECT_TRUE(waitFor([&] { return groupStopped(agent); }))
        << "the agent runs on while the discussion is stopped (state " << procState(agent).first << ")";
    EXPECT_FALSE(Contains(tmux({"capture-pane", "-p"}), "Create an Issue from this discussion"))
        << "the menu stays drawn over the shell\n"
        << tmux({"capture-pane", "-p"});

    typeLine("fg");
    // The agent reads the keys again.
    ASSERT_TRUE(waitFor([&] { return procState(tavix).first != 'T' && procState(agent).first != 'T'; }));
    tmux({"send-keys", "-l", "after fg"});
    tmux({"send-keys", "Enter"});  // a line, for an agent whose terminal reads lines
    ASSERT_TRUE(waitFor([&] { return Contains(read("input"), "after fg"); }))
        << read("input") << "\n" << tmux({"capture-pane", "-p"});
    // The plugin ends once told to stop, and the shell reads the next line once the
    // discussion has ended.
    ASSERT_FALSE(WriteFileAtomic(home.Join("stop"), "", 0600));
    ASSERT_TRUE(waitFor([&] { return procState(tavix).first == '?'; })) << read("err") << tmux({"capture-pane", "-p"});
    // Whole once it appears, as record's files: the shell makes the file before echo writes.
    typeLine("echo $? > '" + home.Join("rc") + ".tmp' && mv '" + home.Join("rc") + ".tmp' '" + home.Join("rc") + "'");
    ASSERT_TRUE(waitForFile("rc")) << read("err") << tmux({"capture-pane", "-p"});
    EXPECT_EQ(TrimSpace(read("rc")), "0") << read("err");
    record("after");
    ASSERT_TRUE(waitForFile("after")) << read("err") << tmux({"capture-pane", "-p"});
    EXPECT_EQ(read("after"), read("before"));
  }
}

// A full-screen agent in a pseudo-terminal (the logging agent behind the fake claude's
// session hook) across a stop: at the shell its modes are off (mouse tracking, cursor
// keys and keypad, the alternate screen); after `fg` they are back, bracketed paste
// too (which the shell turned off meanwhile), and the agent drew its whole screen
// again.
TEST_F(DiscussSuspendTest, TheAgentsTerminalModesAreOffAtTheShellAndBackAfterFg) {
  std::string script = kFakeClaude;
  script = script.substr(0, script.find("echo \"fake agent ready\"")) + "exec '" + LOGGING_AGENT + "'\n";
  ASSERT_FALSE(WriteFileAtomic(home.Join("bin/claude"), script, 0755));
  auto modes = [&] {
    return TrimSpace(tmux({"display-message", "-p",
                           "alternate=#{alternate_on} cursor=#{cursor_flag} cursor-keys=#{keypad_cursor_flag} "
                           "keypad=#{keypad_flag} mouse=#{mouse_any_flag} sgr=#{mouse_sgr_flag}"}));
  };
  const std::string atTheShell = modes();
  typeLine("FAKE_AGENT_TUI=1 FAKE_AGENT_LOG='" + home.Join("agent.log") + "' '" + std::string(TAVIX_BINARY) +
           "' discuss --label bug -- claude 2> '" + home.Join("err") + "'");
  ASSERT_TRUE(waitFor([&] { return Contains(tmux({"capture-pane", "-p"}), "agent screen 40x100"); }))
      << read("err") << tmux({"capture-pane", "-p"});
  const std::string agent = TrimSpace(read("plugin.pid"));
  const std::string tavix = procState(agent).second;
  ASSERT_FALSE(tavix.empty());
  const std::string agentsOwn = "alternate=1 cursor=0 cursor-keys=1 keypad=1 mouse=1 sgr=1";
  EXPECT_EQ(modes(), agentsOwn);

  tmux({"send-keys", "C-z"});
  ASSERT_TRUE(waitFor([&] { return procState(tavix).first == 'T'; })) << read("err") << tmux({"capture-pane", "-p"});
  EXPECT_EQ(modes(), atTheShell) << "the agent's modes stay on at the shell's prompt";
  typeLine("printf '\\033[?2004l'; fg");
  ASSERT_TRUE(waitFor([&] { return procState(tavix).first != 'T' && procState(agent).first != 'T'; }));
  EXPECT_TRUE(waitFor([&] { return Contains(tmux({"capture-pane", "-p"}), "agent screen 40x100"); }))
      << "the agent's screen stays blank after fg\n" << tmux({"capture-pane", "-p"}) << read("agent.log");
  EXPECT_EQ(modes(), agentsOwn);
  tmux({"set-buffer", "-b", "typed", "--", "one\ntwo"});
  tmux({"paste-buffer", "-p", "-d", "-b", "typed"});
  // "\e[200~one\rtwo\e[201~" in the agent's log
  EXPECT_TRUE(waitFor([&] { return Contains(ReplaceAll(read("agent.log"), "\nbytes ", ""), "1b5b3230307e6f6e650d74776f1b5b3230317e"); }))
      << read("agent.log");
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(agent)), SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return procState(tavix).first == '?'; })) << read("err") << tmux({"capture-pane", "-p"});
  EXPECT_EQ(modes(), atTheShell) << "the dead agent's modes stay on at the shell's prompt";
}

// Where no shell would keep the stop (the command pane's script is no interactive
// shell), the suspend key is the agent's like any other key: neither the command nor
// the agent stops, the plugin reads the key, and the keys after it reach the agent.
TEST(DiscussSuspendPassThrough, WithoutAJobControlShellTheSuspendKeyGoesToTheAgent) {
  for (std::string provider : {"fakeplan", "claude"}) {
    SCOPED_TRACE(provider);
    testsupport::TempHome home;
    testsupport::FakeServer server;
    scriptServer(server);
    installFakeClaude(home, server);
    std::string skip;
    CommandPane pane(home, server, skip, PaneOptions{.provider = provider});
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(pane.waitAgentReady(server)) << pane.screen();
    const auto [agent, tavix] = pane.agentAndCommand();
    ASSERT_FALSE(tavix.empty());

    pane.key("C-z");
    pane.type("after the key");
    pane.key("Enter");
    // The keys after it arrive in order: by then the suspend key has been dealt with.
    ASSERT_TRUE(pane.waitFor([&] { return Contains(ReadFile(home.Join("input")).value_or(""), "after the key"); }))
        << ReadFile(home.Join("input")).value_or("") << "\n" << pane.screen();
    EXPECT_NE(procState(tavix).first, 'T') << "the command stopped where no shell keeps it";
    EXPECT_NE(procState(agent).first, 'T') << "the agent stopped where no shell keeps it";
    if (provider == "fakeplan") {
      EXPECT_TRUE(Contains(ReadFile(home.Join("input")).value_or(""), "\x1a" "after the key"))
          << ReadFile(home.Join("input")).value_or("");
    }
    ASSERT_TRUE(pane.end()) << pane.screen();
    EXPECT_EQ(pane.modesAfter(), pane.modesBefore()) << pane.screen();
  }
}

}  // namespace
}  // namespace tavix::discuss
