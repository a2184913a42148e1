// A logger whose records a test reads back: one line per record without its time,
// such as `WRN login-shell PATH capture failed; keeping process PATH hint="..."`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"

namespace tavix::testsupport {

class CapturedLog {
 public:
  CapturedLog();
  // Every record, debug level included.
  Logger logger;
  std::vector<std::string> Lines() const;

 private:
  std::shared_ptr<StringLogSink> sink_;
};

}  // namespace tavix::testsupport
