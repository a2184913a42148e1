/*
 * Cuts the YAML block off the front of a skill document and turns its name and description into
 * plain text. A regular expression isolates the block, yaml-cpp parses it, and Converter turns
 * each top-level value into Json while applying the scalar typing rules and the size limits. The
 * coercion step then writes the two wanted values as strings. Failure is all or nothing: an
 * unreadable value under another key also leaves both fields empty.
 */
#include "skill/frontmatter.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace tavix::skill {

namespace {

// Scalars are typed the way YAML 1.2's core schema types them (true/false only,
// no yes/no), with integers in decimal, 0x, 0o, 0b and leading-zero octal forms and
// underscores ignored; a scalar that is none of these stays text.

const RE2& frontmatterPattern() {
  // Latin-1 so that "." also crosses bytes that are not valid UTF-8.
  static const RE2 re("(?s)\\A---\\r?\\n(.*?\\r?\\n)---", [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }());
  return re;
}

// Needs at least one digit and takes forms such as "1.", ".5" and "1e3"; "1.2.3" does not match
// and stays text.
const RE2& yamlStyleFloat() {
  static const RE2 re("^[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?$");
  return re;
}

// The long forms that "!!str", "!!int" and the like expand to. yaml-cpp itself reports "?" for a
// plain scalar without a tag and "!" for a quoted one.
constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";

// Beyond these the front matter is treated as unreadable: aliases can expand a small
// text into an enormous value, and a legitimate skill header is tiny.
constexpr std::size_t kMaxNodes = 10'000;
constexpr int kMaxDepth = 1000;

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base used here, so a character that is no digit or letter fails the d >= base
  // test.
  return 99;
}

// Unsigned integer with the base taken from its prefix, as Go's ParseUint(s, 0, 64).
std::optional<std::uint64_t> parseUintBase0(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s[0] == '0') {
    // Setting bit 0x20 folds the prefix letter to lower case, so "0X1F" works too. A bare "0x" is
    // too short for a prefix, is read as octal and fails on the "x".
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // "010" gives 8. A lone "0" leaves no digits to read and gives 0.
      base = 8, s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  for (char c : s) {
    int d = digitValue(c);
    if (d >= base) return std::nullopt;
    // Tests before multiplying, since unsigned arithmetic would wrap around silently.
    if (n > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      return std::nullopt;
    }
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return n;
}

std::optional<std::int64_t> parseIntBase0(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = parseUintBase0(s);
  if (!u) return std::nullopt;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (neg) {
    if (*u > kLimit) return std::nullopt;
    // 2^63 has no positive int64 form, so the smallest value is returned directly instead of by
    // negation.
    return *u == kLimit ? INT64_MIN : -static_cast<std::int64_t>(*u);
  }
  if (*u >= kLimit) return std::nullopt;
  return static_cast<std::int64_t>(*u);
}

// A finite double from the whole of `s`, else nothing (out of range included).
std::optional<double> parseFloat(std::string_view s) {
  // from_chars accepts a leading minus but not a plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// Types an untagged scalar by trying the fixed words, then integers, then floats. The words match
// in the listed spellings alone, so "yes" and "tRUE" stay text.
Json resolvePlain(const std::string& in) {
  static const std::map<std::string, Json, std::less<>> kFixed = [] {
    std::map<std::string, Json, std::less<>> m;
    for (const char* s : {"true", "True", "TRUE"}) m[s] = true;
    for (const char* s : {"false", "False", "FALSE"}) m[s] = false;
    for (const char* s : {"", "~", "null", "Null", "NULL"}) m[s] = nullptr;
    for (const char* s : {".nan", ".NaN", ".NAN"}) m[s] = std::nan("");
    for (const char* s : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) m[s] = HUGE_VAL;
    for (const char* s : {"-.inf", "-.Inf", "-.INF"}) m[s] = -HUGE_VAL;
    return m;
  }();
  if (auto it = kFixed.find(in); it != kFixed.end()) return it->second;
  if (in.empty()) return in;
  char c = in[0];
  if (c == '.') {
    if (auto f = parseFloat(in)) return *f;
  } else if ((c >= '0' && c <= '9') || c == '+' || c == '-') {
    std::string plain = ReplaceAll(in, "_", "");
    if (auto i = parseIntBase0(plain)) return *i;
    // Catches values from 2^63 to 2^64-1. A larger one, such as 18446744073709551616, goes on to
    // the float test, and so does "08", which is not valid octal and becomes 8.0.
    if (auto u = parseUintBase0(plain)) return *u;
    // The pattern keeps out words that from_chars would read as numbers, such as "-inf".
    if (RE2::FullMatch(plain, yamlStyleFloat())) {
      if (auto f = parseFloat(plain)) return *f;
    }
  }
  // Returns the original text, with its underscores, not the stripped copy.
  return in;
}

bool isStringTyped(const YAML::Node& key) {
  if (!key.IsScalar()) return false;
  const std::string& tag = key.Tag();
  if (tag == "?") return resolvePlain(key.Scalar()).is_string();
  return tag == "!" || tag == kTagStr;
}

// Walks a YAML tree recursively into Json. The node count lives in the object and is never reset,
// so one instance bounds everything passed through it.
class Converter {
 public:
  // False when the YAML does not decode; `jsonless` is set when the value has no
  // JSON form (NaN or infinity, a mapping with keys that are not text).
  bool Convert(const YAML::Node& n, int depth, Json& out, bool& jsonless) {
    // An aliased node is counted again at each place it is used, which is what bounds alias
    // expansion. The 10,000th node still passes and the next one fails.
    if (++nodes_ > kMaxNodes || depth > kMaxDepth) return false;
    switch (n.Type()) {
      case YAML::NodeType::Null:
        out = nullptr;
        return true;
      case YAML::NodeType::Scalar:
        return scalar(n, out, jsonless);
      case YAML::NodeType::Sequence: {
        out = Json::array();
        for (const auto& item : n) {
          Json v;
          if (!Convert(item, depth + 1, v, jsonless)) return false;
          out.push_back(std::move(v));
        }
        return true;
      }
      case YAML::NodeType::Map: {
        out = Json::object();
        std::set<std::string> seen;
        for (const auto& kv : n) {
          if (!kv.first.IsScalar() && !kv.first.IsNull()) return false;
          std::string key = kv.first.IsNull() ? std::string() : kv.first.Scalar();
          // Keys are compared by their text, so 1 and "1" in the same mapping count as duplicates.
          if (!seen.insert(key).second) return false;  // a key given twice
          // Conversion goes on after this, because a later duplicate key or limit must still make
          // the whole front matter unreadable.
          if (!isStringTyped(kv.first)) jsonless = true;
          Json v;
          if (!Convert(kv.second, depth + 1, v, jsonless)) return false;
          out[key] = std::move(v);
        }
        return true;
      }
      default:
        return false;
    }
  }

 private:
  static bool scalar(const YAML::Node& n, Json& out, bool& jsonless) {
    const std::string& tag = n.Tag();
    const std::string& text = n.Scalar();
    if (tag == "?") {
      out = resolvePlain(text);
    } else if (tag == kTagInt || tag == kTagFloat || tag == kTagBool || tag == kTagNull) {
      out = resolvePlain(text);
      bool fits = (tag == kTagInt && out.is_number_integer()) ||
                  (tag == kTagFloat && out.is_number()) ||
                  (tag == kTagBool && out.is_boolean()) || (tag == kTagNull && out.is_null());
      // An explicit tag has to agree with the text: "!!int 5" passes, while "!!int abc" fails the
      // whole document.
      if (!fits) return false;
      // "!!float 3" resolves to an integer first and is turned into a double here.
      if (tag == kTagFloat) out = out.get<double>();
    } else {
      out = text;  // quoted, block, !!str and other tags: the text itself
    }
    if (out.is_number_float() && !std::isfinite(out.get<double>())) jsonless = true;
    return true;
  }

  std::size_t nodes_ = 0;
};

std::string coerceFrontmatterValue(const Json& v, bool jsonless) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Must precede the signed test, which also holds for unsigned values; 18446744073709551615 read
  // as int64 would come out as -1.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return FormatFloat(v.get<double>());
  // Scalars have returned by now, so this blanks lists and mappings that contain NaN, infinity or
  // a key that is not text.
  if (jsonless) return "";
  return MarshalGo(v);
}

}  // namespace

