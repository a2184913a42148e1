// The built program's output as a user's terminal or pipe receives it: server text in
// one-line notices reaches a pseudo-terminal made harmless, and output that cannot be
// written fails the command (or, for a reader that went away, ends it quietly).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/process.h"
#include "support/fake_server.h"
#include "support/loopback_acceptor.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Reply;

constexpr const char* kIssueUUID = "11111111-2222-3333-4444-555555555555";
// A title sequence, a colour and a clipboard write (OSC 52), each ended by BEL.
constexpr const char* kHostile = "\x1b]0;PWNED\x07\x1b[31m\x1b]52;c;cHduZWQ=\x07";

struct Outcome {
  int code = -1;
  std::string out, err;  // on a pseudo-terminal both streams are in `out`
};

class BuiltProgramTest : public ::testing::Test {
 protected:
  BuiltProgramTest() {
    work = home.Join("work");
    MkdirAll(work, 0755);
    server.On("GET", "/api/issues/TAV-1", Reply::JSON(200, issue()));
    server.On("GET", std::string("/api/issues/") + kIssueUUID, Reply::JSON(200, issue()));
  }

  static Json issue(std::string identifier = "TAV-1") {
    return {{"id", kIssueUUID}, {"identifier", identifier}, {"title", "First"}, {"status", "todo"}};
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env = {"HOME=" + home.Path(), "TAVIX_SERVER_URL=" + server.URL(),
                                    "TAVIX_WORKSPACE_ID=ws-1", "TAVIX_TOKEN=tavix_pat_user", "LANG=C",
                                    "PATH=/usr/bin:/bin"};
    return env;
  }

  SubprocessSpec spec(std::vector<std::string> args) const {
    SubprocessSpec s;
    s.program = TAVIX_BINARY;
    s.args = std::move(args);
    s.env = environment();
    s.dir = work;
    return s;
  }

  // Both streams on one pseudo-terminal, as in a user's shell; what the terminal got.
  Outcome onTerminal(std::vector<std::string> args) const {
    Outcome o;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty";
      return o;
    }
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    SubprocessSpec s = spec(std::move(args));
    s.stdoutMode = Stdio::Fd(slave);
    s.stderrMode = Stdio::Fd(slave);
    auto child = Subprocess::Start(s);
    ::close(slave);
    if (!child) {
      ::close(master);
      ADD_FAILURE() << child.error().Message();
      return o;
    }
    // The master reads EIO once the child (the last holder of the slave) has ended.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      pollfd p{master, POLLIN, 0};
      ::poll(&p, 1, 200);
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        o.out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || n == 0) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no end of output";
        break;
      }
    }
    ::close(master);
    auto st = child->Wait(Context::Background());
    if (st) o.code = st->exitCode;
    return o;
  }

  // Standard output on `outFd`; standard error captured.
  Outcome withStdout(int outFd, std::vector<std::string> args) const {
    Outcome o;
    SubprocessSpec s = spec(std::move(args));
    s.stdoutMode = Stdio::Fd(outFd);
    auto child = Subprocess::Start(s);
    if (!child) {
      ADD_FAILURE() << child.error().Message();
      return o;
    }
    char buf[4096];
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    for (;;) {
      auto n = child->ReadStderr(ctx, buf, sizeof buf);
      if (!n || *n == 0) break;
      o.err.append(buf, *n);
    }
    cancel();
    auto st = child->Wait(Context::Background());
    if (st) o.code = st->exitCode;
    return o;
  }

  testsupport::TempHome home;
  testsupport::FakeServer server;
  std::string work;
};

// What a terminal must never receive from the server's text: the raw sequences. What
// reaches it instead shows the user that something was there: the escaped text, or
// (`renamed`) a file name whose control characters became "_".
void expectDisarmed(const std::string& shown, const std::string& what, bool renamed = false) {
  EXPECT_THAT(shown, Not(HasSubstr("\x1b]"))) << what;
  EXPECT_THAT(shown, Not(HasSubstr("\x07"))) << what;
  EXPECT_THAT(shown, Not(HasSubstr("\x1b[31m"))) << what;
  EXPECT_THAT(shown, HasSubstr(renamed ? "_]0;PWNED_" : "\\x1b]0;PWNED\\x07")) << what;
}

