/*
 * Builds the strings that announce a created Issue, either as lines for the output or as a two-row
 * footer placed with cursor sequences. Nothing is written here; the caller sends the result.
 * Title, key and URL go through clean first, so the escape sequences in a result are those added
 * here.
 */
#include "discuss/notice_text.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "tui/writer.h"

namespace tavix::discuss {
namespace {
std::string clean(std::string_view s) { return tui::sanitizeTerminalText(TrimSpace(s)); }
}  // namespace

std::string localDiscussionIssueCreatedMessage(std::string_view title, std::string_view key) {
  std::string t = clean(title), k = clean(key);
  if (!k.empty()) return fmt::format("\u3010{}\u3011Issue {} \u521b\u5efa\u6210\u529f", t, k);
  return fmt::format("\u3010{}\u3011Issue \u521b\u5efa\u6210\u529f", t);
}

std::string formatLocalDiscussionIssueCreatedNotice(std::string_view title, std::string_view key,
                                                    std::string_view url, bool colour) {
  std::string out = localDiscussionIssueCreatedMessage(title, key);
  std::string u = clean(url);
  if (!u.empty()) out += "\r\n" + (colour ? "\x1b[94m" + u + "\x1b[39m" : u);
  return out;
}

std::optional<std::string> localDiscussionIssueCreatedNoticeFooterSequence(std::string_view title,
                                                                           std::string_view key,
                                                                           std::string_view url, int width,
                                                                           int height, bool colour) {
  if (width < 2 || height < 2) return std::nullopt;
  // The last column stays empty: at width 80 a row takes at most 79 cells, so a full row does not
  // wrap.
  auto cells = static_cast<std::size_t>(width - 1);
  std::string line1 = tui::truncateDisplay(localDiscussionIssueCreatedMessage(title, key), cells);
  std::string u = clean(url);
  std::string line2 = tui::truncateDisplay(u, cells);
  // Colour is added after the cut, so its escape bytes are neither counted as cells nor cut in
  // half.
  if (colour && !line2.empty()) line2 = "\x1b[94m" + line2 + "\x1b[39m";
  // The cleaned URL holds neither ESC nor BEL, so it can always be the link target.
  if (!u.empty() && tui::displayWidth(u) > cells) line2 = "\x1b]8;;" + u + "\x1b\\" + line2 + "\x1b]8;;\x1b\\";
  return fmt::format("\x1b[s\x1b[{};1H\x1b[2K{}\x1b[{};1H\x1b[2K{}\x1b[u", height - 1, line1, height, line2);
}

// Clears the same two rows the footer uses, for height 24 rows 23 and 24, so it needs the height
// the footer was drawn with.
std::optional<std::string> localDiscussionIssueCreatedNoticeFooterClearSequence(int height) {
  if (height < 2) return std::nullopt;
  return fmt::format("\x1b[s\x1b[{};1H\x1b[2K\x1b[{};1H\x1b[2K\x1b[u", height - 1, height);
}

}  // namespace tavix::discuss
