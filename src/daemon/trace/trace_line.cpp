/*
 * Turns trace lines into single-line JSON and back, and makes run ids from start times. Encoding
 * and decoding use the same keys, so a key changed in one must change in the other, or stored
 * traces no longer read back.
 */
#include "daemon/trace/trace_line.h"

#include <fmt/format.h>

#include <chrono>

namespace tavix::trace {

void to_json(OrderedJson& j, const TraceLine& line) {
  j = OrderedJson::object();
  j["seq"] = line.Seq;
  j["task_id"] = line.TaskID;
  j["run_id"] = line.RunID;
  if (!line.Provider.empty()) j["provider"] = line.Provider;
  j["channel"] = line.Channel;
  if (!line.Content.empty()) j["content"] = line.Content;
  if (!line.RawPayload.empty()) j["raw_payload"] = line.RawPayload;
  j["timestamp"] = FormatRFC3339Nano(line.Timestamp);
  if (line.Truncated) j["truncated"] = true;
  if (line.Redacted) j["redacted"] = true;
}

std::string EncodeTraceLine(const TraceLine& line) {
  OrderedJson j;
  to_json(j, line);
  return MarshalGo(j, MarshalOptions{.indent = "", .escapeHTML = false});
}

Result<TraceLine> DecodeTraceLine(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  const Json& obj = *parsed;
  if (!obj.is_object()) return Fail(NewError("trace line is not a JSON object"));

  TraceLine line;
  std::string timestamp;
  // The braced list makes every ReadField call, left to right, before the loop starts; the first
  // error in that order is the one returned.
  for (Error err :
       {ReadField(obj, "seq", line.Seq), ReadField(obj, "task_id", line.TaskID),
        ReadField(obj, "run_id", line.RunID), ReadField(obj, "provider", line.Provider),
        ReadField(obj, "channel", line.Channel), ReadField(obj, "content", line.Content),
        ReadField(obj, "raw_payload", line.RawPayload), ReadField(obj, "timestamp", timestamp),
        ReadField(obj, "truncated", line.Truncated), ReadField(obj, "redacted", line.Redacted)}) {
    if (err) return Fail(err);
  }
  // A line with an empty timestamp still decodes and keeps the default Timestamp; only text that
  // is present and malformed fails.
  if (!timestamp.empty()) {
    auto t = ParseRFC3339(timestamp);
    if (!t) return Fail(t.error());
    line.Timestamp = *t;
  }
  return line;
}

std::string FormatRunID(SysTime t) {
  using namespace std::chrono;
  // floor rounds towards the earlier day, so the time of day stays between 0 and 24 hours even
  // before 1970, where a truncating cast would make it negative.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{duration_cast<nanoseconds>(t - day)};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     tod.subseconds().count());
}

}  // namespace tavix::trace
