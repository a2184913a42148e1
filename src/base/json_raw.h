// The bytes of JSON values inside a JSON text, as a raw member keeps them: found by a
// scan of a text that a parser has already accepted, decoding nothing but keys. What
// a parse would rewrite (member order, number forms, escapes, layout) stays as sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

// The text of the first JSON value of `text`, without the white space around it; ""
// when the text holds no value.
std::string_view FirstJSONValueText(std::string_view text);

// One member of an object text: its decoded key and the text of its value, a view
// into the text that was scanned.
struct JSONMember {
  std::string key;
  std::string_view value;
};

// The members of an object text, in the order written (a key written twice appears
// twice); none when the text is no object.
std::optional<std::vector<JSONMember>> JSONMembers(std::string_view objectText);

// The text of the member of an object text that FindKey (base/json.h) finds in the
// object's parse: the member `key` (its last occurrence, as the parse keeps the last),
// else the member whose key equals `key` ignoring case and sorts first by bytes.
// None when there is no such member or the text is no object.
std::optional<std::string_view> JSONMemberText(std::string_view objectText, std::string_view key);

// The texts of an array text's elements, in order; none when the text is no array.
std::optional<std::vector<std::string_view>> JSONElementTexts(std::string_view arrayText);

// What Go's MarshalIndent writes for a raw value with prefix "" and this indent: the
// text compacted, with <, >, & and the line and paragraph separators inside strings
// written as \u003c, \u003e, \u0026, \u2028 and \u2029, then indented (an empty object
// or array stays "{}" or "[]"). Numbers, escapes and member order stay as written.
std::string IndentJSONText(std::string_view text, std::string_view indent);

}  // namespace tavix
