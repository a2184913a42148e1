// Table cells that show the start of a longer text by its length in bytes (a date
// from a time stamp, the head of a message). The cut never splits a character: a
// table cell of half a character would print as a replacement sign.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavix::cli {

// The longest start of `s` of at most `n` bytes that ends between two code points;
// `s` whole when it is not longer. A byte that is not valid UTF-8 counts as one
// character.
std::string cutBytes(std::string_view s, std::size_t n);

// `s` when it has at most `limit` bytes, else cutBytes to `keep` bytes and "...".
std::string ellipsizeBytes(std::string_view s, std::size_t limit, std::size_t keep);

}  // namespace tavix::cli
