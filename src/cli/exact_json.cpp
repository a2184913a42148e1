#include "cli/exact_json.h"

#include <cstdint>
#include <vector>

#include "base/json_float_text.h"

namespace tavix::cli {
namespace {

// Marks the binary values that stand for a number's text.
constexpr std::uint8_t kExactNumberSubtype = 0x4e;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t digits(std::string_view s, std::size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

template <class J>
bool isExactNumber(const J& v) {
  return v.is_binary() && v.get_binary().has_subtype() &&
         v.get_binary().subtype() == kExactNumberSubtype;
}

template <class J>
void writeExact(std::string& out, const J& v) {
  if (isExactNumber(v)) {
    const auto& bytes = v.get_binary();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return;
  }
  if (v.is_object() || v.is_array()) {
    out.push_back(v.is_object() ? '{' : '[');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      if (v.is_object()) {
        out += MarshalGo(J(it.key()));
        out.push_back(':');
      }
      writeExact(out, *it);
    }
    out.push_back(v.is_object() ? '}' : ']');
    return;
  }
  out += MarshalGo(v);
}

}  // namespace

bool isJSONNumberText(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (isDigit(s[i])) {
    i = digits(s, i);
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    std::size_t j = digits(s, i + 1);
    if (j == i + 1) return false;
    i = j;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t j = digits(s, i);
    if (j == i) return false;
    i = j;
  }
  return i == s.size();
}

Json exactNumber(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kExactNumberSubtype);
}

Result<Json> parseExactJSON(std::string_view text) {
  return ParseJSONWithFloatText(text, [](std::string_view raw) { return exactNumber(raw); });
}

std::string MarshalExact(const Json& value) {
  std::string out;
  writeExact(out, value);
  return out;
}

std::string MarshalExact(const OrderedJson& value) {
  std::string out;
  writeExact(out, value);
  return out;
}

}  // namespace tavix::cli
