// The pieces of MarshalGo's text for code that writes JSON text itself (without
// building a tree first) and must still match MarshalGo byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace tavix {

// The string as MarshalGo writes it, quotes included, appended to `out`.
void AppendGoJSONString(std::string& out, std::string_view s, bool escapeHTML);

// A float64 as MarshalGo writes it: shortest digits, exponent form below 1e-6 and
// from 1e21 on; "null" for NaN and the infinities.
std::string GoJSONFloat(double v);

}  // namespace tavix
