// How the object commands show fields of the server's generic JSON answers in
// tables: every value in its default text form, with whole numbers (sequence
// numbers, counts, sizes) always written as integers, and the cuts that keep table
// cells short.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tavix::cli {

// How numbers are written: whole numbers within 64 bits as decimal integers (2097152),
// or every number in the shortest default form of a float, with an exponent from one
// million on (2.097152e+06).
enum class NumberText { WholeAsInteger, FloatDefault };

// Strings as they are, booleans "true"/"false", numbers as `numbers` says, lists
// "[a b]" and objects "map[k:v]" (keys sorted); null as "<nil>".
std::string jsonText(const Json& value, NumberText numbers = NumberText::WholeAsInteger);
// The member `key` of an object in that form; empty when absent, null, or when
// `object` is no object.
std::string fieldText(const Json& object, std::string_view key,
                      NumberText numbers = NumberText::WholeAsInteger);

// The member `key` when it is a JSON array, else nullptr.
const Json* arrayField(const Json& object, std::string_view key);

// The first `n` code points of `s`.
std::string firstRunes(std::string_view s, std::size_t n);
// `s` when it has at most `limit` code points, else its first limit-3 and "...".
std::string truncateRunes(std::string_view s, std::size_t limit);
// At most the first `n` bytes.
std::string firstBytes(std::string_view s, std::size_t n);
// An identifier for a table cell: whole with `full`, else its first 8 code points.
std::string shortID(std::string_view id, bool full);

// Whether a JSON number is whole and fits a signed 64-bit integer; `out` gets it.
bool wholeNumber(const Json& value, long long& out);

}  // namespace tavix::cli
