// ASCII case-insensitive equality, defined inline: header names, URL schemes and JSON
// keys compare with it on hot paths. Bytes outside ASCII compare as they are.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavix {

inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace tavix
