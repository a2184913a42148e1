#include "base/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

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

// The first line a child writes to fd, read within a few seconds.
std::string ReadLine(int fd) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  std::string line;
  char c;
  while (line.empty() || line.back() != '\n') {
    auto n = ReadFd(ctx, fd, &c, 1);
    if (!n || *n == 0) break;
    line.push_back(c);
  }
  return line;
}

// The pid that `sleep 30 & echo $!` printed first on the child's stdout.
pid_t ReadPid(int fd) {
  std::string line = ReadLine(fd);
  return line.empty() ? -1 : std::stoi(line);
}

// The descriptors a process has open.
std::set<int> OpenFds(pid_t pid) {
  std::set<int> fds;
  for (const auto& e : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct UniqueFdForTest {
  explicit UniqueFdForTest(int f) : fd(f) {}
  ~UniqueFdForTest() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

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

// Descriptors this process holds without close-on-exec (a library's socket, a stream
// opened by fopen) must not reach a child; those the caller names do, at 3, 4, ...
TEST_F(ProcessTest, ChildGetsItsStandardStreamsAndTheNamedDescriptorsOnly) {
  std::FILE* stream = std::fopen(Put("f", "", 0644).c_str(), "r");
  ASSERT_NE(stream, nullptr);
  int raw = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  int named[2];
  ASSERT_EQ(::pipe(named), 0);
  // Another child with pipes, alive meanwhile.
  auto other = Subprocess::Start({.program = "cat", .stdinMode = Stdio::Pipe()});
  ASSERT_TRUE(other);

  struct Case {
    std::vector<int> extra;
    std::set<int> want;
  };
  const Case cases[] = {
      {{}, {0, 1, 2}},
      {{named[1]}, {0, 1, 2, 3}},
      {{named[1], raw, named[1]}, {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    // Listed once the child is settled (a program opens files of its own while it
    // loads): it has said so and waits on its standard input.
    auto p = Subprocess::Start({.program = "/bin/sh",
                                .args = {"-c", "echo ready; read x"},
                                .stdinMode = Stdio::Pipe(),
                                .extraFds = c.extra});
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_EQ(ReadLine(p->StdoutFd()), "ready\n");
    EXPECT_EQ(OpenFds(p->Pid()), c.want) << c.extra.size() << " named";
  }

  // A named descriptor is the caller's own, at its place in the list.
  auto writer = Subprocess::Start({.program = "/bin/sh",
                                   .args = {"-c", "echo through-four >&4"},
                                   .stdoutMode = Stdio::Null(),
                                   .extraFds = {raw, named[1]}});
  ASSERT_TRUE(writer) << writer.error().Message();
  ::close(named[1]);
  EXPECT_EQ(ReadLine(named[0]), "through-four\n");
  EXPECT_TRUE(writer->Wait(Context::Background())->Success());

  auto bad = Subprocess::Start({.program = "true", .extraFds = {-1}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("bad file descriptor"));
  ::close(named[0]);
  ::close(raw);
  std::fclose(stream);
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

// A child that ended but left a process holding its streams: with a grace, the run
// ends with the child's status and what arrived, and the leftover is left alone.
TEST_F(ProcessTest, AGraceAfterTheChildsEndLetsGoOfStreamsALeftoverHolds) {
  ProcessSpec spec = Sh("echo answer; sleep 120 & echo $! >&2; exit 3");
  spec.timeout = 60s;  // reading to the leftover's end would run into this
  spec.outputGrace = 200ms;
  ProcessResult r = Run(spec);
  const pid_t holder = static_cast<pid_t>(std::atol(r.err.c_str()));
  ASSERT_GT(holder, 0);
  ::kill(holder, SIGKILL);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "answer\n");

  // What is written after the child's end, within the grace, is kept.
  spec = Sh("(sleep 0.1; echo late) & exit 0");
  spec.outputGrace = 1h;
  r = Run(spec);
  EXPECT_EQ(r.out, "late\n");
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
  // Much more than a pipe holds, so that writing and reading must take turns.
  const std::string input = std::string(1 << 20, 'x') + "end\n";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  std::string echoed;
  std::jthread reader([&, ctx = ctx] {
    char buf[65536];
    for (;;) {
      auto n = p->ReadStdout(ctx, buf, sizeof buf);
      if (!n || *n == 0) return;
      echoed.append(buf, *n);
    }
  });
  ASSERT_FALSE(p->WriteStdin(ctx, input));
  p->CloseStdin();
  reader.join();
  EXPECT_TRUE(echoed == input) << "got " << echoed.size() << " bytes";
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

// An agent's stray processes must not outlive it: once the context has ended, or the
// handle goes, the group is killed before the leader is reaped, also when the leader
// had already exited by itself.
TEST_F(ProcessTest, GroupIsKilledAfterItsLeaderHasExited) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "handle destroyed" : "wait with an ended context");
    std::optional<Subprocess> p;
    {
      auto started = Subprocess::Start(
          {.program = "/bin/sh", .args = {"-c", "sleep 30 & echo $!"}, .stderrMode = Stdio::Null()});
      ASSERT_TRUE(started) << started.error().Message();
      p.emplace(std::move(*started));
    }
    pid_t grandchild = ReadPid(p->StdoutFd());
    ASSERT_GT(grandchild, 0);
    // The leader is a zombie now; WNOWAIT leaves it for the Subprocess to reap.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(p->Pid()), &info, WEXITED | WNOWAIT), 0);
    // The grandchild holds the other end: the end of the stream means it is dead.
    UniqueFdForTest out(::fcntl(p->StdoutFd(), F_DUPFD_CLOEXEC, 0));
    if (destroy) {
      p.reset();
    } else {
      auto [ctx, cancel] = WithCancel(Context::Background());
      cancel();
      auto st = p->Wait(ctx);
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(st->Success());  // the leader ended on its own
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    char c;
    auto n = ReadFd(ctx, out.fd, &c, 1);
    ASSERT_TRUE(n) << "the grandchild still runs: " << n.error().Message();
    EXPECT_EQ(*n, 0u);
    EXPECT_TRUE(EventuallyGone(grandchild));
  }
}

// A grandchild that keeps the pipes open and writes nothing must not hold a reader or
// a writer beyond its context.
TEST_F(ProcessTest, BlockedPipeIOReturnsWhenItsContextEnds) {
  auto p = Subprocess::Start({.program = "/bin/sh", .args = {"-c", "exec 0<&-; sleep 30 &"}});
  ASSERT_TRUE(p) << p.error().Message();
  auto cat = Subprocess::Start({.program = "sleep", .args = {"30"}, .stdinMode = Stdio::Pipe()});
  ASSERT_TRUE(cat) << cat.error().Message();

  int plain[2];  // a blocking pipe of our own, whose writer stays open and silent
  ASSERT_EQ(::pipe2(plain, O_CLOEXEC), 0);
  UniqueFdForTest plainRead(plain[0]), plainWrite(plain[1]);

  enum class Op { ReadStdout, ReadStderr, WriteStdin, ReadBlocking };
  struct Case {
    const char* name;
    Op op;
    bool byCancel;  // cancelled from another thread rather than by its own deadline
  };
  const Case cases[] = {
      {"stdout, deadline", Op::ReadStdout, false},
      {"stdout, cancel", Op::ReadStdout, true},
      {"stderr, deadline", Op::ReadStderr, false},
      {"stdin of a child that never reads, cancel", Op::WriteStdin, true},
      {"a blocking descriptor, deadline", Op::ReadBlocking, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The timer thread ends (or cancels) the context while the call is blocked.
    auto [timer, stopTimer] = WithTimeout(Context::Background(), 100ms);
    Context ctx = timer;
    CancelFunc cancel;
    ContextRegistration reg;
    if (c.byCancel) {
      std::tie(ctx, cancel) = WithCancel(Context::Background());
      reg = timer.OnDone(cancel);
    }
    auto start = Clock::now();
    Error err;
    char buf[64];
    auto readErr = [](const Result<size_t>& r) { return r ? Error() : r.error(); };
    switch (c.op) {
      case Op::ReadStdout: err = readErr(p->ReadStdout(ctx, buf, sizeof buf)); break;
      case Op::ReadStderr: err = readErr(p->ReadStderr(ctx, buf, sizeof buf)); break;
      case Op::WriteStdin: err = cat->WriteStdin(ctx, std::string(4 << 20, 'x')); break;
      case Op::ReadBlocking: err = readErr(ReadFd(ctx, plainRead.fd, buf, sizeof buf)); break;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, c.byCancel ? ErrCanceled : ErrDeadlineExceeded)) << err.Message();
    EXPECT_LT(Clock::now() - start, 5s);
  }

  // A reader that did not wait is not refused either: data and the end of the stream.
  auto echo = Subprocess::Start({.program = "/bin/sh", .args = {"-c", "printf hi"}});
  ASSERT_TRUE(echo);
  EXPECT_EQ(ReadLine(echo->StdoutFd()), "hi");
  char b;
  EXPECT_EQ(echo->ReadStdout(Context::Background(), &b, 1).value(), 0u);
  // A reader that is gone is a write error, not a signal.
  auto gone = Subprocess::Start({.program = "true", .stdinMode = Stdio::Pipe()});
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->Wait(Context::Background()));
  Error broken = gone->WriteStdin(Context::Background(), "x");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken.Message(), "write: broken pipe");
}

constexpr const char* kLimitHelper = "TAVIX_TEST_PROCESS_LIMIT_HELPER";

// Run as a user of its own whose only tasks are this process's threads, with a
// process limit that leaves room for one task more: the child or its watcher thread,
// never both. Reports "LIMIT:<outcome>" on stdout.
TEST(ProcessLimitHelper, Child) {
  if (!std::getenv(kLimitHelper)) GTEST_SKIP() << "only runs as the helper of StartUnderAProcessLimit";
  auto say = [](const std::string& s) {
    std::string line = "LIMIT:" + s + "\n";
    ASSERT_EQ(::write(1, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  constexpr uid_t kUser = 47913;  // no other process runs as this user
  if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) {
    return say(std::string("skip cannot switch to a user of our own: ") + std::strerror(errno));
  }
  auto status = ReadFile("/proc/self/status");
  ASSERT_TRUE(status);
  size_t at = status->find("\nThreads:");
  ASSERT_NE(at, std::string::npos);
  rlim_t tasks = std::stoul(status->substr(at + 9)) + 1;
  rlimit limit{tasks, tasks};
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &limit), 0);
  auto p = Subprocess::Start({.program = "/bin/true", .stdoutMode = Stdio::Null(), .stderrMode = Stdio::Null()});
  if (!p) return say("error " + p.error().Message());
  say("started");
}

TEST_F(ProcessTest, StartUnderAProcessLimitFailsCleanly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as a user of its own under a process limit";
  std::vector<std::string> env = Environ();
  env.push_back(std::string(kLimitHelper) + "=1");
  ProcessSpec spec{.program = "/proc/self/exe",
                   .args = {"--gtest_filter=ProcessLimitHelper.Child"},
                   .env = env,
                   .timeout = 20s,
                   .killGrace = 0s};
  auto r = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(r) << "the helper hung: " << r.error().Message();
  std::string line;
  for (const auto& l : Lines(r->out)) {
    if (l.rfind("LIMIT:", 0) == 0) line = l.substr(6);
  }
  ASSERT_FALSE(line.empty()) << r->out << r->err;
  if (line.rfind("skip ", 0) == 0) GTEST_SKIP() << line.substr(5);
  if (line == "started") GTEST_SKIP() << "the process limit is not enforced here";
  EXPECT_THAT(line, StartsWith("error "));
  EXPECT_THAT(line, HasSubstr("resource temporarily unavailable"));
}

}  // namespace
}  // namespace tavix
