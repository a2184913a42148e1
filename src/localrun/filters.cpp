/*
 * Classifies and normalizes captured terminal text with stateless functions. Text is decoded into
 * code points wherever single characters or lengths matter, so limits count characters rather than
 * bytes. The status test builds on the progress test, and the yes-or-no slash test is the slash
 * parser with its record thrown away.
 */
#include "localrun/filters.h"

#include <array>
#include <vector>

#include "base/rune_class.h"
#include "base/strings.h"

namespace tavix::localrun {
namespace {

std::u32string runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    DecodedRune d = DecodeRuneInString(s);
    // A zero width would leave the view unchanged and the loop endless.
    if (d.width == 0) break;
    out.push_back(d.rune);
    s.remove_prefix(d.width);
  }
  return out;
}

std::string fromRunes(const std::u32string& rs) {
  std::string out;
  for (char32_t r : rs) AppendRune(out, r);
  return out;
}

bool isOneOf(char32_t r, std::u32string_view set) { return set.find(r) != std::u32string_view::npos; }

}  // namespace

std::string normalizeCapturedUserText(std::string_view text) {
  std::string joined = JoinStrings(Fields(text), " ");
  std::u32string rs = runes(joined);
  std::u32string out;
  out.reserve(rs.size());
  for (std::size_t i = 0; i < rs.size(); ++i) {
    // Neighbours are looked up in the input, not the output: "你 好 ok" becomes "你好 ok", keeping the
    // space beside Latin text.
    if (rs[i] == U' ' && i > 0 && i + 1 < rs.size() && IsHan(rs[i - 1]) && IsHan(rs[i + 1])) continue;
    out.push_back(rs[i]);
  }
  return TrimSpace(fromRunes(out));
}

bool parseSlashInput(std::string_view text, slashInput& out) {
  static constexpr std::array<std::string_view, 18> kKnown = {
      "mcp",     "new",     "diff",     "exit",      "help",  "init", "plan",   "quit",   "clear",
      "model",   "resume",  "review",   "status",    "compact", "prompts", "settings", "approvals",
      "tavixcreateissue"};
  out = {};
  std::string trimmed = TrimSpace(text);
  std::vector<std::string> words = Fields(trimmed);
  if (words.empty() || !HasPrefix(words[0], "/")) return false;
  std::string rest = words[0].substr(1);
  // A lone "/" is refused, and so is a path such as "/usr/bin", whose first word holds a second
  // slash.
  if (rest.empty() || rest.find('/') != std::string::npos) return false;
  std::string command = ToLower(rest);
  bool known = false;
  for (std::string_view k : kKnown) known = known || command == k;
  if (!known) return false;
  out.Command = command;
  // The trimmed text begins with the first word, so its length is the offset of the arguments:
  // "/Review  src a" gives "review" and "src a".
  out.Args = TrimSpace(std::string_view(trimmed).substr(words[0].size()));
  return true;
}

bool isSlashInput(std::string_view text) {
  slashInput ignored;
  return parseSlashInput(text, ignored);
}

bool isBareProgress(std::string_view text) {
  // The percent sign is required: "12/30" is no progress text, "[==  ] 45%" is.
  if (text.find('%') == std::string_view::npos) return false;
  std::u32string rs = runes(text);
  if (rs.size() > 30) return false;
  for (char32_t r : rs) {
    if (!IsDigit(r) && !isOneOf(r, U"% .,/[]()=-")) return false;
  }
  return true;
}

bool isStatusOnly(std::string_view text) {
  std::string t = TrimSpace(text);
  if (t.empty()) return true;
  std::u32string rs = runes(t);
  std::size_t start = 0;
  while (start < rs.size() && isOneOf(rs[start], U"\u2713\u2714\u2022\u2514\u2500>\u203A ")) ++start;
  std::string lowered = ToLower(TrimSpace(fromRunes(rs.substr(start))));
  static constexpr std::array<std::string_view, 8> kStatusWords = {
      "think", "thinking", "work", "working", "loading", "running", "processing", "waiting"};
  // The limit counts the whole trimmed text, leading marks included. A prefix is enough, so
  // "Working (12s)" is a status, while a long sentence starting with the same word is not.
  if (rs.size() <= 40) {
    for (std::string_view w : kStatusWords) {
      if (HasPrefix(lowered, w)) return true;
    }
  }
  if (isBareProgress(t)) return true;
  // Tests the full text again, marks included, so a line made only of spinner characters passes.
  for (char32_t r : rs) {
    if (!isOneOf(r, U"|/-\\.*\u2022\u00B7\u280B\u2819\u2839\u2838\u283C\u2834\u2826\u2827\u2807\u280F ")) return false;
  }
  return true;
}

}  // namespace tavix::localrun
