/*
 * Routes a debug-level logger into a string sink that this object also holds, then reads the
 * records back for comparison.
 */
#include "support/captured_log.h"

#include <algorithm>

namespace tavix::testsupport {

CapturedLog::CapturedLog() : sink_(std::make_shared<StringLogSink>()) {
  logger = Logger(std::make_shared<TerminalHandler>(sink_, TerminalHandlerOptions{LogLevel::Debug, false, {}}));
}

std::vector<std::string> CapturedLog::Lines() const {
  // Trims a local copy; lines under 13 characters become empty.
  std::vector<std::string> lines = sink_->Lines();
  // "15:04:05.000 " is the same width on every line.
  for (std::string& line : lines) line.erase(0, std::min<std::size_t>(line.size(), 13));
  return lines;
}

}  // namespace tavix::testsupport
