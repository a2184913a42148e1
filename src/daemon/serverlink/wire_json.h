// Field readers and writers shared by the daemon's wire records, beside the generic
// ones of base/json.h and protocol/record_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "protocol/record_json.h"

namespace tavix::daemon {

// A JSON value kept undecoded for a later reader: its compact text, "" when the key
// was absent or null.
using RawJSON = std::string;

namespace wire {

using protocol::CheckRecordJSON;
using protocol::FirstError;
using protocol::PutOmitEmpty;
using protocol::ReadRecordFields;
using protocol::ReadRecordList;

// A nested record that may be absent: a missing key or null leaves `out` empty,
// anything else is decoded with the record's FromJSON.
template <class T>
Error ReadOptionalRecord(const Json& object, std::string_view key, std::optional<T>& out) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  T record;
  if (Error err = FromJSON(*v, record)) return err;
  out = std::move(record);
  return {};
}

// A list whose entries must all be records (no null entries), as the claim answers
// and listings are: an entry that does not decode fails the whole list, named by
// `what` and its index.
template <class T>
Error ReadStrictList(const Json& list, std::string_view what, std::vector<T>& out) {
  if (!list.is_array()) return Errorf("{}: json: cannot unmarshal {} into list", what, list.type_name());
  std::vector<T> items(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object()) {
      return Errorf("{}[{}]: json: cannot unmarshal {} into record", what, i, list[i].type_name());
    }
    if (Error err = FromJSON(list[i], items[i])) return Wrapf(err, "{}[{}]", what, i);
  }
  out = std::move(items);
  return {};
}

// A raw JSON member as its compact text; absent or null leaves `out` unchanged.
Error ReadRaw(const Json& object, std::string_view key, RawJSON& out);

// An integer that may be null: absent or null leaves `out` empty.
Error ReadOptionalInt(const Json& object, std::string_view key, std::optional<std::int64_t>& out);

// A time in RFC 3339 text. Absent, null and the zero time ("0001-01-01T00:00:00Z",
// which the server writes for a time it never set) leave `out` empty.
Error ReadTime(const Json& object, std::string_view key, std::optional<SysTime>& out);

// The time in RFC 3339 with nanoseconds; no time is written as the zero time.
std::string TimeText(const std::optional<SysTime>& t);

// Sets `key` to the time's text, or leaves it out when there is no time.
void PutOptionalTime(OrderedJson& j, const char* key, const std::optional<SysTime>& t);

}  // namespace wire
}  // namespace tavix::daemon
