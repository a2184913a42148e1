// Table cells that show the start of a longer text by its length in bytes (a date
// from a time stamp, the head of a message). The cut never splits a character: a
// table cell of half a character would print as a replacement sign.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavix {

// At most the first `n` bytes, ending on a code point boundary: a character that the
// cut would split is left out whole, so the cell never ends in half a character.
std::string firstBytesWhole(std::string_view s, std::size_t n);

// `s` when it has at most `limit` bytes, else its start of at most `keep` bytes that
// ends between two code points (firstBytesWhole) and "...".
std::string ellipsizeBytes(std::string_view s, std::size_t limit, std::size_t keep);

}  // namespace tavix
