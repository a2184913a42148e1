/*
 * Turns decoded JSON values into plain text for table cells and shortens such text. fieldText
 * finds a member and hands it to jsonText, which calls itself for nested values in the same number
 * mode and asks wholeNumber whether a number can print as an integer. Of the cuts, truncateRunes
 * and shortID go through firstRunes and count code points, while firstBytes counts bytes.
 */
#include "cli/json_text.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/strings.h"

namespace tavix::cli {

bool wholeNumber(const Json& value, long long& out) {
  // is_number_integer is also true for unsigned values, so they are excluded here and get the
  // range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<long long>();
    return true;
  }
  if (value.is_number_unsigned()) {
    auto u = value.get<unsigned long long>();
    // A larger value would not survive the cast; on false, jsonText falls back to the float form.
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
    out = static_cast<long long>(u);
    return true;
  }
  if (!value.is_number_float()) return false;
  double d = value.get<double>();
  // 2^63 is the first double past the range; -2^63 itself still fits.
  if (!std::isfinite(d) || std::trunc(d) != d || d >= 9223372036854775808.0 ||
      d < -9223372036854775808.0) {
    return false;
  }
  out = static_cast<long long>(d);
  return true;
}

std::string jsonText(const Json& v, NumberText numbers) {
  switch (v.type()) {
    case Json::value_t::null:
      // fieldText turns a null member into "" before it gets here, so this shows for nulls inside
      // lists and objects: [1,null] gives "[1 <nil>]".
      return "<nil>";
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      long long whole = 0;
      if (numbers == NumberText::WholeAsInteger && wholeNumber(v, whole)) {
        return std::to_string(whole);
      }
      return FormatFloat(v.get<double>());
    }
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += jsonText(v[i], numbers);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + jsonText(item, numbers);
      }
      return out + "]";
    }
    default:
      return v.dump();
  }
}

std::string fieldText(const Json& object, std::string_view key, NumberText numbers) {
  if (!object.is_object()) return "";
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return "";
  return jsonText(*it, numbers);
}

const Json* arrayField(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_array()) return nullptr;
  // Points into `object`, so it is usable only while that value lives unchanged.
  return &*it;
}

std::string firstRunes(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) {
    DecodedRune r = DecodeRuneInString(s.substr(pos));
    pos += r.width;
  }
  return std::string(s.substr(0, pos));
}

std::string truncateRunes(std::string_view s, std::size_t limit) {
  if (RuneCount(s) <= limit) return std::string(s);
  // The dots count towards the limit: 12 code points with limit 10 keep 7 and add 3.
  return firstRunes(s, limit >= 3 ? limit - 3 : 0) + "...";
}

std::string firstBytes(std::string_view s, std::size_t n) {
  return std::string(s.substr(0, std::min(n, s.size())));
}

std::string shortID(std::string_view id, bool full) {
  if (full) return std::string(id);
  return firstRunes(id, 8);
}

}  // namespace tavix::cli
