// JSON that users type (a resource reference payload, a number property value, a
// skill's or an agent's configuration, a trigger payload, a console value) sent on
// with its numbers exactly as typed: 3.50 stays 3.50 and 12345678901234567890.5 keeps
// every digit, where a trip through a 64-bit float would change them. Such bodies go
// to the server as text, through APIClient::SendJSONText.
//
// Two forms. As text: the typed value compacted, its numbers untouched (CompactJSONExact
// with members sorted as Go writes a decoded value, compactExactJSON with members as
// typed). As a tree: inside a Json or OrderedJson a number is a binary value with a
// subtype of its own holding the number's text, and only MarshalExact writes it as a
// number.
//
// A request body that carries such JSON (a runtime configuration, a trigger payload, an
// MCP configuration) is a JSONBody, and the failures of such requests have their
// secrets scrubbed:
//
//   JSONBody body;
//   body.Set("name", "Bot");
//   auto config = CompactJSONExact(flagText);  // validated, compact, numbers untouched
//   if (!config) return config.error();
//   body.SetRaw("runtime_config", *config);
//   Json answer;
//   Error err = client.SendJSONText(ctx, "POST", "/api/agents", body.Text(), &answer);
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavix::cli {

// Whether `text` is a number in JSON's grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumberText(std::string_view text);

// The number `text` (which must pass isJSONNumberText), written exactly by MarshalExact.
Json exactNumber(std::string_view text);

// The whole text as one JSON value (white space around it allowed); numbers with a
// fraction or an exponent, or too long for 64 bits, are kept as exactNumber values,
// others as integers. Object keys are in byte order, a repeated key keeps its last
// value. Errors read "invalid JSON: " and the parser's reason.
Result<Json> parseExactJSON(std::string_view text);

// Compact JSON as MarshalGo writes it, exactNumber values as their text.
std::string MarshalExact(const Json& value);
std::string MarshalExact(const OrderedJson& value);

// The one JSON value of `text` (white space around it allowed, nothing after it)
// re-encoded compactly as Go encodes a decoded value: object members sorted by key,
// the later of two equal keys kept, strings escaped as MarshalGo escapes them; every
// number as it was typed. Invalid UTF-8 reads as U+FFFD. Errors as ParseJSON's.
Result<std::string> CompactJSONExact(std::string_view text);

struct ExactJSON {
  std::string text;  // compact: no white space between tokens, members in the order given
  Json::value_t type = Json::value_t::discarded;  // of the outermost value
};

// The first JSON value of `input`, compacted with its members as typed (repeated keys
// included); with `wholeInput` nothing but white space may follow it. Strings are
// written again in the system's JSON escaping (invalid UTF-8 as U+FFFD); numbers keep
// their text exactly. Errors read "invalid JSON: " and the parser's reason.
Result<ExactJSON> compactExactJSON(std::string_view input, bool wholeInput);

// `objectText`, the compact encoding of a JSON object, with the member `key` and the
// already encoded `valueText` appended as its last member.
std::string AppendRawMember(std::string objectText, std::string_view key, std::string_view valueText);

// An object whose members are written sorted by key, each either an ordinary value or
// JSON text kept as it is.
class JSONBody {
 public:
  void Set(const std::string& key, const Json& value);
  // `text` must be one JSON value; it is embedded verbatim.
  void SetRaw(const std::string& key, std::string text);
  bool Empty() const { return members_.empty(); }
  bool Has(const std::string& key) const { return members_.count(key) != 0; }
  // The compact object text, "{}" when empty.
  std::string Text() const;

 private:
  std::map<std::string, std::string> members_;
};

// `err` with every non-empty text of `secrets` replaced by "****" in its message (and
// in the body of an HTTPError or the cause of a NetworkError), keeping its kind, so
// the exit code and the sentence stay as they were. Unchanged when no secret occurs.
Error scrubSecrets(Error err, const std::vector<std::string>& secrets);

// Every string inside a JSON value (members' values, list elements; not keys).
std::vector<std::string> jsonStrings(const Json& value);

}  // namespace tavix::cli
