#include "localrun/pty_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "localrun/terminal_modes.h"
#include "support/temp_home.h"

namespace tavix::localrun {
namespace {

bool sameAttrs(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// A pseudo-terminal standing in for the user's terminal (40 rows, 100 columns): the
// runner uses its terminal side as standard input and output, and a reader thread
// collects what the runner writes there.
class UserTerminal {
 public:
  UserTerminal() {
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 100;
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ::pipe2(stop_, O_CLOEXEC);
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        pollfd p[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~UserTerminal() {
    (void)!::write(stop_[1], "x", 1);
    reader_.join();
    ::close(master_);
    ::close(slave_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  TerminalFds fds() const { return {slave_, slave_}; }
  void type(const std::string& keys) { EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  int slave() const { return slave_; }
  bool waitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return out_.find(text) != std::string::npos; });
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  int master_ = -1, slave_ = -1;
  int stop_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
};

std::vector<std::string> shellEnv() { return {"PATH=" + Getenv("PATH"), "TERM=xterm"}; }

ProviderResult runShell(const std::string& script, TerminalFds fds) {
  return runLocalRunPTY({"sh", "-c", script}, "/", shellEnv(), "", nullptr, fds);
}

TEST(PTYRunner, ExitCodesErrorsAndTheTerminalRestored) {
  UserTerminal term;
  termios before{};
  ASSERT_EQ(::tcgetattr(term.slave(), &before), 0);
  struct Case {
    std::string script;
    int code;
    std::string err;
  } cases[] = {
      {"stty size; exit 3", 3, "exit status 3"},
      {"kill -KILL $$", -1, "signal: killed"},
      {"exit 0", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = runShell(c.script, term.fds());
    EXPECT_EQ(r.exitCode, c.code) << c.script;
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err) << c.script;
    termios after{};
    ASSERT_EQ(::tcgetattr(term.slave(), &after), 0);
    EXPECT_TRUE(sameAttrs(before, after)) << c.script;
  }
  EXPECT_TRUE(term.waitFor("40 100"));  // the child's window is the user's
}

// The user's terminal is raw while the child runs, and the user's keys reach it.
TEST(PTYRunner, KeysReachTheChildThroughARawTerminal) {
  UserTerminal term;
  termios during{};
  std::thread typist([&] {
    ASSERT_TRUE(term.waitFor("ready"));
    ASSERT_EQ(::tcgetattr(term.slave(), &during), 0);
    term.type("go\r");
  });
  auto r = runShell("echo ready; read x; echo \"got:$x\"", term.fds());
  typist.join();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(term.waitFor("got:go"));
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(during.c_oflag & OPOST, 0u);
}

TEST(PTYRunner, SignalsToThisProcessReachTheChild) {
  UserTerminal term;
  termios before{};
  ASSERT_EQ(::tcgetattr(term.slave(), &before), 0);
  std::thread sender([&] {
    ASSERT_TRUE(term.waitFor("ready"));
    ::kill(::getpid(), SIGTERM);
  });
  auto r = runShell("trap 'exit 9' TERM; echo ready; while :; do sleep 0.05; done", term.fds());
  sender.join();
  EXPECT_EQ(r.exitCode, 9);
  termios after{};
  ASSERT_EQ(::tcgetattr(term.slave(), &after), 0);
  EXPECT_TRUE(sameAttrs(before, after));
}

TEST(PTYRunner, TheModesFoundFirstAreRestoredLastInEitherOrderOfEnding) {
  // The runner's raw mode and the wizard's output mode overlap; whichever ends first,
  // the terminal ends as it was before both, and while one is left it keeps its own.
  for (bool rawEndsFirst : {true, false}) {
    SCOPED_TRACE(rawEndsFirst ? "the runner ends first" : "the wizard ends first");
    UserTerminal term;
    termios before{};
    ASSERT_EQ(::tcgetattr(term.slave(), &before), 0);
    auto raw = makeStdinRaw(term.slave());
    ASSERT_TRUE(raw);
    // The wizard writes to another descriptor of the same terminal (standard output).
    int out = ::dup(term.slave());
    ASSERT_GE(out, 0);
    auto output = makeTerminalOutputCompatible(out);
    ASSERT_TRUE(output);
    termios mid{};
    if (rawEndsFirst) {
      (*raw)();
      ASSERT_EQ(::tcgetattr(term.slave(), &mid), 0);
      EXPECT_NE(mid.c_lflag & ICANON, 0u) << "raw mode outlived its end";
      EXPECT_FALSE((*output)());
    } else {
      EXPECT_FALSE((*output)());
      ASSERT_EQ(::tcgetattr(term.slave(), &mid), 0);
      EXPECT_EQ(mid.c_lflag & (ICANON | ECHO), 0u) << "the runner's raw mode went with the wizard's end";
      (*raw)();
    }
    ::close(out);
    termios after{};
    ASSERT_EQ(::tcgetattr(term.slave(), &after), 0);
    EXPECT_TRUE(sameAttrs(before, after));
  }
}

TEST(PTYRunner, WhatTheAgentLeftOnTheScreenIsUndoneAtTheEnd) {
  struct Case {
    const char* output;
    std::string undo;
  } cases[] = {
      {"plain text", ""},
      {"\x1b[?1049h\x1b[?25l drawing", "\x1b[?1049l\x1b[?25h"},
      {"\x1b[?1049h\x1b[?25l drawing \x1b[?25h\x1b[?1049l", ""},
      {"\x1b[?1047;25l\x1b[?47h", "\x1b[?1049l\x1b[?25h"},
      // What changes the keys the terminal sends outlives the agent too.
      {"\x1b[?2004h\x1b[?1h\x1b=", "\x1b[?1l\x1b[?2004l\x1b>"},
      {"\x1b[?1000;1006h\x1b[?1003h\x1b[?1004h\x1b[?1003l", "\x1b[?1000l\x1b[?1004l\x1b[?1006l"},
      {"\x1b[?2004h\x1b=\x1b>\x1b[?2004l", ""},
      {"\x1b[?1049h\x1b[?2004h\x1b" "c", ""},  // a full reset
      // Text and other sequences in between; a set without parameters.
      {"a\x1b[1;2Hb\x1b[?h\x1b[?;9hc\x1b\x1b[?1015h", "\x1b[?9l\x1b[?1015l"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // The sequences arrive cut anywhere: one byte at a time is the hardest.
    agentScreenModes whole, bytes;
    whole.observe(c.output);
    for (const char* p = c.output; *p; ++p) bytes.observe(std::string_view(p, 1));
    EXPECT_EQ(whole.undo(), c.undo);
    EXPECT_EQ(bytes.undo(), c.undo);
  }

  UserTerminal term;
  auto r = runShell("printf '\\033[?1049h\\033[?25lfull screen\\n'", term.fds());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(term.waitFor("\x1b[?1049l\x1b[?25h")) << term.output();
}

TEST(PTYRunner, SigintEndsTheRunEvenWhenTheAgentIgnoresIt) {
  // Without a terminal nobody can type Ctrl-C: SIGINT to this process is the request
  // to end, and an agent that ignores SIGINT is asked with SIGTERM. Without that the
  // agent below would run out its loop and exit 3.
  UserTerminal term;
  std::thread sender([&] {
    ASSERT_TRUE(term.waitFor("ready"));
    ::kill(::getpid(), SIGINT);
  });
  auto r = runShell("trap '' INT; trap 'exit 9' TERM; echo ready; i=0; "
                    "while [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; exit 3",
                    term.fds());
  sender.join();
  EXPECT_EQ(r.exitCode, 9);
}

TEST(PTYRunner, InputFromAFileIsCopiedWithoutTerminalChanges) {
  testsupport::TempHome tmp;
  std::string in = tmp.Join("in"), out = tmp.Join("out");
  ASSERT_FALSE(WriteFileAtomic(in, "hello\n", 0600));
  int inFd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  auto r = runShell("read line; echo \"got:$line\"", {inFd, outFd});
  ::close(inFd);
  ::close(outFd);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(ReadFile(out)->find("got:hello"), std::string::npos);
}

TEST(PTYRunner, StartFailures) {
  UserTerminal term;
  auto empty = runLocalRunPTY({}, "/", shellEnv(), "", nullptr, term.fds());
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_EQ(empty.err.Message(), "missing local CLI command");
  auto missing = runLocalRunPTY({"no-such-program-xyz"}, "/", shellEnv(), "", nullptr, term.fds());
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.Message().find("executable file not found"), std::string::npos);
}

TEST(PTYRunner, ResizeSubtractsReservedRows) {
  UserTerminal term;
  int m, s;
  ASSERT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
  for (auto [reserved, rows] : {std::pair{2, 38}, {40, 1}, {-3, 40}}) {
    ASSERT_FALSE(resizeLocalRunPTY(m, reserved, term.slave()));
    winsize ws{};
    ASSERT_EQ(::ioctl(m, TIOCGWINSZ, &ws), 0);
    EXPECT_EQ(ws.ws_row, rows) << reserved;
    EXPECT_EQ(ws.ws_col, 100);
  }
  ::close(m);
  ::close(s);
}

// The state letter of a process in /proc ('T' when stopped), or 0 when it is gone.
char processState(pid_t pid) {
  std::string stat;
  auto read = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return 0;
  stat = *read;
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool waitForState(pid_t pid, bool stopped) {
  for (int i = 0; i < 2000; ++i) {
    if ((processState(pid) == 'T') == stopped) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(PTYRunner, PauseAndResumeReachAProgramBehindAWrapperScript) {
  testsupport::TempHome dir;
  std::string pidFile = dir.Join("agent.pid");
  ptyChild::Spec spec;
  spec.program = "/bin/sh";
  // The shell stays as the wrapper; the "agent" is its child in the same group.
  spec.args = {"-c", "sleep 600 & echo $! > '" + pidFile + "'; wait"};
  spec.env = shellEnv();
  auto child = ptyChild::Start(spec);
  ASSERT_TRUE(child) << child.error().Message();
  std::string text;
  for (int i = 0; i < 2000 && text.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    text = ReadFile(pidFile).value_or("");
  }
  pid_t agent = static_cast<pid_t>(std::stol(text));
  auto [resume, paused] = pauseLocalRunProcess(child->get());
  ASSERT_TRUE(paused);
  EXPECT_TRUE(waitForState(agent, true));
  resume();
  EXPECT_TRUE(waitForState(agent, false));
  terminateLocalRunProcess(child->get());
  (*child)->Wait();
  EXPECT_TRUE(waitForState(agent, false));
  for (int i = 0; i < 2000 && processState(agent) != 0 && processState(agent) != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(processState(agent) == 0 || processState(agent) == 'Z');  // the group got the TERM
}

}  // namespace
}  // namespace tavix::localrun
