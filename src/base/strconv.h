// Go's strconv parsers for the texts users type, with Go's error wording
// ("strconv.Atoi: parsing \"x\": invalid syntax"), which messages quote.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tavix {

// "<func>: parsing <quoted text>: <reason>".
Error NumError(std::string_view func, std::string_view text, std::string_view reason);

// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view text);

// A decimal integer with an optional sign; no spaces, no base prefixes.
Result<std::int64_t> Atoi(std::string_view text);

}  // namespace tavix
