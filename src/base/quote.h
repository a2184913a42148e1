// Go's strconv.Quote: the double-quoted form that messages use for %q.
#pragma once

#include <string>
#include <string_view>

namespace tavix {

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Other white space (U+00A0, U+2028, ...), controls, format characters,
// private-use and unassigned code points are not printable.
bool IsPrint(char32_t r);

// `s` in double quotes. Printable runes stay as they are; \a \b \f \n \r \t \v \\ \"
// take their short escapes; other bytes below 0x20 and DEL become \xXX, other runes
// \uXXXX below U+10000 and \UXXXXXXXX above; an invalid UTF-8 byte becomes \xXX.
std::string Quote(std::string_view s);

// The plainer quoting of Go's time package in its error texts: printable ASCII as it
// is (with \" and \\ escaped), every other byte, UTF-8 included, as \xXX.
std::string QuoteBytes(std::string_view s);

}  // namespace tavix
