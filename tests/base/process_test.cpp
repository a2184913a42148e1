#include "base/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/fs.h"

namespace tavix {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Whether the process is gone: no such pid, or only a zombie that someone else has
// yet to reap (a grandchild belongs to init, not to us).
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && (stat[p + 2] == 'Z' || stat[p + 2] == 'X');
}

// A killed process disappears asynchronously; give it a bounded moment.
bool EventuallyGone(pid_t pid) {
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (Gone(pid)) return true;
  }
  return Gone(pid);
}

// The pid that `sleep 30 & echo $!` printed first on the child's stdout.
pid_t ReadPid(int fd) {
  char buf[32];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::stoi(std::string(buf, static_cast<size_t>(n))) : -1;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "tavix-proc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  std::string Put(std::string_view name, std::string_view data, mode_t mode) const {
    std::string p = JoinPath(dir_, name);
    std::ofstream(p) << data;
    ::chmod(p.c_str(), mode);
    return p;
  }

  static ProcessResult Run(ProcessSpec spec) {
    auto r = RunProcess(Context::Background(), spec);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : ProcessResult{};
  }
  static ProcessSpec Sh(std::string script) { return ProcessSpec{.program = "/bin/sh", .args = {"-c", script}}; }

  std::string dir_;
};

// ---------------------------------------------------------------------------------
// LookPath

TEST_F(ProcessTest, LookPathSearchesTheListInOrder) {
  stdfs::create_directories(dir_ + "/a");
  stdfs::create_directories(dir_ + "/b/dirtool");
  stdfs::create_directories(dir_ + "/c");
  std::string bTool = Put("b/tool", "#!/bin/sh\n", 0755);
  Put("b/plain", "", 0644);
  std::string cPlain = Put("c/plain", "#!/bin/sh\n", 0755);
  Put("c/dirtool", "#!/bin/sh\n", 0755);
  Put("a/tool", "", 0644);  // not executable: skipped
  const std::string list = dir_ + "/a:" + dir_ + "/b:" + dir_ + "/c";

  EXPECT_EQ(LookPathIn("tool", list).value(), bTool);
  EXPECT_EQ(LookPathIn("plain", list).value(), cPlain);                    // b/plain is not executable
  EXPECT_EQ(LookPathIn("dirtool", list).value(), dir_ + "/c/dirtool");  // b/dirtool is a directory
  auto missing = LookPathIn("nothing", list);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "exec: \"nothing\": executable file not found in $PATH");
  EXPECT_TRUE(Is(missing.error(), ErrExecNotFound));
  ASSERT_NE(As<ExecError>(missing.error()), nullptr);
  EXPECT_EQ(As<ExecError>(missing.error())->Name(), "nothing");
  EXPECT_FALSE(LookPathIn("tool", ""));

  // A hit through a relative entry is refused.
  std::string rel = stdfs::relative(dir_ + "/b", stdfs::current_path()).string();
  auto dot = LookPathIn("tool", rel);
  ASSERT_FALSE(dot);
  EXPECT_TRUE(Is(dot.error(), ErrExecDot));

  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().Message();
  EXPECT_EQ(PathBase(*sh), "sh");
  EXPECT_EQ(sh->front(), '/');
}

