// Wall-clock times in the RFC 3339 form that records and messages exchange: always
// UTC with "Z" on output, any offset on input.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix {

using SysTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05.999999999Z": UTC, the fraction of the second with its trailing
// zeros removed and left out entirely when it is zero (Go's time.RFC3339Nano).
std::string FormatRFC3339Nano(SysTime t);

// "2006-01-02T15:04:05Z": UTC, whole seconds (the fraction is cut off, not rounded).
std::string FormatRFC3339(SysTime t);

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of one to nine digits after a ".", then
// "Z" or an offset "+hh:mm" / "-hh:mm". Two-digit fields, an upper-case T and Z, and
// every field in its range (the day within its month, seconds 00-59) are required.
// Errors read like Go's time.Parse errors:
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
//   parsing time "2024-13-01T00:00:00Z": month out of range
// A time outside what SysTime can hold (about the years 1678 to 2262) is an error too.
Result<SysTime> ParseRFC3339(std::string_view text);

}  // namespace tavix
