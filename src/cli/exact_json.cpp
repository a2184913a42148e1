/*
 * Parses and prints JSON without rounding its numbers, by carrying the characters a fractional
 * number was written in. There are two routes: parseExactJSON puts such numbers into a document as
 * marked binary values that MarshalExact prints raw, while CompactJSONExact and compactExactJSON
 * stream parser events through ExactWriter straight to text. Beside them stand helpers that
 * assemble objects from ready-made JSON text and that mask secrets in errors.
 */
#include "cli/exact_json.h"

#include <cstdint>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "base/json_float_text.h"
#include "base/strings.h"
#include "cli/errors.h"

namespace tavix::cli {
namespace {

// Marks the binary values that stand for a number's text.
constexpr std::uint8_t kExactNumberSubtype = 0x4e;

std::size_t digits(std::string_view s, std::size_t i) {
  while (i < s.size() && IsASCIIDigit(s[i])) ++i;
  return i;
}

// JSON text has no binary form, so parsing alone does not yield a value that could be mistaken for
// a marked number.
template <class J>
bool isExactNumber(const J& v) {
  return v.is_binary() && v.get_binary().has_subtype() &&
         v.get_binary().subtype() == kExactNumberSubtype;
}

// Walks containers itself instead of handing them to MarshalGo, so that a marked number nested
// deep inside is still found and copied out without quotes.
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

std::string jsonString(const std::string& s) { return MarshalGo(Json(s)); }

constexpr const char* kMask = "****";

// Skips empty secrets, which would match everywhere, and the mask itself. mentions makes the same
// two exceptions, so both agree on what counts as a secret.
std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (!s.empty() && s != kMask) text = ReplaceAll(text, s, kMask);
  }
  return text;
}

bool mentions(const std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (!s.empty() && s != kMask && text.find(s) != std::string::npos) return true;
  }
  return false;
}

void collectStrings(const Json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_structured()) {
    for (const auto& item : v) collectStrings(item, out);
  }
}

// Writes the parser's events back as compact text. Numbers come with the characters
// they were written in (integers print exactly), so nothing is rounded. A container
// is held as its element texts until it closes, so its members can be sorted (a
// repeated key keeping the later value) or kept as typed.
class ExactWriter : public nlohmann::json_sax<Json> {
 public:
  explicit ExactWriter(bool sortMembers) : sortMembers_(sortMembers) {}

  bool null() override { return add(Json::value_t::null, "null"); }
  bool boolean(bool v) override { return add(Json::value_t::boolean, v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return add(Json::value_t::number_integer, std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    return add(Json::value_t::number_unsigned, std::to_string(v));
  }
  // Keeps the raw text and ignores the double. An integer too big for 64 bits also arrives here:
  // 18446744073709551616, one more than the unsigned maximum, keeps its twenty digits.
  bool number_float(number_float_t, const string_t& raw) override { return add(Json::value_t::number_float, raw); }
  bool string(string_t& v) override { return add(Json::value_t::string, jsonString(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::value_t::object); }
  bool key(string_t& k) override {
    stack_.back().key = k;
    return true;
  }
  // The frame is popped before add runs, so the finished text lands in the parent under the key
  // waiting there, or becomes the result at the top. {"b":1,"a":2,"b":3} turns into {"a":2,"b":3}
  // when sorted; otherwise it stays as it is, repeated key included.
  bool end_object() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    std::string text = "{";
    auto member = [&text](const std::string& k, const std::string& v) {
      if (text.size() > 1) text += ',';
      text += jsonString(k) + ":" + v;
    };
    if (sortMembers_) {
      std::map<std::string, std::string> sorted;
      for (auto& [k, v] : f.members) sorted[k] = std::move(v);
      for (const auto& [k, v] : sorted) member(k, v);
    } else {
      for (const auto& [k, v] : f.members) member(k, v);
    }
    return add(Json::value_t::object, text + "}");
  }
  bool start_array(std::size_t) override { return open(Json::value_t::array); }
  bool end_array() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    std::vector<std::string> items;
    for (auto& [k, v] : f.members) items.push_back(std::move(v));
    return add(Json::value_t::array, "[" + JoinStrings(items, ",") + "]");
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failure = e.what();
    return false;
  }

  std::string result;
  Json::value_t type = Json::value_t::discarded;
  std::string failure;

 private:
  static constexpr std::size_t kMaxDepth = 10000;

  struct Frame {
    std::vector<std::pair<std::string, std::string>> members;  // the key is empty in an array
    std::string key;
  };
  // Returning false makes the parser stop, with the reason left in failure. The outermost
  // container's type is noted here, so add sets type just for a lone scalar.
  bool open(Json::value_t t) {
    if (stack_.size() >= kMaxDepth) {
      failure = "exceeded max depth";
      return false;
    }
    if (stack_.empty()) type = t;
    stack_.push_back({});
    return true;
  }
  bool add(Json::value_t t, std::string text) {
    if (stack_.empty()) {
      if (type == Json::value_t::discarded) type = t;
      result = std::move(text);
    } else {
      stack_.back().members.emplace_back(stack_.back().key, std::move(text));
    }
    return true;
  }

  const bool sortMembers_;
  std::vector<Frame> stack_;
};

// The parser rejects bytes that are not UTF-8 inside strings, so they are replaced by U+FFFD
// beforehand.
std::string repairUTF8(std::string_view text) {
  return ValidUTF8(text) ? std::string(text) : ToValidUTF8(text, "\xEF\xBF\xBD");
}

}  // namespace

