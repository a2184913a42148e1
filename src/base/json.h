// JSON as the rest of the system exchanges it: parsed with nlohmann/json, written by
// our own serializer so the text matches Go's encoding/json byte for byte, and read
// field by field with Go's key matching.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tavix {

using Json = nlohmann::json;                 // object keys sorted by bytes
using OrderedJson = nlohmann::ordered_json;  // object keys in insertion order

struct MarshalOptions {
  // Empty: compact text. Otherwise Go's MarshalIndent with prefix "" and this indent:
  // a newline before every element and closing bracket, "key": value.
  std::string indent{};
  // Whether <, > and & are written as \u003c, \u003e and \u0026 (Go's default).
  bool escapeHTML = true;
};

// The JSON text Go's encoding/json writes for the same value, with no trailing
// newline (an Encoder's newline is the caller's). Json objects come out with keys
// sorted by bytes, OrderedJson objects in insertion order; empty containers as {} and
// []. Strings: \" \\ \n \r \t, every other byte below 0x20 as \u00XX (\b and \f
// included), U+2028 and U+2029 as \u2028 and \u2029, each invalid UTF-8 byte as
// \ufffd. Integers as they are; floats in Go's form (shortest digits, exponent form
// below 1e-6 and from 1e21 on: 1e-7, 1e+21). NaN and infinities, which Go refuses to
// encode, are written as null. Binary values are written as Go writes []byte, a
// base64 string.
std::string MarshalGo(const Json& value, const MarshalOptions& options = {});
std::string MarshalGo(const OrderedJson& value, const MarshalOptions& options = {});

// The whole text must be one JSON value (white space around it allowed). Errors read
// "invalid JSON: " and the parser's reason. As in Go, an invalid UTF-8 byte inside a
// string reads as U+FFFD, and nesting deeper than 10000 levels is refused.
Result<Json> ParseJSON(std::string_view text);

// The first JSON value of the text; what follows it is not looked at, as a Go
// json.Decoder's first Decode. Errors as ParseJSON.
Result<Json> DecodeFirstJSON(std::string_view text);

// The member `key` of an object, else the first member (in key order) whose key
// equals `key` ignoring case (EqualFold), else nullptr; nullptr as well when `object`
// is no object. The pointer lives as long as `object` is unchanged.
const Json* FindKey(const Json& object, std::string_view key);

// A JSON integer as int64, an unsigned one past int64's largest value held at it (an
// unsigned number is an integer too, and taken as signed it would wrap); none for
// anything that is not an integer.
std::optional<std::int64_t> HeldInteger(const Json& value);

namespace json_detail {
template <class T>
inline constexpr bool kReadable = std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                                  std::is_same_v<T, double> ||
                                  std::is_same_v<T, std::vector<std::string>> ||
                                  std::is_same_v<T, std::map<std::string, std::string>> ||
                                  std::is_same_v<T, Json> ||
                                  (std::is_integral_v<T> && !std::is_same_v<T, char> &&
                                   !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                                   !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>);
}  // namespace json_detail

// Reads the member `key` (found as FindKey finds it) of `object` into `out`, the way Go
// decodes a struct field. A missing member or a null leaves `out` unchanged. A value
// of the wrong JSON type, a number that is not a whole number or does not fit an
// integer type, or a non-string element of a list or map is an error such as
//   json: cannot unmarshal number into field "name" of type string
//   json: cannot unmarshal number 300 into field "n" of type uint8
// and leaves `out` unchanged. A list replaces `out`; a map adds its members to those
// already in `out` (as Go reuses a map); a null element or member value reads as "".
// Supported: std::string, bool, integer types, double, std::vector<std::string>,
// std::map<std::string, std::string> and Json (any value).
template <class T>
Error ReadField(const Json& object, std::string_view key,
                T& out) requires json_detail::kReadable<T>;

// Go's fmt %v of a float64 (strconv's 'g' with the shortest digits that read back to
// the same value): exponent form when the decimal exponent is below -4 or at least 6,
// so 123456, 0.0001, 3.5, 1e+06, 1.23456789e+08, 1e+21, 1e-05; "NaN", "+Inf", "-Inf".
std::string FormatFloat(double value);

}  // namespace tavix
