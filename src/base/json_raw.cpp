// Raw JSON texts: located and re-laid out without decoding.
#include "base/json_raw.h"

#include "base/json.h"
#include "base/strings.h"

namespace tavix {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  // The size of the text when only white space is left, so callers check the bound before they
  // read.
  return i;
}

// The end of the string token that starts at i (its opening quote).
std::size_t skipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  // An unterminated string ends with the text. i cannot be returned, since a backslash as the last
  // character leaves it one past the size.
  return t.size();
}

// The end of the value that starts at i.
std::size_t skipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves both kinds of bracket; the value ends where it returns to zero.
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        // Strings are passed over whole so that brackets inside them do not count: in {"a":"}"}
        // the value ends after the ninth character, not the seventh.
        i = skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}' && t[i] != ':') ++i;
  // For a text that starts at a delimiter this is the starting position itself, a value of no
  // length.
  return i;
}

// The decoded key of the string token.
std::string keyOf(std::string_view token) {
  std::string_view inner = token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string_view();
  bool plain = true;
  for (char c : inner) plain &= c != '\\' && static_cast<unsigned char>(c) < 0x80;
  // Without a backslash or a byte past ASCII the key is its own decoded form, which spares the
  // parser for common keys.
  if (plain) return std::string(inner);
  Result<Json> decoded = ParseJSON(token);
  // A key the parser refuses is kept as its raw text between the quotes.
  return decoded && decoded->is_string() ? decoded->get<std::string>() : std::string(inner);
}

using member = JSONMember;

// Keys are decoded copies, but values are views into the caller's text, which must outlive them.
// Members stay in text order with repeated keys kept: {"a": 1, "b":[2]} gives a with "1" and b
// with "[2]". No value means the text is not an object; an empty list means an object without
// members.
std::optional<std::vector<member>> membersOf(std::string_view text) {
  text = FirstJSONValueText(text);
  if (text.empty() || text.front() != '{') return std::nullopt;
  std::vector<member> out;
  std::size_t i = skipSpace(text, 1);
  while (i < text.size() && text[i] == '"') {
    const std::size_t keyEnd = skipString(text, i);
    std::string key = keyOf(text.substr(i, keyEnd - i));
    i = skipSpace(text, keyEnd);
    // A key without a colon ends the walk, and the members found so far are still returned.
    if (i >= text.size() || text[i] != ':') break;
    const std::size_t start = skipSpace(text, i + 1);
    const std::size_t end = skipValue(text, start);
    out.push_back({std::move(key), text.substr(start, end - start)});
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return out;
}

void newline(std::string& out, std::string_view indent, int depth) {
  out += '\n';
  for (int d = 0; d < depth; ++d) out += indent;
}

}  // namespace

std::string_view FirstJSONValueText(std::string_view text) {
  const std::size_t start = skipSpace(text, 0);
  return text.substr(start, skipValue(text, start) - start);
}

std::optional<std::vector<JSONMember>> JSONMembers(std::string_view objectText) { return membersOf(objectText); }

std::optional<std::string_view> JSONMemberText(std::string_view objectText, std::string_view key) {
  std::optional<std::vector<member>> members = membersOf(objectText);
  if (!members) return std::nullopt;
  const member* exact = nullptr;
  const member* folded = nullptr;
  for (const member& m : *members) {
    if (m.key == key) {
      // Not stopping at the first match lets the last of several equal keys win, as it does in a
      // parsed tree.
      exact = &m;
    } else if (EqualFold(m.key, key) && (folded == nullptr || m.key <= folded->key)) {
      // Takes the smallest key by bytes, which is the one FindKey meets first in its sorted
      // object: for "name", NAME is taken before Name. The <= lets a later repeat of the same key
      // replace the earlier one.
      folded = &m;
    }
  }
  // The view points into objectText and not into the local list, so it stays usable after the
  // return.
  if (exact != nullptr) return exact->value;
  if (folded != nullptr) return folded->value;
  return std::nullopt;
}

std::optional<std::vector<std::string_view>> JSONElementTexts(std::string_view arrayText) {
  std::string_view text = FirstJSONValueText(arrayText);
  if (text.empty() || text.front() != '[') return std::nullopt;
  std::vector<std::string_view> out;
  std::size_t i = skipSpace(text, 1);
  while (i < text.size() && text[i] != ']') {
    const std::size_t end = skipValue(text, i);
    // A delimiter where an element should be gives no progress, and without this the loop would
    // never end: [1,,2] returns just "1".
    if (end == i) break;
    out.push_back(text.substr(i, end - i));
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return out;
}

std::string IndentJSONText(std::string_view text, std::string_view indent) {
  text = FirstJSONValueText(text);
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  int depth = 0;
  bool needIndent = false;  // just after an opening bracket
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      // The depth rises at the first element and not at the bracket, since an empty container must
      // not change it. With two spaces, {"a":[]} becomes "{", then "  "a": []", then "}".
      newline(out, indent, ++depth);
    }
    if (c == '"') {
      const std::size_t end = skipString(text, i);
      for (std::size_t j = i; j < end; ++j) {
        const char b = text[j];
        if (b == '<' || b == '>' || b == '&') {
          // The same escapes MarshalGo writes by default, applied within strings alone, as
          // elsewhere these characters are not JSON.
          out += b == '<' ? "\\u003c" : b == '>' ? "\\u003e" : "\\u0026";
        } else if (b == '\xe2' && j + 2 < end && text[j + 1] == '\x80' && (text[j + 2] == '\xa8' || text[j + 2] == '\xa9')) {
          out += text[j + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          // Together with the loop's own step this passes the three bytes of U+2028 or U+2029.
          j += 2;
        } else {
          out += b;
          // An escaped character is copied with its backslash, never read as a quote.
          if (b == '\\' && j + 1 < end) out += text[++j];
        }
      }
      i = end;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        needIndent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline(out, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // an empty object or array stays on its line
        } else {
          // Lowered before the line break, so the closing bracket lines up with the line that
          // opened it.
          newline(out, indent, --depth);
        }
        out += c;
        break;
      default:
        // Numbers and literals are copied a character at a time and never converted, so 1.50 stays
        // 1.50.
        out += c;
    }
    ++i;
  }
  return out;
}

}  // namespace tavix