// Follows the JSON number grammar and demands that it use up the whole text. -0.5e+3 passes; 01
// leaves a digit over after its zero, 1. lacks a digit after the point, and +1 has no valid start.
bool isJSONNumberText(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (IsASCIIDigit(s[i])) {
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

// Takes the text unchecked, and MarshalExact copies it out unquoted, so text that isJSONNumberText
// rejects would make the printed document invalid.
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

Result<std::string> CompactJSONExact(std::string_view text) {
  // The shared parser decides what is valid and how a failure reads; the writer then
  // reads the same text again for its exact numbers.
  if (auto checked = ParseJSON(text); !checked) return Fail(checked.error());
  const std::string repaired = repairUTF8(text);
  ExactWriter writer(true);
  bool ok = false;
  try {
    ok = Json::sax_parse(repaired, &writer, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    writer.failure = e.what();
  }
  if (!ok) return Fail(NewError("invalid JSON: " + (writer.failure.empty() ? "parse failed" : writer.failure)));
  return std::move(writer.result);
}

// With wholeInput false the parser stops after the first value, and text behind it is no error.
Result<ExactJSON> compactExactJSON(std::string_view input, bool wholeInput) {
  const std::string text = repairUTF8(input);
  ExactWriter writer(false);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &writer, Json::input_format_t::json, wholeInput);
  } catch (const std::exception& e) {
    writer.failure = e.what();
  }
  if (!ok) {
    std::string reason = writer.failure.empty() ? "unexpected end of JSON input" : writer.failure;
    // Parser messages begin with a bracketed id, which is cut off here. A reason set by the
    // writer, such as "exceeded max depth", has no such prefix and stays whole.
    if (auto pos = reason.find("] "); reason.rfind("[json.exception", 0) == 0 && pos != std::string::npos) {
      reason = reason.substr(pos + 2);
    }
    return Fail(NewError("invalid JSON: " + reason));
  }
  return ExactJSON{std::move(writer.result), writer.type};
}

// Works on the text without parsing it: {"a":1} with key b and value 2 loses its brace and becomes
// {"a":1,"b":2}. Text not ending in a brace is replaced by an empty object. A key already present
// is not looked for, and valueText has to be valid JSON itself.
std::string AppendRawMember(std::string objectText, std::string_view key, std::string_view valueText) {
  if (objectText.empty() || objectText.back() != '}') objectText = "{}";
  objectText.pop_back();
  if (objectText.size() > 1) objectText += ',';
  objectText += jsonString(std::string(key));
  objectText += ':';
  objectText += valueText;
  objectText += '}';
  return objectText;
}

void JSONBody::Set(const std::string& key, const Json& value) { members_[key] = MarshalGo(value); }

// The text enters the body as given, so the caller answers for its being valid JSON.
void JSONBody::SetRaw(const std::string& key, std::string text) { members_[key] = std::move(text); }

std::string JSONBody::Text() const {
  std::string out = "{";
  for (const auto& [k, v] : members_) {
    if (out.size() > 1) out += ',';
    out += jsonString(k) + ":" + v;
  }
  return out + "}";
}

// Hands back the same error when its message contains no secret, so its type and chain survive.
// Otherwise a new error is built; comparing with err.get() makes sure that an HTTP or network
// error is rebuilt as such just when it is the outermost one.
Error scrubSecrets(Error err, const std::vector<std::string>& secrets) {
  if (!err || !mentions(err.Message(), secrets)) return err;
  if (const auto* h = As<HTTPError>(err); h && h == err.get()) {
    return newHTTPError(h->Method, h->Path, h->StatusCode, scrub(h->Body, secrets));
  }
  if (const auto* n = As<NetworkError>(err); n && n == err.get()) {
    // The cause becomes plain text and loses its type, so Kind is copied rather than worked out
    // again.
    return MakeError<NetworkError>(n->Kind, scrub(n->Op, secrets),
                                   NewError(scrub(n->Err.Message(), secrets)), n->Server);
  }
  // A wrapped HTTP or network failure keeps its kind only at the top of the chain;
  // callers scrub before they wrap.
  return NewError(scrub(err.Message(), secrets));
}

// Collects string values depth first, repeats included; object keys are left out.
std::vector<std::string> jsonStrings(const Json& value) {
  std::vector<std::string> out;
  collectStrings(value, out);
  return out;
}

}  // namespace tavix::cli