TEST_F(ProcessTest, LookPathChecksANameWithASlashDirectly) {
  std::string tool = Put("tool", "#!/bin/sh\n", 0755);
  std::string plain = Put("plain", "", 0644);
  EXPECT_EQ(LookPathIn(tool, "").value(), tool);
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {dir_ + "/missing", "exec: \"" + dir_ + "/missing\": stat " + dir_ + "/missing: no such file or directory"},
      {dir_, "exec: \"" + dir_ + "\": is a directory"},
      {plain, "exec: \"" + plain + "\": permission denied"},
      {"/dev/null", "exec: \"/dev/null\": permission denied"},
  };
  for (const auto& c : cases) {
    auto r = LookPathIn(c.name, "/bin");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// ---------------------------------------------------------------------------------
// RunProcess

TEST_F(ProcessTest, ExitCodesAndSignalsAreResults) {
  struct Case {
    ProcessSpec spec;
    int exitCode, termSignal;
  };
  const Case cases[] = {
      {{.program = "true"}, 0, 0},
      {{.program = "false"}, 1, 0},
      {Sh("exit 7"), 7, 0},
      {Sh("kill -KILL $$"), -1, SIGKILL},
  };
  for (const auto& c : cases) {
    ProcessResult r = Run(c.spec);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.spec.program;
    EXPECT_EQ(r.termSignal, c.termSignal) << c.spec.program;
    EXPECT_EQ(r.Success(), c.exitCode == 0);
    EXPECT_FALSE(r.timedOut);
  }
}

TEST(ExitStatusTest, String) {
  EXPECT_EQ((ExitStatus{.exitCode = 2}).String(), "exit status 2");
  EXPECT_EQ((ExitStatus{.exitCode = -1, .termSignal = SIGKILL}).String(), "signal: killed");
  EXPECT_EQ((ExitStatus{.exitCode = -1, .termSignal = SIGTERM}).String(), "signal: terminated");
  EXPECT_EQ((ExitStatus{.exitCode = -1, .termSignal = SIGABRT, .coreDumped = true}).String(),
            "signal: aborted (core dumped)");
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsAndLargeInput) {
  // stderr is filled first: a reader that waits for stdout's end would deadlock.
  ProcessResult r = Run(Sh("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; echo end >&2"));
  EXPECT_EQ(r.out.size(), 2000000u);
  EXPECT_EQ(r.err.size(), 3000004u);
  EXPECT_THAT(r.err, testing::EndsWith("end\n"));

  // cat answers while it is still being fed.
  std::string input(3000000, 'x');
  for (size_t i = 0; i < input.size(); i += 997) input[i] = static_cast<char>('a' + i % 26);
  ProcessResult echo = Run({.program = "cat", .stdinData = input});
  EXPECT_TRUE(echo.out == input) << "got " << echo.out.size() << " bytes";
}

TEST_F(ProcessTest, StandardInput) {
  EXPECT_EQ(Run({.program = "cat", .stdinData = "hello"}).out, "hello");
  EXPECT_EQ(Run({.program = "cat", .stdinData = ""}).out, "");
  EXPECT_EQ(Run({.program = "cat"}).out, "");  // /dev/null
  // A child that never reads a large input: EPIPE, not SIGPIPE for us.
  EXPECT_TRUE(Run({.program = "true", .stdinData = std::string(4 << 20, 'x')}).Success());
}

TEST_F(ProcessTest, OutputLimitKeepsTheStartAndStillDrains) {
  ProcessSpec spec = Sh("head -c 1000000 /dev/zero; echo done >&2");
  spec.outputLimit = 10;
  ProcessResult r = Run(spec);
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.out, std::string(10, '\0'));
  EXPECT_TRUE(r.outTruncated);
  EXPECT_EQ(r.err, "done\n");
  EXPECT_FALSE(r.errTruncated);
}

TEST_F(ProcessTest, Environment) {
  ProcessResult given = Run({.program = "env", .env = std::vector<std::string>{"A=1", "B=2", "A=3"}});
  EXPECT_EQ(given.out, "B=2\nA=3\n");  // deduplicated, later wins, nothing inherited

  ProcessResult inherited = Run(Sh("printf %s \"$PATH\""));
  EXPECT_EQ(inherited.out, Getenv("PATH"));
}

TEST_F(ProcessTest, WorkingDirectory) {
  ProcessSpec spec = Sh("pwd -P; printf '%s\\n' \"$PWD\"");
  spec.dir = dir_;
  ProcessResult r = Run(spec);
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{stdfs::canonical(dir_).string(), dir_}));

  Put("run.sh", "#!/bin/sh\necho ran here\n", 0755);
  ProcessResult rel = Run({.program = "./run.sh", .dir = dir_});
  EXPECT_EQ(rel.out, "ran here\n");

  auto bad = RunProcess(Context::Background(), {.program = "true", .dir = dir_ + "/missing"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "chdir " + dir_ + "/missing: no such file or directory");
}

TEST_F(ProcessTest, ProgramsThatCannotStart) {
  std::string garbage = Put("garbage", "\x7f" "ELF not really", 0755);
  struct Case {
    std::string program, want;
  };
  const Case cases[] = {
      {"tavix-no-such-program", "exec: \"tavix-no-such-program\": executable file not found in $PATH"},
      {dir_, "exec: \"" + dir_ + "\": is a directory"},
      // The exec itself fails in the child, which reports the errno back.
      {garbage, "fork/exec " + garbage + ": exec format error"},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(Context::Background(), {.program = c.program});
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto nul = RunProcess(Context::Background(),
                        {.program = "env", .env = std::vector<std::string>{std::string("A=x\0y", 5)}});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "exec: environment variable contains NUL");
}

