/*
 * Accepts or refuses a string by length, first character and alphabet.
 */
#include "base/id_token.h"

#include <algorithm>

namespace tavix {

bool IsIDToken(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // Reading the front relies on the empty check above.
  if (!alnum(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return alnum(c) || c == '-' || c == '_'; });
}

}  // namespace tavix
