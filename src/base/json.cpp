/*
 * Turns JSON text into a tree and back, and copies single members of a tree into typed C++
 * variables. Reading goes through Parse: bytes that are not UTF-8 are replaced first, then
 * ParseOnce feeds the library's events to a DomBuilder, and a refusal that mentions surrogates
 * earns one more pass over mended text. Writing goes through Marshal, where one GoWriter walks the
 * tree recursively and appends to a single string. ReadField joins FindKey with the ReadValue
 * overload for the target type, and those overloads assign the target after their checks have
 * passed. Nothing is shared between calls.
 */
#include "base/json.h"
#include "base/json_float_text.h"
#include "base/json_go_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/int_bounds.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Go's decoder refuses deeper nesting with the same limit.
constexpr std::size_t kMaxNestingDepth = 10000;

std::string ShortestChars(double v, std::chars_format format) {
  // to_chars writes no terminating zero, so the text's length comes from res.ptr.
  char buf[400];  // the longest fixed form of a double is about 330 characters
  auto res = std::to_chars(buf, buf + sizeof buf, v, format);
  return std::string(buf, res.ptr);
}

// Go's float encoding in JSON: shortest digits, 'f' form for 1e-6 <= |v| < 1e21,
// otherwise 'e' form with "e-07" shortened to "e-7".
std::string JSONFloat(double v) {
  // JSON has no text for NaN or the infinities, and to_chars would write words such as "nan" that
  // no parser takes back.
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  // Zero needs its own test because it lies below 1e-6. v is passed on rather than a, so the sign
  // survives, also for negative zero, which gives "-0".
  if (a == 0 || (a >= 1e-6 && a < 1e21)) return ShortestChars(v, std::chars_format::fixed);
  std::string s = ShortestChars(v, std::chars_format::scientific);
  std::size_t n = s.size();
  // to_chars writes at least two exponent digits: 1e-7 arrives as "1e-07", and erasing the
  // character at n - 2 leaves "1e-7". A two-digit exponent such as "1e-10" has no '0' there and
  // stays, as does "1e+21", whose sign is a plus.
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

// Bytes that need no change are not copied one by one: start marks the first byte not yet written,
// i runs ahead, and flush appends the stretch between them. Each branch that writes an escape must
// flush first and then set start past the source bytes it replaced, or text would be lost or
// doubled.
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  out.push_back('"');
  std::size_t start = 0, i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    // Up to the next byte that may need an escape, which is then one of those below.
    i = escapeHTML ? PlainJSONRun<true>(s, i) : PlainJSONRun<false>(s, i);
    if (i >= s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      flush();
      if (b == '"' || b == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (b == '\n' || b == '\r' || b == '\t' || b == '\b' || b == '\f') {
        // Current Go encoders write backspace and form feed in their short forms too,
        // and the server's checksummed texts rely on it.
        out.push_back('\\');
        out.push_back(b == '\n' ? 'n' : b == '\r' ? 'r' : b == '\t' ? 't' : b == '\b' ? 'b' : 'f');
      } else {  // other controls, and <, >, &
        out.append("\\u00");
        out.push_back(kLowerHex[b >> 4]);
        out.push_back(kLowerHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    DecodedRune d = DecodeRuneInString(s.substr(i));
    // The width tells a broken byte from a real U+FFFD in the text, which is three bytes long and
    // is kept as it is.
    if (d.rune == kRuneError && d.width == 1) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // Line and paragraph separators end a line in JavaScript source.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush();
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += d.width;
      start = i;
      continue;
    }
    // Other characters past ASCII stay in the pending stretch: i moves on, start does not.
    i += d.width;
  }
  flush();
  out.push_back('"');
}

// Written once for both tree types, which differ here in the order their iterators give the
// members.
template <class J>
class GoWriter {
 public:
  // Both arguments are held by reference and must outlive the writer.
  GoWriter(std::string& out, const MarshalOptions& options) : out_(out), opt_(options) {}

  // The depth is that of the container v stands in, counted from 0 at the root; it affects the
  // indentation and nothing else.
  void Write(const J& v, std::size_t depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::boolean:
        out_.append(v.template get<bool>() ? "true" : "false");
        break;
      case nlohmann::json::value_t::number_integer:
        out_.append(std::to_string(v.template get<std::int64_t>()));
        break;
      // Signed and unsigned integers are kept apart, since 18446744073709551615 read as int64
      // would come out as -1.
      case nlohmann::json::value_t::number_unsigned:
        out_.append(std::to_string(v.template get<std::uint64_t>()));
        break;
      case nlohmann::json::value_t::number_float:
        out_.append(JSONFloat(v.template get<double>()));
        break;
      case nlohmann::json::value_t::string:
        // get_ref hands over the stored string without copying it.
        AppendJSONString(out_, v.template get_ref<const std::string&>(), opt_.escapeHTML);
        break;
      case nlohmann::json::value_t::binary:
        out_.push_back('"');
        out_ += Base64Encode(std::string_view(reinterpret_cast<const char*>(v.get_binary().data()), v.get_binary().size()));
        out_.push_back('"');
        break;
      case nlohmann::json::value_t::array:
        WriteContainer(v, depth, '[', ']');
        break;
      case nlohmann::json::value_t::object:
        WriteContainer(v, depth, '{', '}');
        break;
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_.append("null");
        break;
    }
  }

 private:
  void NewLine(std::size_t depth) {
    out_.push_back('\n');
    for (std::size_t i = 0; i < depth; ++i) out_.append(opt_.indent);
  }

  void WriteContainer(const J& v, std::size_t depth, char open, char close) {
    out_.push_back(open);
    // An empty container returns before any line break, so it stays {} or [] in indented text too.
    if (v.empty()) {
      out_.push_back(close);
      return;
    }
    const bool indent = !opt_.indent.empty();
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out_.push_back(',');
      first = false;
      // The line break comes after the comma and before the element, so no line ends in a stray
      // blank. With an indent of two spaces, [1,2] at depth 0 becomes "[", then "  1,", then "
      // 2", then "]", each on its own line.
      if (indent) NewLine(depth + 1);
      if (v.is_object()) {
        AppendJSONString(out_, it.key(), opt_.escapeHTML);
        out_.append(indent ? ": " : ":");
      }
      Write(*it, depth + 1);
    }
    // The closing bracket goes back to the container's own depth, one less than its elements.
    if (indent) NewLine(depth);
    out_.push_back(close);
  }

  std::string& out_;
  const MarshalOptions& opt_;
};

