/*
 * Reads and writes the raw, nullable and time fields of the wire records. The readers look a key
 * up with FindKey and return success without touching `out` when it is absent or null, so a
 * caller's earlier value survives.
 */
#include "daemon/serverlink/wire_json.h"

namespace tavix::daemon::wire {
namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

}  // namespace

Error ReadRaw(const Json& object, std::string_view key, RawJSON& out) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  // Kept as the server wrote it as far as a parsed value allows: no HTML escaping.
  out = MarshalGo(*v, MarshalOptions{.indent = {}, .escapeHTML = false});
  return {};
}

Error ReadOptionalInt(const Json& object, std::string_view key, std::optional<std::int64_t>& out) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  std::int64_t n = 0;
  // Decoding goes through a plain integer first, so a value of the wrong type returns the error
  // and leaves `out` as it was.
  if (Error err = ReadField(object, key, n)) return err;
  out = n;
  return {};
}

Error ReadTime(const Json& object, std::string_view key, std::optional<SysTime>& out) {
  std::string text;
  if (Error err = ReadField(object, key, text)) return err;
  const Json* v = FindKey(object, key);
  // Only this exact spelling counts as unset; "0001-01-01T00:00:00.0Z" would go on to the parser.
  if (v == nullptr || v->is_null() || text == kZeroTime) return {};
  Result<SysTime> t = ParseRFC3339(text);
  if (!t) return t.error();
  out = *t;
  return {};
}

std::string TimeText(const std::optional<SysTime>& t) {
  return t ? FormatRFC3339Nano(*t) : std::string(kZeroTime);
}

void PutOptionalTime(OrderedJson& j, const char* key, const std::optional<SysTime>& t) {
  if (t) j[key] = FormatRFC3339Nano(*t);
}

}  // namespace tavix::daemon::wire
