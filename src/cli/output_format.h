// The output forms of the commands that print a listing or a record, checked before
// any request: a typo in --output must not surface only after a change was made on
// the server, nor pass unnoticed as the default form. A refused value is an invalid
// request (exit status 5).
#pragma once

#include <string_view>

#include "base/error.h"

namespace tavix::cli {

// No error for "table" or "json" exactly; any other value fails with
// "unsupported output format "<value>" (expected table or json)".
Error validateOutputFormat(std::string_view output);

// What every --output form flag of the command line accepts: "json" and the plain
// form, by the name its help gives it (`plainName`, "table" or "text") or by the other
// of the two. Anything else fails as validateOutputFormat does, naming `plainName`.
Error checkOutputFlag(std::string_view output, std::string_view plainName);

// Whether an --output value selects the named form; the comparison is exact.
inline bool outputIs(std::string_view output, std::string_view form) { return output == form; }

}  // namespace tavix::cli