template <class J>
std::string Marshal(const J& value, const MarshalOptions& options) {
  std::string out;
  GoWriter<J>(out, options).Write(value, 0);
  return out;
}

// Builds the document from the parser's events, refusing nesting beyond the limit.
class DomBuilder : public nlohmann::json_sax<Json> {
 public:
  // The hook is kept as a pointer and must live until parsing ends; nullptr means floats are
  // stored as doubles.
  explicit DomBuilder(const FloatTextHook* onFloat = nullptr) : onFloat_(onFloat) {}
  bool null() override { return Add(Json(nullptr)); }
  bool boolean(bool v) override { return Add(Json(v)); }
  bool number_integer(number_integer_t v) override { return Add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Add(Json(v)); }
  bool number_float(number_float_t v, const string_t& text) override {
    // The hook gets the number's source text, not v, because digits beyond a double's precision
    // are already gone from v.
    return Add(onFloat_ ? (*onFloat_)(text) : Json(v));
  }
  bool string(string_t& v) override { return Add(Json(std::move(v))); }
  bool binary(binary_t& v) override { return Add(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool key(string_t& k) override {
    // The key waits here until Place takes it for the value that follows. A nested object may
    // overwrite it, as by then the outer slot has been made.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) override {
    // Drop the "[json.exception.parse_error.101] " tag; keep the reason.
    std::string_view what = ex.what();
    if (std::size_t close = what.find("] ");
        what.starts_with("[json.exception.") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    error_ = std::string(what);
    // Returning false ends the parse, and sax_parse then returns false as well.
    return false;
  }

  Json& Root() { return root_; }
  const std::string& ErrorText() const { return error_; }

 private:
  // Returns the slot of the new value; pointers into open containers stay valid because
  // only the innermost open container grows.
  Json* Place(Json&& v) {
    // With no container open the value is the document itself.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // operator[] makes the slot if the key is new. For a repeated key the assignment replaces the
    // earlier value whole: {"a":{"x":1},"a":{"y":2}} gives a just y.
    Json& slot = top[key_];  // a repeated key keeps the later value, as in Go
    slot = std::move(v);
    return &slot;
  }
  bool Add(Json&& v) {
    Place(std::move(v));
    return true;
  }
  bool Open(Json&& container) {
    // The size is that of the containers already open, so 10000 levels are accepted and the
    // opening of level 10001 fails. This path does not pass through parse_error, so it sets the
    // error text itself.
    if (stack_.size() >= kMaxNestingDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    stack_.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    // The parser reports an end only for a container whose start it reported, so the stack is not
    // empty here.
    stack_.pop_back();
    return true;
  }

  const FloatTextHook* onFloat_;
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
  std::string error_;
};

// Go's decoder reads each invalid UTF-8 byte inside a string as U+FFFD where nlohmann
// refuses the document; outside strings such a byte stays a syntax error either way.
std::string ReplaceInvalidBytes(std::string_view text) {
  std::string out;
  // A replaced byte grows from one to three, so the spare 16 leaves room for eight of them before
  // the string must grow.
  out.reserve(text.size() + 16);
  while (!text.empty()) {
    DecodedRune d = DecodeRuneInString(text);
    if (d.rune == kRuneError && d.width == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(text.substr(0, d.width));
    }
    // Broken bytes have width 1, so two in a row give two U+FFFD and not one.
    text.remove_prefix(d.width);
  }
  return out;
}

// The value of the four hex digits at `i`, or -1.
int HexUnitAt(std::string_view t, std::size_t i) {
  // Too few characters left counts as not being hex digits.
  if (i + 4 > t.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = t[k];
    const int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (h < 0) return -1;
    // Each digit shifts the earlier ones up by four bits: "d83d" gives 0xD83D.
    v = v * 16 + h;
  }
  return v;
}

// Go's decoder reads an escaped UTF-16 surrogate that is not half of a pair as
// U+FFFD, where the library refuses the whole document: each such escape becomes
// \ufffd. Backslashes occur only inside strings, so pairs are walked without one.
std::string ReplaceLoneSurrogates(std::string_view t) {
  std::string out;
  // Replacement and original are both six characters, so the length does not change.
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != '\\' || i + 1 >= t.size() || t[i + 1] != 'u') {
      const std::size_t n = t[i] == '\\' && i + 1 < t.size() ? 2 : 1;
      out.append(t.substr(i, n));
      i += n;
      continue;
    }
    const int unit = HexUnitAt(t, i + 2);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The first escape takes the characters i to i + 5, so a partner has its backslash at i + 6,
      // its u at i + 7 and its digits from i + 8.
      const bool escapeFollows = i + 7 < t.size() && t[i + 6] == '\\' && t[i + 7] == 'u';
      const int low = escapeFollows ? HexUnitAt(t, i + 8) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // A proper pair is two escapes of six characters and is copied unchanged.
        out.append(t.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out.append("\\ufffd");
      i += 6;
      continue;
    }
    out.append(t.substr(i, 2));
    i += 2;
  }
  return out;
}

Result<Json> ParseOnce(std::string_view text, bool strict, const FloatTextHook* onFloat) {
  DomBuilder builder(onFloat);
  bool ok = false;
  // Exceptions thrown while parsing, including those from the hook, become an error result here if
  // they derive from std::exception.
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, strict);
  } catch (const std::exception& e) {
    return Fail(NewError(std::string("invalid JSON: ") + e.what()));
  }
  if (!ok) {
    return Fail(NewError("invalid JSON: " +
                         (builder.ErrorText().empty() ? "parse failed" : builder.ErrorText())));
  }
  // Root returns a reference, so without the move the whole tree would be copied.
  return std::move(builder.Root());
}

