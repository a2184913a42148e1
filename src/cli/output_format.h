// The two output forms of the object commands, checked before any request: a typo
// in --output must not surface only after a change was made on the server.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tavix::cli {

// No error for "table" or "json" exactly; any other value fails with
// "unsupported output format "<value>" (expected table or json)".
Error validateOutputFormat(std::string_view output);

}  // namespace tavix::cli
