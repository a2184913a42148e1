#include "util/escapes.h"

namespace tavix::util {

std::string UnescapeBackslashEscapes(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char decoded = 0;
    switch (text[i + 1]) {
      case '\\': decoded = '\\'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      default: break;
    }
    if (decoded == 0) {
      // Not an escape we know: keep the backslash and look at the next byte afresh.
      out += c;
      continue;
    }
    out += decoded;
    ++i;
  }
  return out;
}

}  // namespace tavix::util
