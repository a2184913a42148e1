// One line of a task trace and its JSON form on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tavix::trace {

// The most bytes of `Content` and of `RawPayload` that a stored line keeps.
inline constexpr std::size_t kMaxFieldBytes = 128 * 1024;

struct TraceLine {
  std::int64_t Seq = 0;    // from 1 within a run file; set by the store
  std::string TaskID;      // required
  std::string RunID;       // required
  std::string Provider;    // agent provider of the run
  std::string Channel;     // kind of event ("normalized", "raw_stdout", ...), kept as given
  std::string Content;     // the event's text
  std::string RawPayload;  // the raw form of the event
  SysTime Timestamp{};     // when the store wrote the line
  bool Truncated = false;  // the store cut Content or RawPayload
  bool Redacted = false;   // kept as the caller gave it
};

// The object as it is written: keys in a fixed order, empty provider, content and raw
// payload and false flags left out.
void to_json(OrderedJson& j, const TraceLine& line);

// One encoded line without its line feed: no HTML escaping, invalid UTF-8 as \ufffd.
std::string EncodeTraceLine(const TraceLine& line);

// Reads one stored line; fails on anything that is not a trace-line object.
Result<TraceLine> DecodeTraceLine(std::string_view text);

// The run id of a run started at `t`: UTC as 20260314T090502.012345678Z, always nine
// fraction digits, so ids of equal width sort in time order.
std::string FormatRunID(SysTime t);

}  // namespace tavix::trace