TEST_F(ProcessTest, ChildGetsOnlyItsStandardStreams) {
  // Descriptors that were open before the test without close-on-exec (from whoever
  // started the test program) may be inherited; nothing of ours may be.
  std::set<int> allowed{0, 1, 2};
  for (const auto& e : stdfs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) allowed.insert(fd);
  }
  // Keep another child with pipes alive meanwhile.
  auto other = Subprocess::Start({.program = "cat", .stdinMode = Stdio::Pipe()});
  ASSERT_TRUE(other);
  ProcessResult r = Run(Sh("ls /proc/$$/fd"));
  for (const auto& line : Lines(r.out)) EXPECT_TRUE(allowed.count(std::stoi(line))) << "leaked fd " << line;
}

TEST_F(ProcessTest, ChildStartsWithCleanSignalState) {
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  // grep reads its own state (a shell would reset its mask itself).
  ProcessResult r = Run({.program = "grep", .args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
  std::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  auto mask = [](const std::string& line) { return std::stoull(line.substr(line.find(':') + 1), nullptr, 16); };
  EXPECT_EQ(mask(lines[0]), 0u) << lines[0];                          // SigBlk
  EXPECT_EQ(mask(lines[1]) & (1ull << (SIGPIPE - 1)), 0u) << lines[1];  // SigIgn
}

TEST_F(ProcessTest, ProcessGroup) {
  const std::string script = "echo $$; cut -d' ' -f5 /proc/$$/stat";
  auto own = Lines(Run(Sh(script)).out);
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0], own[1]);

  ProcessSpec shared = Sh(script);
  shared.ownProcessGroup = false;
  auto lines = Lines(Run(shared).out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], std::to_string(::getpgrp()));
}