SkillFrontmatter ParseSkillFrontmatter(std::string_view document) {
  if (!HasPrefix(document, "---")) return {};
  std::string block;
  // The non-greedy capture ends in a line break, so the block closes at the first later line that
  // starts with "---".
  if (!RE2::PartialMatch(re2::StringPiece(document.data(), document.size()),
                         frontmatterPattern(), &block)) {
    return {};
  }
  try {
    YAML::Node root = YAML::Load(block);
    if (root.IsNull()) return {};
    if (!root.IsMap()) return {};
    // Shared by all top-level values, so the node limit applies to the front matter as a whole.
    Converter conv;
    SkillFrontmatter out;
    std::set<std::string> seen;
    for (const auto& kv : root) {
      if (!kv.first.IsScalar() && !kv.first.IsNull()) return {};
      std::string key = kv.first.IsNull() ? std::string() : kv.first.Scalar();
      if (!seen.insert(key).second) return {};
      Json v;
      // Reset for each key, so a value without a JSON form elsewhere does not blank the name or
      // description.
      bool jsonless = false;
      if (!conv.Convert(kv.second, 1, v, jsonless)) return {};
      if (key == "name") out.Name = coerceFrontmatterValue(v, jsonless);
      if (key == "description") out.Description = coerceFrontmatterValue(v, jsonless);
    }
    return out;
  } catch (const std::exception&) {
    return {};  // not YAML, or deeper than the parser allows
  }
}

bool IsReservedContentPath(std::string_view path) {
  // "./skill.md" is reserved, but "docs/SKILL.md" is not, as the whole path is compared.
  return EqualFold(CleanPath(path), "SKILL.md");
}

}  // namespace tavix::skill