TEST_F(BuiltProgramTest, ServerTextInNoticesReachesTheTerminalDisarmed) {
  const std::string hostileKey = std::string("TAV-1") + kHostile;
  server.On("PUT", std::string("/api/issues/") + kIssueUUID, Reply::JSON(200, issue(hostileKey)));
  server.On("GET", std::string("/api/issues/") + kIssueUUID + "/attachments",
            Reply::JSON(200, Json::array({{{"id", "a1"}, {"filename", "x.txt"}}})));
  server.On("DELETE", "/api/attachments/a1", Reply::Status(204));
  server.On("GET", "/api/issues/EVIL-1", Reply::JSON(200, issue(hostileKey)));
  server.On("POST", std::string("/api/issues/") + kIssueUUID + "/rerun",
            Reply::JSON(200, {{"id", std::string("task-1") + kHostile}, {"agent_id", "ag-1"}}));
  server.On("GET", "/api/agents", Reply::JSON(200, Json::array({{{"id", "ag-1"}, {"name", std::string("bot") + kHostile}}})));
  server.On("GET", "/api/attachments/att-1",
            Reply::JSON(200, {{"id", "att-1"}, {"download_url", "/files/1"},
                              {"filename", std::string("a ") + kHostile + " red.txt"}}));
  server.On("GET", "/files/1", Reply::Text(200, "hello"));
  MkdirAll(home.Join("dl"), 0755);

  struct Case {
    std::vector<std::string> args;
    std::string notice;    // what the notice starts with
    bool renamed = false;  // a file named by the server: saved under a safe name
  };
  const Case cases[] = {
      {{"issue", "assign", "TAV-1", "--unassign", "--output", "table"}, "Issue TAV-1"},
      {{"issue", "status", "TAV-1", "done"}, "Issue TAV-1"},
      {{"issue", "attachment", "remove", "EVIL-1", "a1"}, "Removed attachment a1 from issue TAV-1"},
      {{"issue", "rerun", "TAV-1", "--output", "table"}, "Re-enqueued task task-1"},
      {{"attachment", "download", "att-1", "-o", home.Join("dl")}, "Downloaded: ", true},
  };
  for (const Case& c : cases) {
    Outcome o = onTerminal(c.args);
    std::string what = c.args[0] + " " + c.args[1];
    EXPECT_EQ(o.code, 0) << what << ": " << o.out;
    EXPECT_THAT(o.out, HasSubstr(c.notice)) << what;
    expectDisarmed(o.out, what, c.renamed);
  }
}

TEST_F(BuiltProgramTest, OutputThatCannotBeWrittenFailsTheCommand) {
  server.On("GET", "/api/issues", Reply::JSON(200, {{"issues", Json::array({issue()})}, {"total", 1}}));
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"issue", "get", "TAV-1"}, {"issue", "list"}, {"issue", "list", "--output", "json"},
      {"version"}, {"--version"}, {"config", "show"}};
  for (const auto& args : commands) {
    Outcome o = withStdout(full, args);
    EXPECT_EQ(o.code, 1) << args[0];
    EXPECT_EQ(o.err, "write standard output: no space left on device\n") << args[0];
  }
  ::close(full);

  // A reader that went away (`| head`) ends the command without a word.
  for (const auto& args : commands) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ::close(p[0]);
    Outcome o = withStdout(p[1], args);
    ::close(p[1]);
    EXPECT_EQ(o.code, 141) << args[0];
    EXPECT_EQ(o.err, "") << args[0];
  }
}

TEST_F(BuiltProgramTest, AFailedUploadExitsNonZeroAndSaysTheIssueExists) {
  server.On("GET", "/api/projects", Reply::JSON(200, {{"projects", Json::array({{{"id", "p1"}, {"title", "P"}}})}}));
  server.On("POST", "/api/issues", Reply::JSON(201, issue("TAV-7")));
  server.On("POST", "/api/attachments/upload/initiate", Reply::Status(501));
  server.On("POST", "/api/upload-file", Reply::Status(500, "storage down"));
  std::ofstream(JoinPath(work, "f.txt")) << "data";
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Outcome o = withStdout(null, {"issue", "create", "--title", "T", "--attachment", "f.txt"});
  ::close(null);
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("Issue TAV-7 was created, but these files were not uploaded:\n  f.txt: "));
  EXPECT_THAT(o.err, HasSubstr("Add them with: tavix issue update TAV-7 --attachment f.txt"));
}

// An answer that breaks HTTP's rules came from a server that was reached: it is said
// as such, not as a network failure (which exits 2 and sends the user to the network).
TEST_F(BuiltProgramTest, AMalformedAnswerIsSaidAsOneAndExitsOne) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const std::string answers[] = {
      head + "Content-Length: -5\r\n\r\n{}",
      head + "Content-Length: 12345678901234567890123\r\n\r\n{}",
      head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
      head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
  };
  for (const std::string& answer : answers) {
    testsupport::LoopbackAcceptor raw([&answer](int fd) {
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Outcome o = withStdout(null, {"issue", "get", "TAV-1", "--server-url", "http://127.0.0.1:" + std::to_string(raw.Port())});
    ::close(null);
    EXPECT_EQ(o.code, 1) << answer;
    EXPECT_EQ(o.err, "The Tavix server's answer was malformed and could not be read. Check the --server-url setting "
                     "or any proxy in between.\nServer: http://127.0.0.1:" + std::to_string(raw.Port()) + "\n")
        << answer;
  }
}

}  // namespace
}  // namespace tavix::cmd
