/*
 * Quotes text for a shell: it's becomes 'it'\''s', empty text ''.
 */
#include "base/shell_quote.h"

#include "base/strings.h"

namespace tavix {

std::string ShellQuote(std::string_view s) { return "'" + ReplaceAll(s, "'", "'\\''") + "'"; }

}  // namespace tavix
