// JSON that users type (a resource reference payload, a number property value) sent
// on with its numbers exactly as typed: 3.50 stays 3.50 and 12345678901234567890.5
// keeps every digit, where a trip through a 64-bit float would change them.
//
// Inside a Json or OrderedJson tree such a number is a binary value with a subtype of
// its own holding the number's text; only MarshalExact writes it as a number, so a
// tree holding one goes to the server through APIClient::SendJSONText.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tavix::cli
