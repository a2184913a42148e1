// The loggers of the command-line tool and the daemon: one line per record, the level
// taken from LOG_LEVEL when the logger is built, every record tagged with the
// component that built it.
#pragma once

#include <memory>
#include <string_view>

#include "base/log.h"

namespace tavix::logger {

// Writes to standard error, coloured exactly when standard error is a terminal and
// NO_COLOR is unset or empty. Leaves the process-wide default logger alone.
Logger NewLogger(std::string_view component);

// Writes to `sink`, never coloured, and makes a logger over the same sink the
// process-wide default, so records logged anywhere through DefaultLogger() end up there
// too (without the component attribute, which belongs to the returned logger).
Logger NewWriterLoggerDefault(std::string_view component, std::shared_ptr<LogSink> sink);

// "info" gives Info; "warn" and "warning" give Warn; "error" gives Error; anything else
// ("debug", "trace", the empty text) gives Debug. Blanks around the text and its case
// do not matter.
LogLevel parseLevel(std::string_view text);

// Whether `fd` is a terminal. A character device that is not one (/dev/null) is not
// a terminal.
bool isTerminal(int fd);

// NewLogger over any descriptor; colour follows isTerminal(fd) and NO_COLOR.
Logger newFdLogger(std::string_view component, int fd);

}  // namespace tavix::logger
