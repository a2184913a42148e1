// Parsing for JSON that must travel on exactly as it was typed: every number that a
// 64-bit float would carry (one with a fraction or an exponent, or too long for a
// 64-bit integer) is handed to a hook with its text, and the hook's value stands in
// the tree in its place. Everything else is as ParseJSON (json.h) does it.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tavix {

using FloatTextHook = std::function<Json(std::string_view text)>;

Result<Json> ParseJSONWithFloatText(std::string_view text, const FloatTextHook& onFloat);

}  // namespace tavix
