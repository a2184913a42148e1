/*
 * Checks how log level text is parsed, which descriptors count as terminals, and what the loggers
 * write to a terminal, a pipe and an in-memory sink. Terminal cases write to the slave end of a
 * pseudo-terminal and read the bytes back from its master. Tests that build loggers run in a
 * fixture that clears the environment variables they depend on and restores these and the default
 * logger, since both are shared by the whole process.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace tavix::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Case and surrounding whitespace are ignored, but the rest must match a whole word: "warnings",
// "in fo" and the empty text all fall back to Debug.
TEST(ParseLevelTest, Table) {
  struct Case {
    const char* in;
    LogLevel want;
  } cases[] = {
      {"info", LogLevel::Info},       {" INFO\n", LogLevel::Info},
      {"warn", LogLevel::Warn},       {"WARN", LogLevel::Warn},
      {"  Warning\t", LogLevel::Warn}, {"error", LogLevel::Error},
      {"Error", LogLevel::Error},     {"debug", LogLevel::Debug},
      {"trace", LogLevel::Debug},     {"", LogLevel::Debug},
      {"warnings", LogLevel::Debug},  {"in fo", LogLevel::Debug},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLevel(c.in), c.want) << '"' << c.in << '"';
}

// A pseudo-terminal pair, closed on destruction.
struct Pty {
  // -1 means not open. A failed step in the constructor leaves slave at -1, so tests must check it
  // before use.
  int master = -1, slave = -1;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const char* name = ptsname(master);
    if (name) slave = open(name, O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  // One line written to the slave. The terminal layer hands data to the master side
  // asynchronously, so wait for it (bounded) rather than read once.
  std::string ReadLine() const {
    std::string out;
    char buf[512];
    pollfd p{master, POLLIN, 0};
    // The 5 s limit applies to each wait, not to the whole call. On a time-out or read error the
    // text so far is returned, possibly without a newline.
    while (out.find('\n') == std::string::npos && poll(&p, 1, 5000) == 1) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

TEST(IsTerminalTest, OnlyRealTerminals) {
  Pty pty;
  ASSERT_GE(pty.slave, 0) << "no pseudo-terminal available";
  EXPECT_TRUE(isTerminal(pty.slave));

  // /dev/null is a character device but no terminal: a daemon with standard error
  // there must not count as interactive.
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  EXPECT_FALSE(isTerminal(devnull));
  close(devnull);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(isTerminal(fds[1]));
  close(fds[0]);
  close(fds[1]);

  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(isTerminal(fileno(f)));
  std::fclose(f);

  EXPECT_FALSE(isTerminal(-1));
}

// Sets LOG_LEVEL for one test and puts the old value back.
class LogLevelEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before unsetenv, after which the pointer from getenv may no longer be
    // valid.
    if (const char* v = getenv("LOG_LEVEL")) saved_ = v;
    if (const char* v = getenv("NO_COLOR")) savedNoColor_ = v;
    unsetenv("LOG_LEVEL");
    unsetenv("NO_COLOR");
    saved_default_ = DefaultLogger();
  }
  void TearDown() override {
    if (saved_) {
      setenv("LOG_LEVEL", saved_->c_str(), 1);
    } else {
      unsetenv("LOG_LEVEL");
    }
    if (savedNoColor_) {
      setenv("NO_COLOR", savedNoColor_->c_str(), 1);
    } else {
      unsetenv("NO_COLOR");
    }
    SetDefaultLogger(saved_default_);
  }
  // Empty optional means the variable was unset, which TearDown must tell apart from set to empty
  // text.
  std::optional<std::string> saved_, savedNoColor_;
  Logger saved_default_;
};

TEST_F(LogLevelEnv, ColourFollowsTheDescriptor) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  newFdLogger("daemon", pty.slave).Info("hello", {{"k", "v"}});
  // Also drains the terminal, so the coloured bytes cannot turn up in the next read and break the
  // check for no escape codes.
  std::string onTerminal = pty.ReadLine();
  EXPECT_THAT(onTerminal, HasSubstr("\x1b[92mINF\x1b[0m hello"));
  EXPECT_THAT(onTerminal, HasSubstr("component="));
  // NO_COLOR set (to anything but the empty text) turns the colour off on a terminal too.
  setenv("NO_COLOR", "1", 1);
  newFdLogger("daemon", pty.slave).Info("plain", {{"k", "v"}});
  std::string plain = pty.ReadLine();
  EXPECT_THAT(plain, HasSubstr("INF plain"));
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  // Without this the pipe case below would be plain because of NO_COLOR, not because of its
  // descriptor.
  unsetenv("NO_COLOR");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  newFdLogger("daemon", fds[1]).Info("hello", {{"k", "v"}});
  // With the write end closed, read returns 0 instead of blocking if nothing was logged.
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  // Guards the subtraction below: the first 12 bytes are skipped, and a smaller n would wrap to a
  // huge length. Here n is 44, leaving 32 bytes to compare.
  ASSERT_GT(n, 13);
  EXPECT_EQ(std::string(buf + 12, static_cast<size_t>(n - 12)), " INF hello component=daemon k=v\n");
}

TEST_F(LogLevelEnv, WriterLoggerBecomesTheDefault) {
  auto sink = std::make_shared<StringLogSink>();
  Logger l = NewWriterLoggerDefault("daemon", sink);
  l.Debug("from the component", {{"n", 1}});
  DefaultLogger().Warn("from elsewhere");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(12), " DBG from the component component=daemon n=1");
  // The default logger shares the sink but not the component, so this line carries no component
  // field.
  EXPECT_EQ(lines[1].substr(12), " WRN from elsewhere");
  EXPECT_THAT(sink->Contents(), Not(HasSubstr("\x1b")));
}

TEST_F(LogLevelEnv, LevelIsReadOnceWhenBuilt) {
  setenv("LOG_LEVEL", " Warning ", 1);
  auto sink = std::make_shared<StringLogSink>();
  Logger l = NewWriterLoggerDefault("daemon", sink);
  unsetenv("LOG_LEVEL");  // changing it later changes nothing
  l.Info("dropped");
  DefaultLogger().Info("dropped too");
  l.Warn("kept");
  auto lines = sink->Lines();
  // One line proves that both Info calls were filtered, through the returned logger and through
  // the default one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(12), " WRN kept component=daemon");
  EXPECT_TRUE(NewLogger("cli").Enabled(LogLevel::Debug));  // built after the change: debug
}

}  // namespace
}  // namespace tavix::logger
