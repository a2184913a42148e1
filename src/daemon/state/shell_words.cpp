/*
 * Makes a single pass over the text, building the current word character by character and storing
 * it at an unquoted blank or at the end. Quotes only change how characters are added and never end
 * a word, so a"b c"d gives the one word ab cd. A failure returns none of the words gathered so
 * far.
 */
#include "daemon/state/shell_words.h"

namespace tavix::daemon {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<std::vector<std::string>> SplitShellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;  // a word has begun, even if it is still empty ("")
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i++];
    if (isBlank(c)) {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is emptied before the next word.
      word.clear();
      inWord = false;
      continue;
    }
    if (c == '\\') {
      if (i >= text.size()) return Fail(NewError("trailing backslash"));
      const char next = text[i++];
      // Leaves inWord as it was, so a continued line neither begins a word nor ends one.
      if (next == '\n') continue;  // a continued line
      word.push_back(next);
      inWord = true;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      const std::size_t close = text.find('\'', i);
      if (close == std::string_view::npos) return Fail(NewError("unterminated single quote"));
      word.append(text.substr(i, close - i));
      i = close + 1;
      continue;
    }
    if (c != '"') {
      word.push_back(c);
      continue;
    }
    for (;;) {
      if (i >= text.size()) return Fail(NewError("unterminated double quote"));
      const char q = text[i++];
      if (q == '"') break;
      if (q == '\\' && i < text.size()) {
        const char next = text[i];
        if (next == '$' || next == '`' || next == '"' || next == '\\' || next == '\n') {
          ++i;
          if (next != '\n') word.push_back(next);
          continue;
        }
      }
      word.push_back(q);
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace tavix::daemon