// A stopped run: the group gets SIGTERM, stubborn members SIGKILL, and nothing of
// the group survives. The context is cancelled once the script has started its
// grandchild (it renames a pid file into place), so no timing is involved.
TEST_F(ProcessTest, StoppingARunStopsTheWholeGroup) {
  struct Case {
    const char* name;
    const char* prologue;
    const char* grandchild;
    Duration grace;
    int leaderSignal;
  };
  const Case cases[] = {
      {"grandchild dies on TERM", "", "sleep 30", 5s, SIGTERM},
      {"leader ignores TERM", "trap '' TERM; ", "sleep 30", 100ms, SIGKILL},
      {"grandchild ignores TERM", "", "(trap '' TERM; exec sleep 30)", 5s, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pidFile = dir_ + "/pid";
    ::unlink(pidFile.c_str());
    ProcessSpec spec = Sh(std::string(c.prologue) + "echo started; " + c.grandchild + " & echo $! > " + pidFile +
                          ".tmp && mv " + pidFile + ".tmp " + pidFile + "; wait");
    spec.killGrace = c.grace;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread canceller([&, c = cancel] {
      for (auto until = Clock::now() + 10s; !PathExists(pidFile) && Clock::now() < until;) {
        std::this_thread::sleep_for(2ms);
      }
      c();
    });
    auto start = Clock::now();
    auto r = RunProcess(ctx, spec);
    auto took = Clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
    EXPECT_EQ(r.error().Message(), "/bin/sh: context canceled");
    const auto* pe = As<ProcessError>(r.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_FALSE(pe->Partial().timedOut);
    EXPECT_EQ(pe->Partial().termSignal, c.leaderSignal);
    EXPECT_EQ(pe->Partial().out, "started\n");
    auto pidText = ReadFile(pidFile);
    ASSERT_TRUE(pidText);
    EXPECT_TRUE(EventuallyGone(std::stoi(*pidText)));
    EXPECT_LT(took, 4s);
  }
}

TEST_F(ProcessTest, TimeLimit) {
  auto r = RunProcess(Context::Background(), {.program = "sleep", .args = {"30"}, .timeout = 50ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(), "sleep: context deadline exceeded");
  EXPECT_TRUE(As<ProcessError>(r.error())->Partial().timedOut);
  EXPECT_EQ(As<ProcessError>(r.error())->Partial().termSignal, SIGTERM);

  // A deadline of the caller's context is not the run's own time limit.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto outer = RunProcess(ctx, {.program = "sleep", .args = {"30"}, .timeout = 1h});
  ASSERT_FALSE(outer);
  EXPECT_TRUE(Is(outer.error(), ErrDeadlineExceeded));
  EXPECT_FALSE(As<ProcessError>(outer.error())->Partial().timedOut);
}

TEST_F(ProcessTest, ChildThatClosedItsOutputIsStillStopped) {
  ProcessSpec spec = Sh("exec >&- 2>&-; sleep 30");
  spec.timeout = 50ms;
  auto r = RunProcess(Context::Background(), spec);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(As<ProcessError>(r.error())->Partial().termSignal, SIGTERM);
}

TEST_F(ProcessTest, ContextCancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto r = RunProcess(ctx, {.program = "sleep", .args = {"30"}, .timeout = 1h});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(r.error().Message(), "sleep: context canceled");
  EXPECT_FALSE(As<ProcessError>(r.error())->Partial().timedOut);

  // An ended context starts nothing.
  std::string marker = dir_ + "/started";
  auto none = RunProcess(ctx, Sh("touch " + marker));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrCanceled));
  EXPECT_FALSE(PathExists(marker));
}

// ---------------------------------------------------------------------------------
// Subprocess

TEST_F(ProcessTest, SubprocessStreamsAndWaits) {
  auto p = Subprocess::Start({.program = "cat", .stdinMode = Stdio::Pipe()});
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(::write(p->StdinFd(), "hello\n", 6), 6);
  char buf[16];
  ASSERT_EQ(::read(p->StdoutFd(), buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "hello\n");
  p->CloseStdin();
  EXPECT_EQ(p->StdinFd(), -1);
  auto st = p->Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  EXPECT_TRUE(p->Wait(Context::Background())->Success());  // again: same status
  Error late = p->Signal(SIGTERM);
  ASSERT_TRUE(late);
  EXPECT_EQ(late.Message(), "os: process already finished");
}

TEST_F(ProcessTest, SubprocessSignal) {
  auto p = Subprocess::Start({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Signal(SIGTERM));
  auto st = p->Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->termSignal, SIGTERM);
  EXPECT_EQ(st->String(), "signal: terminated");

  // To the group: the grandchild gets it too.
  auto g = Subprocess::Start(
      {.program = "/bin/sh", .args = {"-c", "sleep 30 & echo $!; wait"}, .stderrMode = Stdio::Null()});
  ASSERT_TRUE(g);
  pid_t grandchild = ReadPid(g->StdoutFd());
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(g->SignalGroup(SIGTERM));
  EXPECT_EQ(g->Wait(Context::Background())->termSignal, SIGTERM);
  EXPECT_TRUE(EventuallyGone(grandchild));
  EXPECT_TRUE(g->SignalGroup(SIGTERM));  // reaped: refused
}

TEST_F(ProcessTest, SubprocessCancellationStopsTheGroup) {
  auto p = Subprocess::Start(
      {.program = "/bin/sh", .args = {"-c", "sleep 30 & echo $!; wait"}, .stderrMode = Stdio::Null()});
  ASSERT_TRUE(p);
  pid_t grandchild = ReadPid(p->StdoutFd());
  ASSERT_GT(grandchild, 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([c = cancel] { c(); });
  auto st = p->Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  EXPECT_EQ(As<ProcessError>(st.error())->Partial().termSignal, SIGTERM);
  EXPECT_TRUE(Gone(p->Pid()));
  EXPECT_TRUE(EventuallyGone(grandchild));
}

TEST_F(ProcessTest, SubprocessDestructorLeavesNothingRunning) {
  pid_t child = 0, grandchild = 0;
  {
    auto p = Subprocess::Start({.program = "/bin/sh", .args = {"-c", "sleep 30 & echo $!; wait"}});
    ASSERT_TRUE(p);
    child = p->Pid();
    grandchild = ReadPid(p->StdoutFd());
    ASSERT_GT(grandchild, 0);
  }
  EXPECT_EQ(::kill(child, 0), -1);  // reaped by us, not merely dead
  EXPECT_TRUE(EventuallyGone(grandchild));
}

TEST_F(ProcessTest, SubprocessStreamChoices) {
  std::string out = dir_ + "/out.txt";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto p = Subprocess::Start({.program = "/bin/sh",
                              .args = {"-c", "cat; echo to-file; echo to-err >&2"},
                              .stdinMode = Stdio::Null(),
                              .stdoutMode = Stdio::Fd(fd),
                              .stderrMode = Stdio::Null()});
  ::close(fd);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->StdinFd(), -1);
  EXPECT_EQ(p->StdoutFd(), -1);
  EXPECT_EQ(p->StderrFd(), -1);
  ASSERT_TRUE(p->Wait(Context::Background())->Success());
  EXPECT_EQ(ReadFile(out).value(), "to-file\n");

  auto missing = Subprocess::Start({.program = "tavix-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrExecNotFound));
}

}  // namespace
}  // namespace tavix