Result<Json> Parse(std::string_view text, bool strict, const FloatTextHook* onFloat = nullptr) {
  // Declared outside the if because text may point into it until the function returns.
  std::string repaired;
  if (!ValidUTF8(text)) {
    repaired = ReplaceInvalidBytes(text);
    text = repaired;
  }
  auto parsed = ParseOnce(text, strict, onFloat);
  // Only a refused document is looked at again: the common one pays nothing.
  if (!parsed && Contains(parsed.error().Message(), "surrogate")) {
    std::string mended = ReplaceLoneSurrogates(text);
    // If nothing was mended the first error stands. On a second pass the hook is called again for
    // floats it already saw before the refusal, so it should bear being called twice for one
    // number.
    if (mended != text) return ParseOnce(mended, strict, onFloat);
  }
  return parsed;
}

std::string_view JSONTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      // Null ends up here, as do binary and discarded values.
      return "null";
  }
}

std::string NumberText(const Json& v) {
  // is_number_integer holds for unsigned numbers too, so whole numbers are written with all their
  // digits and not by way of a double.
  if (v.is_number_integer()) return MarshalGo(v);
  return JSONFloat(v.get<double>());
}

template <class T>
std::string GoTypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return "[]string";
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    return "map[string]string";
  } else {
    // A type with no name above and no integer type stops the build here.
    static_assert(std::is_integral_v<T>);
    // The name follows the size on the platform: signed char is "int8", and a long of eight bytes
    // is "int64".
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  }
}

