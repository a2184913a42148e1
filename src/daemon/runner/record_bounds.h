// Bounds on what one task message record carries. A record larger than a post can
// carry within its deadline would be dropped whole, so what the drain sends is cut
// before it becomes a record: text into several consecutive records, a tool's input
// (which must stay one record, paired with its result) by shortening its strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavix::daemon {

// `text` cut into consecutive parts of at most `limit` bytes (at least one), cut
// between characters where the limit allows; joined they give `text` back. Empty
// text gives no parts.
std::vector<std::string> cutRecordText(std::string_view text, std::size_t limit);

// Makes a tool input whose JSON text is longer than `limit` bytes fit: its longest
// strings are shortened (between characters, ending in "…") until the whole fits; an
// input whose structure alone is too large becomes {"truncated_input": "<the start of
// its JSON text>"}. True when the input was changed.
bool boundToolInput(Json& input, std::size_t limit);

}  // namespace tavix::daemon
