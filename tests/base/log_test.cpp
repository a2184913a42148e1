/*
 * Checks logging from the call down to the bytes written: a Logger passes records to a
 * TerminalHandler, which drops those below its level and hands the others to a sink as one line
 * each. Captured builds that chain over an in-memory sink with a fixed clock, so tests can compare
 * the text after the time exactly. Further tests put a slow sink or a pipe at the end to check
 * locking and blocked output. The last one swaps the process-wide default logger and has to put it
 * back.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <limits>
#include <thread>

#include "base/strings.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;

// 2024-01-02T03:04:45.123Z: the seconds and milliseconds read the same in any zone.
SysTime FixedTime() { return SysTime(1704164685123ms); }

// Holds both ends of the chain: a test logs through logger and reads the result from sink, which
// the handler shares. The defaults let every level through and leave colour off.
struct Captured {
  std::shared_ptr<StringLogSink> sink = std::make_shared<StringLogSink>();
  Logger logger;
  explicit Captured(LogLevel level = LogLevel::Debug, bool color = false) {
    logger = Logger(std::make_shared<TerminalHandler>(
        sink, TerminalHandlerOptions{level, color, [] { return FixedTime(); }}));
  }
  // The only line written, without the time and the space after it.
  std::string Line() const {
    // No line at all is a failure but still returns an empty string, so lines[0] is not read from
    // an empty list. The 13 characters cut off are the 12 of hh:mm:ss.mmm and one space.
    auto lines = sink->Lines();
    EXPECT_EQ(lines.size(), 1u);
    if (lines.empty()) return "";
    EXPECT_GT(lines[0].size(), 13u);
    return lines[0].substr(13);
  }
};

TEST(LogLineTest, TimeLevelMessageAndAttributes) {
  Captured c;
  c.logger.Info("task started", {{"task_id", "t-1"}, {"attempt", 2}});
  auto lines = c.sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  ASSERT_GE(l.size(), 13u);
  // hh:mm:ss.mmm in local time.
  EXPECT_TRUE(std::isdigit(l[0]) && std::isdigit(l[1]) && l[2] == ':' && std::isdigit(l[3]) &&
              std::isdigit(l[4]))
      << l;
  // Hours and minutes depend on the local zone, so the exact comparison starts at position 5, with
  // the colon before the seconds.
  EXPECT_EQ(l.substr(5, 8), ":45.123 ") << l;
  EXPECT_EQ(l.substr(13), "INF task started task_id=t-1 attempt=2");
  // Lines() gives the text without its line end, so the newline is checked in the raw contents.
  EXPECT_EQ(c.sink->Contents().back(), '\n');
}

TEST(LogLineTest, LevelTags) {
  Captured c;
  c.logger.Debug("d");
  c.logger.Info("i");
  c.logger.Warn("w");
  c.logger.Error("e");
  // A level passed as an argument must give the same tag as the method named after it.
  c.logger.Log(LogLevel::Warn, "w2", {{"k", "v"}});
  auto lines = c.sink->Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].substr(13), "DBG d");
  EXPECT_EQ(lines[1].substr(13), "INF i");
  EXPECT_EQ(lines[2].substr(13), "WRN w");
  EXPECT_EQ(lines[3].substr(13), "ERR e");
  EXPECT_EQ(lines[4].substr(13), "WRN w2 k=v");
}

TEST(LogLineTest, EmptyMessageLeavesNoDoubleSpace) {
  Captured c;
  c.logger.Info("", {{"k", 1}});
  EXPECT_EQ(c.Line(), "INF k=1");
}

struct ValueCase {
  LogValue value;
  std::string want;  // as it appears after "v="
};

// Each ValueCase in the list below runs as a test of its own, so one wrong rendering does not hide
// the others.
class LogValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(LogValueTest, Rendered) {
  Captured c;
  c.logger.Info("m", {{"v", GetParam().value}});
  EXPECT_EQ(c.Line(), "INF m v=" + GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Values, LogValueTest,
    ::testing::Values(
        // Strings: bare unless a reader could not tell where they end.
        ValueCase{"plain", "plain"}, ValueCase{"", "\"\""}, ValueCase{"two words", "\"two words\""},
        ValueCase{"a=b", "\"a=b\""}, ValueCase{"say \"hi\"", "\"say \\\"hi\\\"\""},
        ValueCase{"line\nbreak", "\"line\\nbreak\""}, ValueCase{"tab\t", "\"tab\\t\""},
        ValueCase{"C:\\dir\\f", "C:\\dir\\f"},  // backslashes alone stay bare
        ValueCase{"caf\xc3\xa9", "caf\xc3\xa9"}, ValueCase{"bad\xff", "\"bad\\xff\""},
        ValueCase{"nb\xc2\xa0sp", "\"nb\\u00a0sp\""}, ValueCase{std::string("a\0b", 3), "\"a\\x00b\""},
        // Numbers and booleans are never quoted.
        ValueCase{-42, "-42"}, ValueCase{std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        ValueCase{1.5, "1.5"}, ValueCase{100000.0, "100000"}, ValueCase{1e6, "1e+06"},
        ValueCase{0.0001, "0.0001"}, ValueCase{0.00001, "1e-05"}, ValueCase{std::nan(""), "NaN"},
        ValueCase{-std::numeric_limits<double>::infinity(), "-Inf"}, ValueCase{true, "true"},
        ValueCase{false, "false"},
        // Durations in Go's form, whatever their unit.
        ValueCase{90s, "1m30s"}, ValueCase{1500ms, "1.5s"}, ValueCase{Duration(0), "0s"},
        // Errors as their text, quoted as strings are.
        ValueCase{NewError("open x: no such file"), "\"open x: no such file\""},
        ValueCase{NewError("boom"), "boom"}, ValueCase{Error(), "<nil>"},
        // Times in RFC 3339, UTC.
        ValueCase{FixedTime(), "2024-01-02T03:04:45.123Z"}));

TEST(LogLineTest, KeysNeedingQuotesAreQuoted) {
  Captured c;
  // Without quotes the key would read as a loose word odd followed by an attribute named key.
  c.logger.Info("m", {{"odd key", "v"}});
  EXPECT_EQ(c.Line(), "INF m \"odd key\"=v");
}

TEST(LogLevelTest, RecordsBelowTheLevelAreDropped) {
  Captured c(LogLevel::Warn);
  // The level is an inclusive minimum, so Warn itself passes. Enabled and the actual dropping are
  // checked separately because they have to agree.
  EXPECT_FALSE(c.logger.Enabled(LogLevel::Debug));
  EXPECT_FALSE(c.logger.Enabled(LogLevel::Info));
  EXPECT_TRUE(c.logger.Enabled(LogLevel::Warn));
  EXPECT_TRUE(c.logger.Enabled(LogLevel::Error));
  c.logger.Debug("d");
  c.logger.Info("i");
  c.logger.Warn("w");
  c.logger.Error("e");
  auto lines = c.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(13), "WRN w");
  EXPECT_EQ(lines[1].substr(13), "ERR e");
}

TEST(LoggerTest, WithAddsAttributesBeforeTheCallsOwn) {
  Captured c;
  // With returns a new logger and leaves the one it was called on unchanged: base logs without
  // task even after task was derived from it. Attributes appear in the order they were added, with
  // the call's own last.
  Logger base = c.logger.With("component", "daemon");
  Logger task = base.With("task", 7);
  task.Info("run", {{"step", "clone"}});
  base.Info("idle");
  c.logger.Info("bare");
  auto lines = c.sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(13), "INF run component=daemon task=7 step=clone");
  EXPECT_EQ(lines[1].substr(13), "INF idle component=daemon");
  EXPECT_EQ(lines[2].substr(13), "INF bare");
}

TEST(LoggerTest, DefaultConstructedDropsEverything) {
  Logger l;
  EXPECT_FALSE(l.Enabled(LogLevel::Error));
  l.Error("nowhere");  // must simply do nothing
  // Deriving from a logger without a handler must work too and give one that is just as silent.
  EXPECT_FALSE(l.With("k", 1).Enabled(LogLevel::Error));
}

TEST(LogColorTest, ColouredLine) {
  Captured c(LogLevel::Debug, true);
  c.logger.Warn("careful", {{"n", 1}, {"err", NewError("bad thing")}});
  std::string all = c.sink->Contents();
  // Time faint, level yellow, key faint, error attribute red.
  EXPECT_EQ(all.substr(0, 4), "\x1b[2m");
  // The opening escape takes 4 bytes and the time 12, so the code that ends the faint text sits at
  // offset 16.
  EXPECT_EQ(all.substr(4 + 12, 5), "\x1b[22m");
  EXPECT_THAT(all, ::testing::HasSubstr(" \x1b[93mWRN\x1b[0m careful"));
  EXPECT_THAT(all, ::testing::HasSubstr(" \x1b[2mn=\x1b[0m1"));
  // Code 22 ends only the faintness, so the value stays red until the reset. The reset comes
  // before the newline, which keeps the colour out of the next line.
  EXPECT_THAT(all, ::testing::HasSubstr(" \x1b[91;2merr=\x1b[22m\"bad thing\"\x1b[0m\n"));
}

TEST(LogColorTest, PlainLineHasNoEscapes) {
  Captured c;
  c.logger.Error("x", {{"err", NewError("e")}});
  EXPECT_EQ(c.sink->Contents().find('\x1b'), std::string::npos);
}

// A sink that stores a line byte by byte, yielding in between: without the handler's
// lock, concurrent records would interleave.
class SlowSink : public LogSink {
 public:
  void WriteLine(std::string_view line) override {
    for (char ch : line) {
      buf_.push_back(ch);
      std::this_thread::yield();
    }
  }
  // Has no lock of its own: it relies on the handler to let one thread in at a time, and the test
  // reads it only after the writers have been joined.
  std::string buf_;
};

TEST(LogConcurrencyTest, RecordsNeverInterleave) {
  auto sink = std::make_shared<SlowSink>();
  // No clock is given, so the time varies and only the text after the 13-character prefix can be
  // matched.
  Logger l(std::make_shared<TerminalHandler>(sink, TerminalHandlerOptions{LogLevel::Debug, false, {}}));
  constexpr int kThreads = 4, kRecords = 50;
  {
    // The jthreads join when this scope ends, so the buffer is complete and no longer written to
    // when it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&l, t] {
        for (int i = 0; i < kRecords; ++i) l.Info("record", {{"thread", t}, {"i", i}});
      });
    }
  }
  ASSERT_FALSE(sink->buf_.empty());
  ASSERT_EQ(sink->buf_.back(), '\n');
  std::vector<std::string> lines = Split(TrimSuffix(sink->buf_, "\n"), "\n");
  // Mixed records would show up either as a count other than 4 * 50 = 200 or as a line that fails
  // the pattern.
  ASSERT_EQ(lines.size(), size_t{kThreads * kRecords});
  for (const auto& line : lines) {
    EXPECT_THAT(line.substr(13), ::testing::MatchesRegex("INF record thread=[0-3] i=[0-9]+")) << line;
  }
}

TEST(FdLogSinkTest, WritesWholeLineToDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    FdLogSink sink(fds[1]);
    sink.WriteLine("one line\n");
  }
  // With the writing end closed, the read below returns at once even if nothing was written.
  close(fds[1]);
  char buf[64];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "one line\n");
}

// An output that stops draining must not stall the threads that log: a record waits
// at most the sink's bound and is then dropped and counted; once the output drains
// again, a warning says how many went missing.
TEST(FdLogSinkTest, BlockedOutputDropsRecordsInsteadOfStalling) {
  int fds[2];
  // Both ends start non-blocking. The reading end has to stay so, because the drain loop relies on
  // read returning when the pipe is empty; the writing end is switched back below.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  int size = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(size, 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);  // the writer's end blocks, as standard error does
  // Exactly the pipe's capacity: less would leave room for records, and more would block this
  // thread in the write.
  const std::string filler(static_cast<size_t>(size), 'f');
  ASSERT_EQ(write(fds[1], filler.data(), filler.size()), size);  // full, and nobody reads

  Logger l(std::make_shared<TerminalHandler>(std::make_shared<FdLogSink>(fds[1], 50ms),
                                             TerminalHandlerOptions{LogLevel::Debug, false, {}}));
  // If each of the 4 * 25 = 100 records waited the full 50 ms in turn, that would add up to 5 s,
  // all the time allowed below. The counts, the bound and that limit therefore belong together.
  constexpr int kThreads = 4, kRecords = 25;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. A thread raises it after its last record, and both waits below compare it with
  // kThreads.
  int finished = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) l.Info("record", {{"thread", t}, {"i", i}});
      std::lock_guard lock(mu);
      ++finished;
      cv.notify_all();
    });
  }
  bool returned;
  {
    std::unique_lock lock(mu);
    returned = cv.wait_for(lock, 5s, [&] { return finished == kThreads; });
  }
  // The test goes on after this failure: a jthread joins in its destructor, so leaving while
  // loggers are stuck on the full pipe would hang.
  EXPECT_TRUE(returned) << "loggers stalled on the blocked output";

  // Drain until every logger is done (stalled ones get going again), keep what came.
  std::string got;
  for (;;) {
    char buf[8192];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    // Reached when the pipe is empty. The loop ends only if all loggers are done; otherwise it
    // waits up to 10 ms and reads again.
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, 10ms, [&] { return finished == kThreads; })) break;
  }
  threads.clear();
  // Only the filler came out, so no dropped record left even a part of its line in the pipe.
  EXPECT_EQ(got, filler);

  l.Info("after");
  // Gives the reader an end of file once the pipe is empty. l was built on this descriptor, so
  // nothing may log through it from here on.
  close(fds[1]);
  std::string rest;
  for (char buf[4096];;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    rest.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  std::vector<std::string> lines = Split(TrimSuffix(rest, "\n"), "\n");
  ASSERT_EQ(lines.size(), 2u) << rest;
  // All 4 * 25 records were lost, hence 100. The warning is written ahead of the record that found
  // the output free again.
  EXPECT_EQ(lines[0].substr(13), "WRN log output was blocked; records dropped dropped=100");
  EXPECT_EQ(lines[1].substr(13), "INF after");
}

TEST(DefaultLoggerTest, SetDefaultLoggerRedirectsRecords) {
  // The default logger is shared by the whole process, so it is saved here and put back below;
  // otherwise later tests would log into this test's sink. The level check holds only while no
  // earlier test has left another logger in place.
  Logger before = DefaultLogger();
  EXPECT_TRUE(before.Enabled(LogLevel::Debug));  // standard error at debug level
  Captured c;
  SetDefaultLogger(c.logger);
  DefaultLogger().Info("through the default", {{"k", "v"}});
  SetDefaultLogger(before);
  EXPECT_EQ(c.Line(), "INF through the default k=v");
}

}  // namespace
}  // namespace tavix