Error Mismatch(std::string_view what, std::string_view key, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", what, Quote(key), type);
}

Error ReadValue(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return Mismatch(JSONTypeName(v), key, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

Error ReadValue(const Json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return Mismatch(JSONTypeName(v), key, "bool");
  out = v.get<bool>();
  return {};
}

Error ReadValue(const Json& v, std::string_view key, double& out) {
  if (!v.is_number()) return Mismatch(JSONTypeName(v), key, "float64");
  out = v.get<double>();
  return {};
}

template <class T>
requires std::is_integral_v<T> Error ReadValue(const Json& v, std::string_view key, T& out) {
  if (!v.is_number()) return Mismatch(JSONTypeName(v), key, GoTypeName<T>());
  bool fits = false;
  // Unsigned is asked first because is_number_integer is true for both kinds, and reading a large
  // unsigned value as int64 would wrap before the range check.
  if (v.is_number_unsigned()) {
    fits = std::in_range<T>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    fits = std::in_range<T>(v.get<std::int64_t>());
  }
  // A float leaves fits false even when it is whole: 3.0 is refused, with "number 3" in the
  // message. So is 300 for an 8-bit type.
  if (!fits) return Mismatch("number " + NumberText(v), key, GoTypeName<T>());
  out = v.is_number_unsigned() ? static_cast<T>(v.get<std::uint64_t>())
                               : static_cast<T>(v.get<std::int64_t>());
  return {};
}

// A list or map element: a string, or null for "".
Error ReadElement(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  return ReadValue(v, key, out);
}

Error ReadValue(const Json& v, std::string_view key, std::vector<std::string>& out) {
  if (!v.is_array()) return Mismatch(JSONTypeName(v), key, "[]string");
  // Filled on the side, so an error at a later element leaves out as it was.
  std::vector<std::string> items(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (Error err = ReadElement(v[i], key, items[i])) return err;
  }
  out = std::move(items);
  return {};
}

Error ReadValue(const Json& v, std::string_view key, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return Mismatch(JSONTypeName(v), key, "map[string]string");
  // Starting from a copy keeps the members already in out, and a failure halfway through discards
  // just the copy.
  std::map<std::string, std::string> merged = out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // merged[...] makes the entry if it is new; a null member sets an existing entry to "".
    if (Error err = ReadElement(*it, key, merged[it.key()])) return err;
  }
  out = std::move(merged);
  return {};
}

Error ReadValue(const Json& v, std::string_view, Json& out) {
  // No check is needed as any value fits. ReadField returns before this for a null member, but
  // nulls deeper inside are copied along.
  out = v;
  return {};
}

}  // namespace

void AppendGoJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  AppendJSONString(out, s, escapeHTML);
}

std::string GoJSONFloat(double v) { return JSONFloat(v); }

std::string MarshalGo(const Json& value, const MarshalOptions& options) {
  return Marshal(value, options);
}

std::string MarshalGo(const OrderedJson& value, const MarshalOptions& options) {
  return Marshal(value, options);
}

// The flag is strict: true refuses text after the value, false lets DecodeFirstJSON stop there.
Result<Json> ParseJSON(std::string_view text) { return Parse(text, true); }

Result<Json> DecodeFirstJSON(std::string_view text) { return Parse(text, false); }

Result<Json> ParseJSONWithFloatText(std::string_view text, const FloatTextHook& onFloat) {
  return Parse(text, true, &onFloat);
}

const Json* FindKey(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // The exact key wins even if another spelling sorts before it, and the scan below is needed only
  // when it is absent.
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

std::optional<std::int64_t> HeldInteger(const Json& value) {
  // Must come before the next test, which is true for unsigned numbers as well.
  if (value.is_number_unsigned()) return HoldToInt64(value.get<std::uint64_t>());
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

template <class T>
Error ReadField(const Json& object, std::string_view key,
                T& out) requires json_detail::kReadable<T> {
  // A null object counts as one without members, while any other non-object is an error.
  if (object.is_null()) return {};
  if (!object.is_object()) {
    return Errorf("json: cannot read field {} from {}", Quote(key), JSONTypeName(object));
  }
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  return ReadValue(*v, key, out);
}

// The template's body is visible in this file alone, so each type used elsewhere needs an
// instantiation here. A type that kReadable admits but that is not listed compiles and then fails
// to link.
#define TAVIX_READ_FIELD(T) template Error ReadField<T>(const Json&, std::string_view, T&);
TAVIX_READ_FIELD(std::string)
TAVIX_READ_FIELD(bool)
TAVIX_READ_FIELD(double)
TAVIX_READ_FIELD(signed char)
TAVIX_READ_FIELD(short)
TAVIX_READ_FIELD(int)
TAVIX_READ_FIELD(long)
TAVIX_READ_FIELD(long long)
TAVIX_READ_FIELD(unsigned char)
TAVIX_READ_FIELD(unsigned short)
TAVIX_READ_FIELD(unsigned int)
TAVIX_READ_FIELD(unsigned long)
TAVIX_READ_FIELD(unsigned long long)
TAVIX_READ_FIELD(std::vector<std::string>)
TAVIX_READ_FIELD(Json)
using StringMap = std::map<std::string, std::string>;
// The alias is needed because the comma inside std::map<std::string, std::string> would split it
// into two macro arguments.
TAVIX_READ_FIELD(StringMap)
#undef TAVIX_READ_FIELD

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::string sci = ShortestChars(value, std::chars_format::scientific);
  // Reading the exponent from the shortest digits avoids the rounding of a logarithm. 123456 is
  // "1.23456e+05", giving 5 and so the fixed form; 1000000 is "1e+06", giving 6, and keeps its
  // exponent.
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp >= 6) return sci;
  return ShortestChars(value, std::chars_format::fixed);
}

}  // namespace tavix
