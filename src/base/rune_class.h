// Classes of code points that Go's unicode package names and the text filters use.
#pragma once

namespace tavix {

// Go's unicode.IsDigit: "0" to "9" below U+0100, every decimal digit (Nd) above.
bool IsDigit(char32_t r);

// Whether the code point belongs to the Unicode Han script (Go's unicode.Han).
bool IsHan(char32_t r);

}  // namespace tavix
