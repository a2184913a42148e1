// Strings as TOML writes them, for the few places that render a TOML file by hand.
#pragma once

#include <string>
#include <string_view>

namespace tavix {

// A TOML basic string: `s` in double quotes with \b \t \n \f \r \" \\ as short
// escapes and the other controls and DEL as \u00XX. Other bytes pass as they are, so
// a caller that may hold invalid UTF-8 makes it valid first.
std::string TOMLBasicString(std::string_view s);

}  // namespace tavix
