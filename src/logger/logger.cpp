#include "logger/logger.h"

#include <unistd.h>

#include <string>

#include "base/env.h"
#include "base/strings.h"

namespace tavix::logger {

namespace {

Logger build(std::shared_ptr<LogSink> sink, bool color) {
  TerminalHandlerOptions opts;
  opts.level = parseLevel(Getenv("LOG_LEVEL"));
  opts.color = color;
  return Logger(std::make_shared<TerminalHandler>(std::move(sink), std::move(opts)));
}

}  // namespace

LogLevel parseLevel(std::string_view text) {
  std::string s = ToLower(TrimSpace(text));
  if (s == "info") return LogLevel::Info;
  if (s == "warn" || s == "warning") return LogLevel::Warn;
  if (s == "error") return LogLevel::Error;
  return LogLevel::Debug;
}

// isatty rather than "is a character device": /dev/null is a character device, and a
// daemon whose standard error points there must not be taken for one on a terminal.
bool isTerminal(int fd) { return ::isatty(fd) == 1; }

// A user who set NO_COLOR (to anything but the empty text) gets no colour anywhere.
bool colorWanted() { return Getenv("NO_COLOR").empty(); }

Logger newFdLogger(std::string_view component, int fd) {
  return build(std::make_shared<FdLogSink>(fd), isTerminal(fd) && colorWanted())
      .With("component", std::string(component));
}

Logger NewLogger(std::string_view component) { return newFdLogger(component, STDERR_FILENO); }

Logger NewWriterLoggerDefault(std::string_view component, std::shared_ptr<LogSink> sink) {
  Logger base = build(std::move(sink), false);
  SetDefaultLogger(base);
  return base.With("component", std::string(component));
}

}  // namespace tavix::logger
