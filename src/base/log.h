// Structured logging: a Logger hands records (level, message, key=value attributes)
// to a handler; the terminal handler writes each record as one line to a sink.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace tavix {

enum class LogLevel { Debug, Info, Warn, Error };

// "DBG", "INF", "WRN" or "ERR".
std::string_view LogLevelTag(LogLevel level);

// The value of one attribute. Integers keep their signedness; any duration becomes
// nanoseconds and prints in Go's form ("1.5s"); an Error prints as its text.
class LogValue {
 public:
  using Storage =
      std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Duration, tavix::Error, SysTime>;

  LogValue() = default;
  LogValue(std::string v) : v_(std::move(v)) {}
  LogValue(std::string_view v) : v_(std::string(v)) {}
  LogValue(const char* v) : v_(std::string(v ? v : "")) {}
  LogValue(bool v) : v_(v) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  LogValue(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  LogValue(T v) : v_(static_cast<std::uint64_t>(v)) {}
  LogValue(double v) : v_(v) {}
  LogValue(float v) : v_(static_cast<double>(v)) {}
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  template <class D>
  LogValue(std::chrono::time_point<std::chrono::system_clock, D> t)
      : v_(std::chrono::time_point_cast<SysTime::duration>(t)) {}
  LogValue(tavix::Error err) : v_(std::move(err)) {}

  const Storage& Get() const { return v_; }
  bool IsError() const { return std::holds_alternative<tavix::Error>(v_); }
  // The value as text, unquoted: numbers in Go's shortest form, durations in Go's
  // form, times in RFC 3339 (UTC), an empty Error as "<nil>".
  std::string String() const;

  friend bool operator==(const LogValue& a, const LogValue& b) { return a.v_ == b.v_; }

 private:
  Storage v_;
};

struct LogAttr {
  std::string key;
  LogValue value;
};

// What a handler receives for one record. `context` holds the attributes the logger
// was given with With, oldest first; `attrs` those of the call.
struct LogRecord {
  LogLevel level = LogLevel::Info;
  std::string_view message;
  const std::vector<LogAttr>* context = nullptr;
  std::initializer_list<LogAttr> attrs;
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Handle(const LogRecord& record) = 0;
};

// Where finished lines go. A sink receives each record as one call with the whole
// line, trailing line feed included.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void WriteLine(std::string_view line) = 0;
  // The same, for a sink that may refuse a line rather than wait for its output
  // longer than it allows: false when the line was dropped. A sink that never
  // drops keeps this default.
  virtual bool TryWriteLine(std::string_view line) {
    WriteLine(line);
    return true;
  }
};

// How long a descriptor sink waits for an output that does not drain before it
// drops the line.
inline constexpr Duration kDefaultLogStall = std::chrono::milliseconds(200);

// Writes to a file descriptor it does not own (standard error, say). Failures are
// ignored: there is nowhere left to report them. An output that stops draining (a
// full pipe nobody reads, a paused terminal) must not stall the threads that log:
// a line waits at most `stall` for room, then is dropped, and while the output stays
// blocked further lines are dropped without waiting. Writes are serialised, and a
// line is never interleaved with another (one cut short by a stall is ended before
// the next line).
class FdLogSink : public LogSink {
 public:
  explicit FdLogSink(int fd, Duration stall = kDefaultLogStall) : fd_(fd), stall_(stall) {}
  void WriteLine(std::string_view line) override;
  bool TryWriteLine(std::string_view line) override;

 private:
  const int fd_;
  const Duration stall_;
  std::mutex mu_;          // serialises writes; guards the two flags
  bool blocked_ = false;   // the last write found no room within the bound
  bool midLine_ = false;   // a line was cut short: the output is inside it
};

// Collects the lines in memory; for tests.
class StringLogSink : public LogSink {
 public:
  void WriteLine(std::string_view line) override;
  std::string Contents() const;
  // The lines written so far, without their line feeds.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

struct TerminalHandlerOptions {
  LogLevel level = LogLevel::Info;  // records below it are dropped
  bool color = false;
  // The clock that stamps records; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

// One line per record: "15:04:05.000 INF message key=value ...", the time local.
// Values with blanks, "=", quotes or characters that are not printable are quoted the
// way Go's %q does. Records are written whole under a lock, so lines from concurrent
// callers never interleave; the line is built before the lock is taken. Lines the
// sink drops are counted, and the next line the sink takes is preceded by the warning
// "log output was blocked; records dropped" with dropped=<count>.
class TerminalHandler : public LogHandler {
 public:
  TerminalHandler(std::shared_ptr<LogSink> sink, TerminalHandlerOptions opts);
  bool Enabled(LogLevel level) const override;
  void Handle(const LogRecord& record) override;

 private:
  std::string Format(LogLevel level, std::string_view message, const std::vector<LogAttr>* context,
                     const LogAttr* attrs, size_t nattrs) const;

  std::shared_ptr<LogSink> sink_;
  TerminalHandlerOptions opts_;
  std::mutex mu_;              // serialises the sink's calls; guards dropped_
  std::uint64_t dropped_ = 0;  // records the sink refused since it last took one
};

// A cheap handle (two shared pointers) that may be copied freely and used from any
// thread. A default-constructed Logger drops every record.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<LogHandler> handler) : handler_(std::move(handler)) {}

  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::Error, msg, attrs);
  }
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;

  // A logger whose records all carry key=value (after the attributes it already has).
  Logger With(std::string key, LogValue value) const;
  bool Enabled(LogLevel level) const;

 private:
  std::shared_ptr<LogHandler> handler_;
  std::shared_ptr<const std::vector<LogAttr>> context_;
};

// The process-wide default logger. Until SetDefaultLogger is called it writes to
// standard error at debug level without colour.
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

}  // namespace tavix
